#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneUI/feedback_editor.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

class FakeFeedback : public FeedbackModel {
 public:
  std::string draft = "It was slow ";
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
  e.box()->moveCursor(QTextCursor::End);
  QTest::keyClicks(e.box(), "today");
  EXPECT_EQ(m.draft, "It was slow today");
  e.box()->insertPlainText(QString(3000, 'x'));
  EXPECT_EQ(e.box()->toPlainText().size(), 2000) << "held to 2000 units";
  EXPECT_EQ(m.draft.size(), 2000u);
  QTest::mouseClick(e.sendButton(), Qt::LeftButton);
  QTest::mouseClick(e.sendButton(), Qt::LeftButton);
  ASSERT_EQ(m.sends.size(), 1u);
  EXPECT_EQ(e.sendButton()->text().toStdString(), "Sending…");
  EXPECT_FALSE(e.cancelButton()->isEnabled());
  m.sends[0].second("You can send up to 5 messages a day. Try again tomorrow.");
  EXPECT_EQ(e.problem(), "You can send up to 5 messages a day. Try again tomorrow.");
  EXPECT_TRUE(e.isVisible());
  EXPECT_EQ(e.box()->toPlainText().size(), 2000) << "the draft stays as typed";
  QTest::mouseClick(e.sendButton(), Qt::LeftButton);
  m.sends[1].second(std::nullopt);
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(e.isVisible());
}

TEST(FeedbackEditorTest, AnEmptyMessageCanBeSent) {
  FakeFeedback m;
  m.draft.clear();
  FeedbackEditor e(m, {});
  EXPECT_TRUE(e.canSend()) << "the report goes with it";
}

}  // namespace
}  // namespace tivane::ui
