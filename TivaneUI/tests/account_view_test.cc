/*
 * Tests the account page and its name and password sheets against fake models. The fakes keep the
 * completion callback of a rename, password change or code request instead of calling it, so a
 * test decides when and how the service answers and can look at the waiting state in between.
 * Input goes in as QTest key and mouse events or direct setText calls, and results are read from
 * accessors, widget texts and the fakes' records. Colours are checked on grabbed pixels.
 * Appearance is global, so the tests that set it return it to the system choice at their end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneKit/feedback_report.h"
#include "TivaneKit/formatting.h"
#include "TivaneUI/account_view.h"
#include "TivaneUI/button_styles.h"
#include "TivaneUI/cards.h"
#include "TivaneUI/connection_view.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/loading.h"
#include "TivaneUI/palette.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

// The test writes the fields directly and then calls publish(); until then the view has not been
// told of the change.
class FakeAccountModel : public AccountModel {
 public:
  std::optional<kit::Account> a;
  std::optional<std::string> base;
  // One entry per changeName call: the name as passed and the callback still owed. The tests call
  // it with no value for success and with a text for a refusal.
  std::vector<std::pair<std::string, std::function<void(std::optional<std::string>)>>> renames;
  int signOuts = 0;
  const std::optional<kit::Account>& account() const override { return a; }
  std::optional<kit::User> user() const override {
    // The user comes from the account, so the two are present or absent together.
    if (a) return a->user;
    return std::nullopt;
  }
  std::optional<std::string> developmentBase() const override { return base; }
  void changeName(const std::string& n,
                  std::function<void(std::optional<std::string>)> done) override {
    renames.emplace_back(n, std::move(done));
  }
  void signOut() override { ++signOuts; }
  std::optional<std::string> unavailable;
  bool refreshing = false;
  int refreshes = 0;
  const std::optional<std::string>& accountUnavailable() const override { return unavailable; }
  bool isRefreshing() const override { return refreshing; }
  void refresh() override { ++refreshes; }
  void publish() { changed(); }
};

// Sets no end date, which is why each case of the texts test expects "Access until Not assigned".
kit::Account account(std::optional<std::string> plan, std::string status) {
  kit::Account a;
  a.user.name = "Ana Lestari";
  a.user.email = "ana@example.com";
  a.subscription.planId = std::move(plan);
  a.subscription.status = std::move(status);
  return a;
}

// The badge depends on there being a plan and not on the status: "active" without a plan shows
// none, while "suspended" with one does. Only the trial plan changes the lead text.
TEST(AccountTextsTest, PlanStatusAndLeadPerSubscription) {
  struct Case {
    std::optional<std::string> plan;
    std::string status;
    bool badge, active;
    const char* lead;
  } cases[] = {
      {"monthly", "active", true, true, "Want to change your plan? Contact us."},
      {"monthly", "Active", true, false,
       "Want to change your plan? Contact us."},  // exactly "active" only
      {"monthly", "suspended", true, false, "Want to change your plan? Contact us."},
      {std::nullopt, "active", false, false, "Want to change your plan? Contact us."},
      {"trial", "active", true, true,
       "The trial ends on the date above or when the allowance runs out. Contact us to choose a "
       "plan."},
  };
  for (const auto& c : cases) {
    const auto t = AccountTexts::of(account(c.plan, c.status));
    EXPECT_EQ(t.status.has_value(), c.badge) << c.plan.value_or("-") << " " << c.status;
    EXPECT_EQ(t.statusActive, c.active) << c.plan.value_or("-") << " " << c.status;
    EXPECT_EQ(t.lead, c.lead);
    EXPECT_EQ(t.access, "Access until Not assigned");
  }
}

// Follows one sheet through blank input, a refused save and a successful one. The second half
// relies on the text and state the first half left behind.
TEST(NameEditorTest, SavesOnceShowsTheModelsErrorAndClosesOnSuccess) {
  FakeAccountModel m;
  m.a = account("monthly", "active");
  NameEditor e(m, "Ana");
  e.show();
  // The editor opens with "Ana", so the field is emptied first to leave nothing but the three
  // blanks.
  e.field()->clear();
  QTest::keyClicks(e.field(), "   ");
  EXPECT_FALSE(e.saveButton()->isEnabled()) << "only blanks";
  // Return must obey the same rule as the disabled button, otherwise it would send a blank name.
  QTest::keyClick(e.field(), Qt::Key_Return);
  EXPECT_TRUE(m.renames.empty());

  // The three blanks are still in the field, so the text becomes "   Ana B  ", and the request
  // must carry both the leading and the trailing ones.
  QTest::keyClicks(e.field(), "Ana B  ");
  QTest::keyClick(e.field(), Qt::Key_Return);
  // Return has already started the save, so this click arrives while the first request is
  // unanswered.
  QTest::mouseClick(e.saveButton(), Qt::LeftButton);
  ASSERT_EQ(m.renames.size(), 1u) << "Return and Save cannot start two requests";
  EXPECT_EQ(m.renames[0].first, "   Ana B  ") << "sent as typed";
  EXPECT_EQ(e.saveButton()->text().toStdString(), "Saving…");
  EXPECT_FALSE(e.cancelButton()->isEnabled());
  // Sent to the dialog itself. Closing now would drop the sheet while its answer is still owed.
  QTest::keyClick(&e, Qt::Key_Escape);
  EXPECT_TRUE(e.isVisible()) << "Escape does nothing while saving";

  // Answers the first request with a refusal; the sheet must leave its saving state and stay open.
  m.renames[0].second("Use 1 to 80 characters for your name.");
  QApplication::processEvents();
  EXPECT_EQ(e.problem(), "Use 1 to 80 characters for your name.");
  EXPECT_EQ(e.saveButton()->text().toStdString(), "Save");
  EXPECT_TRUE(e.isVisible());
  // The typed text survives a refusal, so that the person can correct it instead of typing it
  // again.
  EXPECT_EQ(e.field()->text().toStdString(), "   Ana B  ");

  QTest::mouseClick(e.saveButton(), Qt::LeftButton);
  EXPECT_FALSE(e.problem()) << "a new save clears the text before it starts";
  ASSERT_EQ(m.renames.size(), 2u);
  // No value means success, which closes the sheet with the accepted result.
  m.renames[1].second(std::nullopt);
  EXPECT_FALSE(e.isVisible());
  EXPECT_EQ(e.result(), QDialog::Accepted);
}

// The problem line takes the scheme's danger colour: a fixed red sat dark
// on the dark sheet and off the palette on the light one.
TEST(NameEditorTest, TheProblemReadsInTheSchemesDangerColour) {
  FakeAccountModel m;
  m.a = account("monthly", "active");
  NameEditor e(m, "Ana");
  e.resize(380, 240);
  e.show();
  // Saves the name unchanged; that still sends a request, which the test needs in order to refuse
  // it.
  QTest::mouseClick(e.saveButton(), Qt::LeftButton);
  ASSERT_EQ(m.renames.size(), 1u);
  m.renames[0].second("Use 1 to 80 characters for your name.");
  QApplication::processEvents();
  ASSERT_TRUE(e.problemLabel()->isVisible());
  // The warning symbol leads the text, level with its first line.
  auto* symbol = e.findChild<QWidget*>("problemSymbol");
  ASSERT_NE(symbol, nullptr) << "no warning symbol";
  ASSERT_TRUE(symbol->isVisible());
  // Both rectangles are mapped to the dialog, because positions relative to different parents
  // could not be compared.
  const QRect mark(symbol->mapTo(&e, QPoint()), symbol->size());
  const QRect words(e.problemLabel()->mapTo(&e, QPoint()), e.problemLabel()->size());
  EXPECT_LE(mark.right(), words.left());
  // The symbol may start lower than the text by less than one line, so it stays beside the first
  // line when the message wraps.
  EXPECT_LT(mark.top(), words.top() + QFontMetrics(e.problemLabel()->font()).height());
  // The scheme changes under a sheet that is already open, so the colours have to follow the
  // change and not only be right when the sheet is built.
  for (auto choice : {AppearanceChoice::dark, AppearanceChoice::light}) {
    Appearance::apply(choice);
    const QColor want = Palette::danger().q(Appearance::scheme());
    const char* name = choice == AppearanceChoice::dark ? "dark" : "light";
    // The text and the symbol are separate widgets, so each is checked for the colour on its own.
    for (QWidget* part : {static_cast<QWidget*>(e.problemLabel()), symbol}) {
      const QImage img = testing::grab(*part);
      // The pixel nearest the colour: inside a stem or the filled triangle it is the pen's own.
      int nearest = 1000, pureRed = 0;
      for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
          const QColor c(img.pixel(x, y));
          // The sum of the three channel differences, at most 765, so the first pixel replaces the
          // starting 1000. For example (200, 60, 50) against (210, 55, 50) gives 15, within the
          // limit of 24.
          nearest = std::min(nearest, std::abs(c.red() - want.red()) +
                                          std::abs(c.green() - want.green()) +
                                          std::abs(c.blue() - want.blue()));
          // Looks for a hard red such as (255, 0, 0). The distance test alone would miss it where
          // some other pixel happens to match the palette.
          if (c.red() > 230 && c.green() < 40 && c.blue() < 40) ++pureRed;
        }
      const char* what = part == symbol ? "symbol" : "text";
      EXPECT_LT(nearest, 24) << name << " " << what << ": " << want.name().toStdString();
      EXPECT_EQ(pureRed, 0) << name << " " << what << ": pixels of a fixed red";
    }
  }
  Appearance::apply(AppearanceChoice::system);
}

// Walks one page from no account to a trial account: the sign-out confirmation first, then the
// contact buttons and the name sheet.
TEST(AccountViewTest, ConfirmationsCopyAndSheets) {
  FakeAccountModel m;
  m.base = "https://127.0.0.1:8443/v1";
  AccountView v(m);
  std::vector<std::string> copied, opened;
  // Replaces the page's copy and open actions, so the test records the strings and neither the
  // clipboard nor a browser is involved.
  v.copy = [&](const std::string& s) { copied.push_back(s); };
  v.openUrl = [&](const std::string& s) { opened.push_back(s); };
  v.resize(800, 700);
  v.show();
  // No account yet: only sign-out, and the development line.
  ASSERT_NE(v.button("Sign out"), nullptr);
  EXPECT_EQ(v.button("Change name"), nullptr);
  EXPECT_EQ(v.texts().front(), "Development service: https://127.0.0.1:8443/v1");
  QTest::mouseClick(v.button("Sign out"), Qt::LeftButton);
  EXPECT_TRUE(v.signOutConfirmation()->isVisible());
  // The confirmation's buttons are found by object name, so renaming those objects breaks this
  // test even if their labels stay.
  QTest::mouseClick(v.signOutConfirmation()->findChild<QPushButton*>("cancelSignOut"),
                    Qt::LeftButton);
  EXPECT_EQ(m.signOuts, 0);
  // Asks again after the cancel, which also shows that a dismissed confirmation can be opened a
  // second time.
  QTest::mouseClick(v.button("Sign out"), Qt::LeftButton);
  QTest::mouseClick(v.signOutConfirmation()->findChild<QPushButton*>("confirmSignOut"),
                    Qt::LeftButton);
  EXPECT_EQ(m.signOuts, 1);

  m.a = account("trial", "active");
  // The page must now offer the account's buttons; they are looked up afresh by title and not kept
  // from before.
  m.publish();
  QTest::mouseClick(v.button("Copy WeChat ID"), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(copied, std::vector<std::string>{"tivanevpn"});
  ASSERT_NE(v.button("WeChat ID copied"), nullptr);
  QTest::mouseClick(v.button("Open WhatsApp"), Qt::LeftButton);
  EXPECT_EQ(opened, std::vector<std::string>{kit::Contact::whatsappURL("ana@example.com", true)});
  // Waits in real time, 100 ms beyond the two seconds, so that the timer has room to fire.
  QTest::qWait(2100);
  EXPECT_NE(v.button("Copy WeChat ID"), nullptr) << "the copied title goes back after 2 seconds";

  QTest::mouseClick(v.button("Change name"), Qt::LeftButton);
  ASSERT_NE(v.nameEditor(), nullptr);
  // The sheet opens with the account's current name in its field.
  EXPECT_EQ(v.nameEditor()->field()->text().toStdString(), "Ana Lestari");
  (void)testing::grab(v);
}

// Without an account the column holds the loading cards, or the card that
// says why the account cannot load with its Try again, then the sign-out.
TEST(AccountViewTest, WithoutAnAccountThePlaceholderOrTheCannotLoadCardLeadsTheColumn) {
  // Takes the page through loading, failure, retry and success by changing the model and
  // publishing each time.
  FakeAccountModel m;
  AccountView v(m);
  v.resize(800, 700);
  v.show();
  QApplication::processEvents();
  EXPECT_TRUE(v.pending().isHidden()) << "still loading: the placeholder cards";
  ASSERT_NE(v.button("Sign out"), nullptr);
  const int belowCards = v.button("Sign out")->y();
  // The bound is built from the height of LoadingCards itself, so the test follows a change in the
  // size of the cards.
  EXPECT_GE(belowCards, 24 + static_cast<int>(LoadingCards{3}.height()) + 20);
  const QImage loading = testing::grab(v);
  // The first card's fill differs from the page behind it.
  EXPECT_NE(loading.pixelColor(60, 60), loading.pixelColor(60, belowCards + 80));

  // Still no account, but now with a reason, which is what turns the placeholder into the error
  // card.
  m.unavailable = "The account could not be loaded.";
  m.publish();
  QApplication::processEvents();
  ASSERT_FALSE(v.pending().isHidden());
  EXPECT_TRUE(v.pending().showsError());
  EXPECT_GE(v.button("Sign out")->y(), v.pending().geometry().bottom());
  v.pending().retryButton().click();
  // The retry goes to the model's refresh and nothing else happens yet: the fake only counts the
  // call.
  EXPECT_EQ(m.refreshes, 1);
  // The reason is still set while the reload runs, so the card stays in place and only its button
  // is disabled.
  m.refreshing = true;
  m.publish();
  EXPECT_FALSE(v.pending().retryButton().isEnabled()) << "greyed out while the reload runs";

  // All three fields change before the single publish, so the page does not see a half-updated
  // state.
  m.unavailable.reset();
  m.refreshing = false;
  m.a = account("monthly", "active");
  m.publish();
  QApplication::processEvents();
  EXPECT_TRUE(v.pending().isHidden());
  EXPECT_NE(v.button("Change name"), nullptr);
}

// The contact buttons and the sign-out without an account, grabbed from the
// page in both schemes: bezel fill and edge, label colour, size.
TEST(AccountViewTest, ContactAndSignOutButtonsLookBordered) {
  using testing::distance;
  using testing::render;
  // The last three fields say whether the model has an account, whether the button is the 32 high
  // size or the 24 one, and whether it wears the danger colour.
  struct Case {
    const char* title;
    bool withAccount;
    bool large, destructive;
  } cases[] = {
      {"Copy WeChat ID", true, false, false},
      {"Open WhatsApp", true, false, false},
      {"Sign out", false, true, true},
  };
  for (Scheme scheme : {Scheme::light, Scheme::dark}) {
    Appearance::apply(scheme == Scheme::dark ? AppearanceChoice::dark : AppearanceChoice::light);
    for (const auto& c : cases) {
      const std::string name = std::string(c.title) + (scheme == Scheme::dark ? " dark" : " light");
      // A new model and page for each case, built after the scheme is set, so this test does not
      // depend on a live change of scheme.
      FakeAccountModel m;
      if (c.withAccount) m.a = account("monthly", "active");
      AccountView v(m);
      v.resize(800, 700);
      // The cast yields null both for a missing button and for one of another class, so the
      // assertion below covers the two.
      auto* b = dynamic_cast<BorderedPushButton*>(v.button(c.title));
      ASSERT_NE(b, nullptr) << name;
      EXPECT_EQ(b->buttonStyle().destructive, c.destructive) << name;
      EXPECT_EQ(b->height(), c.large ? 32 : 24) << name;
      EXPECT_GT(b->width(), b->height()) << name << ": as wide as its label";
      // Over the page's colour, as the page shows it.
      const QColor page = Palette::page().q(scheme);
      // DrawChildren without DrawWindowBackground leaves the page colour in place wherever the
      // button paints nothing; the corner check needs that.
      QImage img = render(b->width(), b->height(), [&](QPainter& p) {
        p.fillRect(QRectF(0, 0, b->width(), b->height()), page);
        b->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
      });
      const QColor text = Palette::text().q(scheme);
      // Mixes the text colour into the page colour by the share a. With a white page and black
      // text, 0.07 gives 0.93 in each channel, about 237 of 255.
      const auto over = [&](double a) {
        return QColor::fromRgbF(page.redF() + (text.redF() - page.redF()) * a,
                                page.greenF() + (text.greenF() - page.greenF()) * a,
                                page.blueF() + (text.blueF() - page.blueF()) * a);
      };
      // Four pixels in and at mid height lies inside the bezel but before the label, so only the
      // fill is measured.
      EXPECT_LE(distance(img.pixelColor(4, b->height() / 2), over(0.07)), 3) << name << ": fill";
      EXPECT_EQ(img.pixelColor(0, 0), page) << name << ": the corner lies outside the bezel";
      // The limit is wider than for the fill, because an antialiased edge can blend with the
      // colours beside it.
      EXPECT_LE(distance(img.pixelColor(b->width() / 2, 0), Palette::borderStrong().q(scheme)), 40)
          << name << ": edge";
      // The label: some pixel close to its colour.
      const QColor want = c.destructive ? Palette::danger().q(scheme) : text;
      int best = 255;
      // Leaves out two rows and four columns at each side, so that a pixel of the border cannot
      // pass for the label.
      for (int y = 2; y < b->height() - 2; ++y)
        for (int x = 4; x < b->width() - 4; ++x)
          best = std::min(best, distance(img.pixelColor(x, y), want));
      EXPECT_LE(best, 40) << name << ": label colour";
      if (c.destructive) {
        // The symbol before the text: danger-coloured pixels in the first label column.
        const int from = static_cast<int>(b->buttonStyle().metrics().padding);
        int symbol = 255;
        for (int y = 4; y < b->height() - 4; ++y)
          for (int x = from; x < from + 15; ++x)
            symbol = std::min(symbol, distance(img.pixelColor(x, y), want));
        EXPECT_LE(symbol, 60) << name << ": symbol";
      }
      // Pressed: a deeper fill.
      QTest::mousePress(b, Qt::LeftButton, {}, QPoint(b->width() / 2, b->height() / 2));
      // Drawn between press and release, while the button is held down; once it is released the
      // deeper fill would be gone.
      QImage down = render(b->width(), b->height(), [&](QPainter& p) {
        p.fillRect(QRectF(0, 0, b->width(), b->height()), page);
        b->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
      });
      QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(b->width() / 2, b->height() / 2));
      // The same spot as the resting fill, now with 0.16 of the text colour where it had 0.07.
      EXPECT_LE(distance(down.pixelColor(4, b->height() / 2), over(0.16)), 3) << name;
    }
  }
  Appearance::apply(AppearanceChoice::system);
}

}  // namespace
}  // namespace tivane::ui

namespace tivane::ui {
namespace {

// Collects requests and answers none by itself; the tests call the stored callbacks in the order
// they need.
class FakePasswordModel : public PasswordModel {
 public:
  // A request as the sheet made it: the proof chosen, the new password, its repetition, and the
  // callback waiting for the outcome.
  struct Change {
    kit::PasswordProof proof;
    std::string fresh, confirm;
    std::function<void(std::optional<Failure>)> done;
  };
  std::vector<Change> changes;
  // One callback per code asked for. No value means that the code was sent, a text that the
  // request was refused.
  std::vector<std::function<void(std::optional<std::string>)>> codes;
  std::string mail = "ana@example.com";
  std::string email() const override { return mail; }
  void changePassword(const kit::PasswordProof& p, const std::string& n, const std::string& c,
                      std::function<void(std::optional<Failure>)> done) override {
    changes.push_back({p, n, c, std::move(done)});
  }
  void requestPasswordCode(std::function<void(std::optional<std::string>)> done) override {
    codes.push_back(std::move(done));
  }
};

// A problem reads in the danger colour behind the warning symbol; the code's
// status in the secondary colour without it; the line never moves the buttons.
TEST(PasswordEditorTest, TheMessageLineTellsAProblemFromTheCodesStatus) {
  // Brings the same sheet first to a problem and then to a status, and compares colour, symbol and
  // position in the two states.
  FakePasswordModel m;
  Appearance::apply(AppearanceChoice::dark);
  PasswordEditor e(m, true, {});
  e.show();
  auto* symbol = e.findChild<QWidget*>("problemSymbol");
  ASSERT_NE(symbol, nullptr) << "no warning symbol";
  EXPECT_FALSE(symbol->isVisible());
  // Taken before there is any message, then compared once the problem shows and again with the
  // status.
  const int saveAt = e.saveButton()->y();
  // Searches by the current message at each call, so the test does not assume that one label
  // serves both kinds. Without a message nothing matches and the result is null.
  const auto line = [&] {
    for (auto* l : e.findChildren<QLabel*>())
      if (l->text().toStdString() == e.messageLine()) return l;
    // The cast gives both returns the same type, which the lambda needs to deduce its result.
    return static_cast<QLabel*>(nullptr);
  };
  // Counts the pixels close to a colour. It reads the dark variant, so it holds only under the
  // dark appearance applied at the start.
  const auto inkOf = [](QWidget* w, const Color& c) {
    const QImage img = testing::grab(*w);
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (testing::distance(img.pixelColor(x, y), c.q(Scheme::dark)) <= 10) ++n;
    return n;
  };
  QTest::keyClicks(e.field(PasswordEditor::current), "old secret");
  QTest::keyClicks(e.field(PasswordEditor::fresh), "short");
  QTest::keyClicks(e.field(PasswordEditor::confirm), "short");
  // "short" fails the length check in the sheet itself, which gives a problem without any request.
  QTest::mouseClick(e.saveButton(), Qt::LeftButton);
  ASSERT_TRUE(e.messageLine());
  ASSERT_NE(line(), nullptr);
  EXPECT_TRUE(symbol->isVisible());
  EXPECT_GT(inkOf(line(), Palette::danger()), 10) << "the problem in the danger colour";
  EXPECT_GT(inkOf(symbol, Palette::danger()), 10) << "the symbol in the danger colour";
  EXPECT_EQ(e.saveButton()->y(), saveAt);
  // Measured in the dialog's coordinates, like the edge of the field it is compared with.
  const auto leading = [&] { return line()->mapTo(&e, QPoint()).x(); };
  const int edge = e.field(PasswordEditor::fresh)->mapTo(&e, QPoint()).x();
  EXPECT_GT(leading(), symbol->mapTo(&e, QPoint()).x() + symbol->width()) << "the symbol leads";

  QTest::mouseClick(e.proofLink(), Qt::LeftButton);
  // The accepted request switches the sheet to code mode and replaces the problem with the status.
  m.codes[0](std::nullopt);
  QApplication::processEvents();
  ASSERT_TRUE(e.codeMode());
  ASSERT_NE(line(), nullptr);
  EXPECT_FALSE(symbol->isVisible()) << "no symbol before the status";
  EXPECT_EQ(inkOf(line(), Palette::danger()), 0);
  EXPECT_GT(inkOf(line(), Palette::text2()), 10) << "the status in the secondary colour";
  // Qt delivers layout changes as events, so the position is read after another turn of the loop,
  // once the label could move into the room the symbol left.
  QApplication::processEvents();
  EXPECT_EQ(leading(), edge) << "the status starts at the sheet's leading edge";
  EXPECT_EQ(e.saveButton()->y(), saveAt);
  Appearance::apply(AppearanceChoice::system);
}

// Two lines at most: the code's status loses the middle of a long address
// and keeps both its ends; a problem keeps its start.
TEST(PasswordEditorTest, ALongMessageIsShortenedToTwoLines) {
  FakePasswordModel m;
  // The 40 extra letters make the address too long for two lines, while its start and end stay
  // easy to recognise.
  m.mail = "ana.lestari.from.the.finance.team.of.the.jakarta.office." + std::string(40, 'x') +
           "@subsidiary.example.co.id";
  PasswordEditor e(m, true, {});
  e.show();
  QTest::mouseClick(e.proofLink(), Qt::LeftButton);
  m.codes[0](std::nullopt);
  QApplication::processEvents();
  ASSERT_TRUE(e.codeMode());
  // The label must be a ToneLabel, which keeps the whole message in text() and gives the shortened
  // one in shownText(). Any other label leaves this null and fails the assertion.
  ToneLabel* line = nullptr;
  for (auto* l : e.findChildren<QLabel*>())
    if (l->text().toStdString() == e.messageLine()) line = dynamic_cast<ToneLabel*>(l);
  ASSERT_NE(line, nullptr);
  const QFontMetricsF metrics(line->font());
  // Wraps the text to the label's own width in a rectangle too tall to limit it, then divides the
  // height by the line spacing. A height of 51 at a spacing of 17 is 3 lines.
  const auto linesOf = [&](const QString& t) {
    return std::lround(metrics
                           .boundingRect(QRectF(0, 0, line->contentsRect().width(), 1e6),
                                         Qt::AlignLeft | Qt::TextWordWrap, t)
                           .height() /
                       metrics.lineSpacing());
  };
  // Guards the test itself: if the whole text fitted two lines, the checks below would prove
  // nothing about shortening.
  ASSERT_GT(linesOf(line->text()), 2) << "the fixture's address is not long enough";
  const std::string status = line->shownText().toStdString();
  EXPECT_EQ(linesOf(line->shownText()), 2) << status;
  // rfind from position 0 finds the text only at the very start, so this is a prefix test.
  EXPECT_EQ(status.rfind("We sent a 6-digit code to ana.lestari", 0), 0u) << status;
  EXPECT_NE(status.find("\u2026"), std::string::npos) << status;
  // The end of the address and the period of validity must both survive the cut in the middle.
  EXPECT_TRUE(status.ends_with("co.id. It is valid for 10 minutes.")) << status;
  EXPECT_EQ(line->text().toStdString(), *e.messageLine()) << "assistive tools hear it whole";

  // Send a new code, refused with a long message: cut at the end.
  const std::string refusal =
      "The service could not send a code to this address right now because " +
      std::string(12, 'a') + " too many codes were asked for in the last hour. Try again later.";
  // In code mode the same link asks for another code, hence the second entry in codes.
  QTest::mouseClick(e.proofLink(), Qt::LeftButton);
  ASSERT_EQ(m.codes.size(), 2u);
  m.codes[1](refusal);
  QApplication::processEvents();
  ASSERT_EQ(e.messageLine(), refusal);
  ASSERT_GT(linesOf(line->text()), 2);
  const std::string problem = line->shownText().toStdString();
  EXPECT_EQ(linesOf(line->shownText()), 2) << problem;
  // For a problem the start matters and the end may go, the opposite of the status, which keeps
  // both ends.
  EXPECT_EQ(problem.rfind("The service could not send", 0), 0u) << problem;
  EXPECT_TRUE(problem.ends_with("\u2026")) << problem;
}

// One sheet from the first keystroke to success. Each step builds on the fields and the mode left
// by the one before, so the order matters.
TEST(PasswordEditorTest, LocalChecksThenTheProofThatWasChosen) {
  FakePasswordModel m;
  int saved = 0;
  PasswordEditor e(m, true, [&] { ++saved; });
  e.show();
  // hasFocus() is true only in the active window, and the focus checks below depend on it.
  QApplication::setActiveWindow(&e);
  EXPECT_FALSE(e.canSave());
  QTest::keyClicks(e.field(PasswordEditor::current), "old secret");
  QTest::keyClicks(e.field(PasswordEditor::fresh), "short");
  QTest::keyClicks(e.field(PasswordEditor::confirm), "short");
  QTest::mouseClick(e.saveButton(), Qt::LeftButton);
  EXPECT_EQ(e.messageLine(), "Password must be 12\u2013128 characters.");
  EXPECT_TRUE(m.changes.empty()) << "no request for a local failure";
  // Twenty-one characters, within the allowed length, so the next failure can only come from the
  // last letter of the repetition.
  e.field(PasswordEditor::fresh)->setText("correct horse battery");
  e.field(PasswordEditor::confirm)->setText("correct horse batterz");
  QTest::keyClick(e.field(PasswordEditor::confirm), Qt::Key_Return);
  EXPECT_EQ(e.messageLine(), "The new passwords don't match.");
  e.field(PasswordEditor::confirm)->setText("correct horse battery");
  // Moves the focus away from the current password, so that finding it there after the refusal
  // shows the sheet put it there.
  e.field(PasswordEditor::fresh)->setFocus();
  QTest::keyClick(e.field(PasswordEditor::confirm), Qt::Key_Return);
  ASSERT_EQ(m.changes.size(), 1u);
  // Outside code mode the proof is the current password that was typed.
  EXPECT_EQ(m.changes[0].proof, kit::PasswordProof::currentPassword("old secret"));
  EXPECT_EQ(e.saveButton()->text().toStdString(), "Saving…");
  QTest::keyClick(e.field(PasswordEditor::confirm), Qt::Key_Return);
  EXPECT_EQ(m.changes.size(), 1u) << "one request while saving";
  // The failure carries a code beside its text. The two refusals in this test expect the focus in
  // different fields: the current password here, the emailed code later.
  m.changes[0].done(
      PasswordModel::Failure{"The current password is incorrect.", "INVALID_PASSWORD"});
  QApplication::processEvents();
  EXPECT_EQ(e.messageLine(), "The current password is incorrect.");
  EXPECT_TRUE(e.field(PasswordEditor::current)->hasFocus()) << "back to the current password";

  // Forgot password: code mode only once the service took the request.
  QTest::mouseClick(e.proofLink(), Qt::LeftButton);
  EXPECT_EQ(e.proofLink()->text().toStdString(), "Sending…");
  EXPECT_FALSE(e.codeMode());
  // Only this answer brings code mode; while the request was out, the sheet stayed with the
  // current password.
  m.codes[0](std::nullopt);
  QApplication::processEvents();
  EXPECT_TRUE(e.codeMode());
  EXPECT_EQ(e.messageLine(),
            "We sent a 6-digit code to ana@example.com. It is valid for 10 minutes.");
  EXPECT_EQ(e.proofLink()->text().toStdString(), "Send a new code");
  // The field keeps digits only and at most six: "12-34 5678" becomes 12345678 and is cut to
  // 123456.
  QTest::keyClicks(e.field(PasswordEditor::code), "12-34 5678");
  QApplication::processEvents();
  EXPECT_EQ(e.field(PasswordEditor::code)->text().toStdString(), "123456");
  QTest::mouseClick(e.saveButton(), Qt::LeftButton);
  ASSERT_EQ(m.changes.size(), 2u);
  // In code mode the proof is the emailed code, even though the old password was typed earlier.
  EXPECT_EQ(m.changes[1].proof, kit::PasswordProof::emailCode("123456"));
  m.changes[1].done(PasswordModel::Failure{"That code is not correct. Check the code in the email.",
                                           "INVALID_CODE"});
  QApplication::processEvents();
  EXPECT_TRUE(e.field(PasswordEditor::code)->hasFocus());
  EXPECT_EQ(e.field(PasswordEditor::code)->selectedText().toStdString(), "123456")
      << "the wrong code is selected";
  // Saves once more with the same code, and this time the request is accepted: the saved callback
  // runs once and the sheet closes.
  QTest::mouseClick(e.saveButton(), Qt::LeftButton);
  m.changes[2].done(std::nullopt);
  EXPECT_EQ(saved, 1);
  EXPECT_FALSE(e.isVisible());
}

// Checks the hints that tell a password manager what each field holds. They are set at
// construction, so the sheet need not be shown.
TEST(PasswordEditorTest, FieldsCarryContentTypesAndTheAddress) {
  FakePasswordModel m;
  PasswordEditor e(m, true, {});
  const std::pair<PasswordEditor::Field, const char*> types[] = {
      {PasswordEditor::current, "password"},
      {PasswordEditor::code, "oneTimeCode"},
      {PasswordEditor::fresh, "newPassword"},
      {PasswordEditor::confirm, "newPassword"}};
  for (const auto& [f, type] : types)
    EXPECT_EQ(e.field(f)->property("textContentType").toString().toStdString(), type);
  // Exactly one field may carry the user name, filled with the account's address, so that a new
  // password can be filed under it.
  std::vector<QLineEdit*> names;
  for (auto* l : e.findChildren<QLineEdit*>())
    if (l->property("textContentType").toString() == "username") names.push_back(l);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0]->text().toStdString(), "ana@example.com");
  // Clicks pass through that field, so it cannot get in the way of the ones people use.
  EXPECT_TRUE(names[0]->testAttribute(Qt::WA_TransparentForMouseEvents));
}

// With false as the second argument the sheet hides the current password and sends the request
// with an empty proof. The new password and its repetition are then enough to save.
TEST(PasswordEditorTest, CreatingNeedsNoProof) {
  FakePasswordModel m;
  PasswordEditor e(m, false, {});
  e.show();
  EXPECT_FALSE(e.field(PasswordEditor::current)->isVisible());
  e.field(PasswordEditor::fresh)->setText("correct horse battery");
  e.field(PasswordEditor::confirm)->setText("correct horse battery");
  QTest::mouseClick(e.saveButton(), Qt::LeftButton);
  ASSERT_EQ(m.changes.size(), 1u);
  EXPECT_EQ(m.changes[0].proof, kit::PasswordProof::none());
}

}  // namespace
}  // namespace tivane::ui
