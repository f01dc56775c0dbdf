/*
 * Drives the feedback sheet with simulated keys and clicks against a fake model that stores the
 * draft and parks the completion callback of each send. The tests that send look at the sheet
 * while the answer is outstanding, then call the parked callback themselves: a text means failure,
 * nullopt means success. The pending state can therefore be inspected without a server or a wait.
 * The appearance test also switches the global colour scheme and hands it back to the system
 * choice at its end.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include <QLabel>

#include "TivaneUI/feedback_editor.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/palette.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

class FakeFeedback : public FeedbackModel {
 public:
  std::string draft = "It was slow ";
  // Text sent and its unanswered callback, in order. Answered entries stay, so the size counts all
  // sends so far and index 1 is the retry after a failed first send.
  std::vector<std::pair<std::string, std::function<void(std::optional<std::string>)>>> sends;
  std::string feedbackDraft() const override { return draft; }
  void setFeedbackDraft(const std::string& t) override { draft = t; }
  void sendFeedback(const std::string& t,
                    std::function<void(std::optional<std::string>)> d) override {
    sends.emplace_back(t, std::move(d));
  }
};

TEST(FeedbackEditorTest, DraftReachesTheModelAndOneSendRuns) {
  FakeFeedback m;
  int sent = 0;
  FeedbackEditor e(m, [&] { ++sent; });
  e.show();
  EXPECT_EQ(e.box()->toPlainText().toStdString(), "It was slow ") << "the draft outlives the sheet";
  // Keys go in at the cursor, so it must stand at the end for "today" to follow the draft's
  // trailing space.
  e.box()->moveCursor(QTextCursor::End);
  QTest::keyClicks(e.box(), "today");
  EXPECT_EQ(m.draft, "It was slow today");
  // 17 characters are there already, so this reaches 3017 and has to be cut. The text is plain
  // ASCII, which lets the byte count in the model equal the unit count in the box.
  e.box()->insertPlainText(QString(3000, 'x'));
  EXPECT_EQ(e.box()->toPlainText().size(), 2000) << "held to 2000 units";
  EXPECT_EQ(m.draft.size(), 2000u);
  QTest::mouseClick(e.sendButton(), Qt::LeftButton);
  // The fake has not answered the first send yet, so this second click must be swallowed.
  QTest::mouseClick(e.sendButton(), Qt::LeftButton);
  ASSERT_EQ(m.sends.size(), 1u);
  EXPECT_EQ(e.sendButton()->text().toStdString(), "Sending…");
  EXPECT_FALSE(e.cancelButton()->isEnabled());
  m.sends[0].second("You can send up to 5 messages a day. Try again tomorrow.");
  EXPECT_EQ(e.problem(), "You can send up to 5 messages a day. Try again tomorrow.");
  EXPECT_TRUE(e.isVisible());
  EXPECT_EQ(e.box()->toPlainText().size(), 2000) << "the draft stays as typed";
  QTest::mouseClick(e.sendButton(), Qt::LeftButton);
  // The retry got through only if the failure made Send usable again. The counter is read after
  // both answers, so 1 means the failed send did not run the callback.
  m.sends[1].second(std::nullopt);
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(e.isVisible());
}

// The problem line, its warning symbol and text, is drawn in the danger colour
// of the scheme in force, switch after switch, never in the one it was made
// under; it takes its place before there is a problem.
TEST(FeedbackEditorTest, TheProblemLineFollowsAnAppearanceSwitch) {
  FakeFeedback m;
  // Fixed before the editor is built, so the loop's first switch to dark is a real change whatever
  // the system uses.
  Appearance::apply(AppearanceChoice::light);
  FeedbackEditor e(m, {});
  e.show();
  auto* symbol = e.findChild<QWidget*>("problemSymbol");
  ASSERT_NE(symbol, nullptr) << "no warning symbol";
  EXPECT_FALSE(symbol->isVisible()) << "no problem yet";
  const int height = e.sizeHint().height();
  QTest::mouseClick(e.sendButton(), Qt::LeftButton);
  ASSERT_EQ(m.sends.size(), 1u);
  const std::string text = "You can send up to 5 messages a day. Try again tomorrow.";
  m.sends[0].second(text);
  QLabel* line = nullptr;
  // The label is recognised by its text, so this search works only after the failure has been
  // delivered.
  for (auto* l : e.findChildren<QLabel*>())
    if (l->text().toStdString() == text) line = l;
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(symbol->isVisible());
  EXPECT_EQ(e.sizeHint().height(), height) << "the sheet keeps its height when the problem shows";
  // Pixels of the line within a hair of `c`.
  const auto inkOf = [&](QColor c, QWidget* w) {
    // grab() paints the widget afresh, so the count reflects the colour drawn now, not one merely
    // stored.
    const QImage img = w->grab().toImage();
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (testing::distance(img.pixelColor(x, y), c) <= 10) ++n;
    return n;
  };
  // Starting from light, this order gives three real switches and covers both directions. A colour
  // captured at construction would already fail in the first dark pass.
  for (Scheme sc : {Scheme::dark, Scheme::light, Scheme::dark}) {
    Appearance::apply(sc == Scheme::dark ? AppearanceChoice::dark : AppearanceChoice::light);
    const Scheme other = sc == Scheme::dark ? Scheme::light : Scheme::dark;
    const char* name = sc == Scheme::dark ? "dark" : "light";
    for (QWidget* w : {static_cast<QWidget*>(line), symbol}) {
      const char* what = w == symbol ? " symbol" : " text";
      EXPECT_GT(inkOf(Palette::danger().q(sc), w), 10)
          << name << what << ": not in this scheme's danger colour";
      EXPECT_EQ(inkOf(Palette::danger().q(other), w), 0)
          << name << what << ": the other scheme's colour left";
    }
  }
  Appearance::apply(AppearanceChoice::system);
}

TEST(FeedbackEditorTest, AnEmptyMessageCanBeSent) {
  FakeFeedback m;
  // Emptied before the editor is built, since the fake starts with a non-empty draft.
  m.draft.clear();
  FeedbackEditor e(m, {});
  EXPECT_TRUE(e.canSend()) << "the report goes with it";
}

}  // namespace
}  // namespace tivane::ui
