/*
 * Drives the sign-in view against a fake screen whose state is plain fields: a test sets a step,
 * texts or a message, and checks the widgets the view makes of them. State reaches the view
 * through the getters, and user input comes back through setText() and the action methods, which
 * log their names or change the fields. Once a view exists, a test that writes fields calls
 * publish() to have it follow. Tests about focus also activate the window and let the event loop
 * turn before they look.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneUI/horizon_background.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/motion.h"
#include "TivaneUI/sign_in_styles.h"
#include "TivaneUI/sign_in_view.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

using Step = SignInScreen::Step;
using Mode = SignInScreen::Mode;
using Kind = SignInScreen::Message::Kind;
using Message = SignInScreen::Message;

// Has no flow behind it: apart from choose() and toggleShowPassword(), the actions leave the state
// as it is. The test plays the service's part by writing the fields and calling publish().
class FakeScreen : public SignInScreen {
 public:
  Step s = Step::welcome;
  Mode m = Mode::signIn;
  bool isNew = false, isReset = false, isBusy = false, isSendingReset = false, isResending = false,
       shown = false, failed = false;
  std::optional<Message> msg;
  std::optional<std::string> reason, base, bcode;
  std::string chosen = "ana@example.com";
  int64_t wait = 0;
  // Keyed by the number of a SignInView::Field, so rows below that write texts[0] or texts[2] fill
  // the field with that number.
  std::map<int, std::string> texts;
  // Action names in the order they came in. Comparing the whole list also catches an action that
  // ran twice or should not have run.
  std::vector<std::string> calls;

  Step step() const override { return s; }
  Mode mode() const override { return m; }
  bool newAccount() const override { return isNew; }
  bool reset() const override { return isReset; }
  bool busy() const override { return isBusy; }
  bool sendingReset() const override { return isSendingReset; }
  bool resending() const override { return isResending; }
  std::optional<Message> message() const override { return msg; }
  std::optional<std::string> signedOutReason() const override { return reason; }
  std::optional<std::string> developmentBase() const override { return base; }
  std::string chosenEmail() const override { return chosen; }
  bool showPassword() const override { return shown; }
  std::optional<std::string> browserCode() const override { return bcode; }
  bool browserFailed() const override { return failed; }
  int64_t secondsUntilResend() const override { return wait; }
  // Needs six digits and a password of at least 12 bytes. "123456" with an empty password fails;
  // with "correct horse battery", 21 bytes long, it passes.
  bool canVerify() const override {
    return kit::SignInFlow::digits(text(SignInView::code)).size() == 6 &&
           text(SignInView::newPassword).size() >= 12;
  }
  std::string text(int f) const override {
    // Looks the field up with find(), since operator[] would insert an entry and cannot be used in
    // a const method. A field never written reads as empty.
    auto it = texts.find(f);
    return it == texts.end() ? std::string() : it->second;
  }
  // Does not call changed(), so a button that reacts to typing has to be updated by the view
  // itself.
  void setText(int f, const std::string& v) override { texts[f] = v; }
  void choose(Mode mm) override {
    // Logged before the busy check, so a request that arrives while busy still shows in `calls`
    // although it changes nothing.
    calls.push_back(mm == Mode::create ? "choose create" : "choose signIn");
    if (isBusy) return;
    m = mm;
    s = Step::email;
    changed();
  }
  void stepBack() override { calls.push_back("stepBack"); }
  void continueWithEmail() override { calls.push_back("continue"); }
  void signInWithPassword() override { calls.push_back("signIn"); }
  void forgotPassword() override { calls.push_back("forgot"); }
  void verifyCode() override { calls.push_back("verify"); }
  void resendCode() override { calls.push_back("resend"); }
  void signInWithBrowser() override { calls.push_back("browser"); }
  void openBrowserAgain() override { calls.push_back("again"); }
  void cancelBrowserSignIn() override { calls.push_back("cancel"); }
  void toggleShowPassword() override {
    shown = !shown;
    changed();
  }
  // Announces fields written directly, which by themselves notify nobody.
  void publish() { changed(); }
};

// Compares whole texts, so "Sign in" is not found in "Sign in with browser".
bool has(const std::vector<std::string>& v, const std::string& t) {
  return std::find(v.begin(), v.end(), t) != v.end();
}

TEST(SignInViewTest, HeaderTextsPerStep) {
  struct Case {
    Step step;
    Mode mode;
    // On the code step a new account decides the title before a reset does, and with neither set
    // the title is "Sign in". The password step is titled "Sign in" even under Mode::create.
    bool newAccount, reset;
    std::string title;
    std::optional<std::string> subtitle;
  } cases[] = {
      {Step::welcome, Mode::signIn, false, false, "Welcome",
       "Sign in to your account, or create one and try 1 GB free for 7 days."},
      {Step::email, Mode::create, false, false, "Create account", "Try 1 GB free for 7 days."},
      {Step::email, Mode::signIn, false, false, "Sign in", "Enter the email of your account."},
      {Step::password, Mode::create, false, false, "Sign in", std::nullopt},
      {Step::code, Mode::signIn, true, true, "Create account",
       std::nullopt},  // new account wins over reset
      {Step::code, Mode::signIn, false, true, "Reset password", std::nullopt},
      {Step::code, Mode::signIn, false, false, "Sign in", std::nullopt},
      {Step::browser, Mode::signIn, false, false, "Sign in with browser", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto h = SignInView::header(c.step, c.mode, c.newAccount, c.reset);
    EXPECT_EQ(h.title, c.title) << static_cast<int>(c.step);
    EXPECT_EQ(h.subtitle, c.subtitle) << static_cast<int>(c.step);
  }
}

TEST(SignInViewTest, PlanetRiseAndMessageColours) {
  // No height gives no value at all, which is not the same as a rise of 0. The animation test
  // below uses that difference to tell whether the view has been measured.
  EXPECT_EQ(SignInView::planetRise(0, 100), std::nullopt);
  EXPECT_EQ(SignInView::planetRise(1000, 0), 150);
  EXPECT_EQ(SignInView::planetRise(700, 560), 92);
  EXPECT_EQ(SignInView::planetRise(600, 600), 0);
  EXPECT_EQ(SignInView::planetRise(600, 1e9), 0) << "never below 0";
  EXPECT_EQ(SignInView::messageColor(Kind::error), QColor(255, 122, 122));
  EXPECT_EQ(SignInView::messageColor(Kind::info), QColor(168, 191, 255));
  EXPECT_EQ(SignInView::messageColor(Kind::confirmation), QColor(128, 219, 158));
  EXPECT_EQ(SignInView::messageSymbol(Kind::error), "exclamationmark.circle.fill");
}

// A step change cross-fades the old step away, and the horizon moves
// gently to the measured rise; under reduce motion both happen at once.
TEST(SignInViewTest, StepChangesCrossFadeAndTheHorizonMovesGently) {
  // The animation's length in milliseconds plus 150 to spare, so one wait outlasts a full move or
  // fade.
  const int settle = static_cast<int>(Motion::gentleDuration * 1000) + 150;
  for (bool reduced : {false, true}) {
    // Set before the view is built, so its first layout already follows the setting.
    Appearance::overrideReduceMotion(reduced);
    FakeScreen screen;
    SignInView v(screen);
    v.resize(700, 900);
    v.show();
    // Lets the first rise come to rest, so `settled` is a resting value and not a point on the
    // way.
    QTest::qWait(settle);
    const auto measured = [&] { return SignInView::planetRise(v.height(), 0).has_value(); };
    ASSERT_TRUE(measured());
    const double settled = v.shownRise();
    v.resize(700, 500);  // a shorter window: less room under the column
    // Read straight after the resize, before the event loop turns: an animated rise has hardly
    // left its old value, while a reduced one is already at the new value.
    const double early = v.shownRise();
    QTest::qWait(settle);
    const double after = v.shownRise();
    // Without a real move the reduced case would pass for nothing, as `early` and `after` would be
    // equal anyway.
    EXPECT_GT(std::abs(after - settled), 10) << "it moves";
    if (reduced) {
      EXPECT_DOUBLE_EQ(early, after) << "at once";
    } else {
      // Less than half the way may be covered at the first reading: of a move of 40 points, under
      // 20.
      EXPECT_LT(std::abs(early - settled), std::abs(after - settled) / 2) << "on its way";
    }
    // A second full wait shows that `after` was the resting value, not a late point of the move.
    QTest::qWait(settle);
    EXPECT_DOUBLE_EQ(v.shownRise(), after) << "settled";

    EXPECT_FALSE(v.crossFading());
    QTest::mouseClick(v.button("Sign in"), Qt::LeftButton);
    ASSERT_EQ(screen.s, SignInScreen::Step::email);
    // The fade runs exactly when motion is not reduced, and the click must have started it by the
    // time it returns.
    EXPECT_EQ(v.crossFading(), !reduced);
    EXPECT_NE(v.button("Back"), nullptr) << "the new step is there under the fade";
    QTest::qWait(settle);
    EXPECT_FALSE(v.crossFading());
  }
  // Tests that run later in the same process start with motion reduced, so steps change for them
  // at once.
  Appearance::overrideReduceMotion(true);
}

TEST(SignInViewTest, StepsShowTheirControlsAndErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeScreen&)> set;
    // Whole texts to be found, or not found, among the view's visible texts. `disabled` below
    // names buttons by their label instead.
    std::vector<std::string> shown, hidden;
    std::vector<std::string> disabled;
  } cases[] = {
      {"welcome with a reason",
       [](auto& f) {
         f.reason = "This device was removed from your account. Sign in again to use it.";
       },
       {"Welcome", "Sign in", "Create account",
        "This device was removed from your account. Sign in again to use it."},
       {"Back"},
       {}},
      {"email, signing in, nothing typed",
       [](auto& f) {
         f.s = Step::email;
         // Set here only to be looked for under `hidden`: the e-mail step does not show a sign-out
         // reason, unlike the welcome step above.
         f.reason = "gone";
       },
       {"Back", "Sign in", "Continue", "Sign in with browser", "New here? Create an account"},
       {"gone"},
       {"Continue"}},
      {"email, creating",
       [](auto& f) {
         f.s = Step::email;
         f.m = Mode::create;
         f.texts[0] = "a@b.c";
       },
       {"Create account", "Send code", "Already have an account? Sign in"},
       {"Sign in with browser"},
       {}},
      {"email, busy, with an error",
       [](auto& f) {
         f.s = Step::email;
         // While busy, "Checking…" takes the place of "Continue", and the links and the browser
         // button are disabled with it.
         f.isBusy = true;
         f.texts[0] = "a@b.c";
         f.msg = Message{Kind::error,
                         "Unable to reach the service. Check your connection and try again."};
       },
       {"Checking…", "Unable to reach the service. Check your connection and try again."},
       {"Continue"},
       {"Checking…", "Back", "Sign in with browser", "New here? Create an account"}},
      {"password with an error",
       [](auto& f) {
         f.s = Step::password;
         // No password is set in this row, which is enough to disable "Sign in", with or without
         // an error.
         f.msg = Message{Kind::error, "The service took too long to answer. Try again."};
       },
       {"ana@example.com", "Change", "Sign in", "Forgot password?",
        "The service took too long to answer. Try again."},
       {"Back"},
       {"Sign in"}},
      {"password, sending a reset code",
       [](auto& f) {
         f.s = Step::password;
         // Busy disables the form, and the second flag says which control is at work: the link
         // changes to "Sending…" while the main button keeps "Sign in" instead of "Signing in…".
         f.isBusy = f.isSendingReset = true;
         f.texts[1] = "pw";
       },
       {"Sign in", "Sending…"},
       {"Signing in…", "Forgot password?"},
       {"Sign in", "Sending…", "Change"}},
      {"code for a reset, counting down",
       [](auto& f) {
         f.s = Step::code;
         f.isReset = true;
         // A wait above 0 puts the seconds into the link's text and disables it. The save button
         // is disabled for another reason: no code or password has been entered.
         f.wait = 42;
       },
       {"Reset password", "New password", "Save and sign in", "Send a new code in 42 s"},
       {"Create a password"},
       {"Send a new code in 42 s", "Save and sign in"}},
      {"code for a new account, confirmation",
       [](auto& f) {
         f.s = Step::code;
         f.isNew = true;
         f.texts[2] = "123456";
         f.msg = Message{Kind::confirmation, "A new code is on its way. Check your email."};
       },
       {"Create account", "Create a password", "At least 12 characters", "Send a new code",
        "We sent a 6-digit code to this email. It is valid for 10 minutes.",
        "No email? Check your spam or junk folder.", "A new code is on its way. Check your email."},
       {"Sign in"},
       {}},
      {"browser, opening",
       [](auto& f) { f.s = Step::browser; },
       {"Sign in with browser", "Opening the browser…", "Cancel"},
       {"Open the browser again", "Try again"},
       {}},
      {"browser, waiting",
       [](auto& f) {
         f.s = Step::browser;
         // The code is what moves this step from "Opening the browser…" to waiting for the user to
         // confirm.
         f.bcode = "KQ7-42X";
       },
       {"KQ7-42X", "Check the browser shows this code",
        "Waiting for you to confirm in the browser…", "Open the browser again", "Cancel"},
       {"Try again"},
       {}},
      {"browser, failed",
       [](auto& f) {
         f.s = Step::browser;
         f.bcode = "KQ7-42X";
         // A failure wins over a code that is still set: the code and the waiting line go, and
         // "Try again" takes the place of opening the browser again.
         f.failed = true;
         f.msg = Message{Kind::error, "The browser sign-in has expired. Try again."};
       },
       {"Try again", "Cancel", "The browser sign-in has expired. Try again."},
       {"KQ7-42X", "Open the browser again", "Waiting for you to confirm in the browser…"},
       {}},
      {"development service",
       [](auto& f) { f.base = "https://127.0.0.1:8443/v1"; },
       {"Development service: https://127.0.0.1:8443/v1"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    FakeScreen f;
    // Runs before the view is built, so the view starts in the row's state and no publish() is
    // needed.
    c.set(f);
    SignInView v(f);
    v.resize(800, 900);
    const auto texts = v.visibleTexts();
    for (const auto& t : c.shown) EXPECT_TRUE(has(texts, t)) << c.name << ": " << t;
    for (const auto& t : c.hidden) EXPECT_FALSE(has(texts, t)) << c.name << ": " << t;
    for (const auto& t : c.disabled) {
      auto* b = v.button(t);
      // Stops on a missing button, because the next line dereferences it.
      ASSERT_NE(b, nullptr) << c.name << ": " << t;
      EXPECT_FALSE(b->isEnabled()) << c.name << ": " << t;
    }
    // A button that says it is at work turns its ring beside the word.
    for (const char* busy : {"Checking…", "Signing in…"}) {
      // The spinner belongs to SignInButton, hence the cast. The result may be null when the word
      // is not on screen, so it is used only after the check for the text.
      auto* b = dynamic_cast<SignInButton*>(v.button(busy));
      if (has(texts, busy)) {
        ASSERT_NE(b, nullptr) << c.name << ": " << busy;
        EXPECT_TRUE(b->spinner()) << c.name << ": " << busy;
      }
    }
    for (auto* b : v.findChildren<QPushButton*>()) {
      // U+2026 is the ellipsis that ends the labels of buttons at work. Buttons without it must
      // not spin, which catches a ring left on or turned on beside the wrong word.
      if (auto* sb = dynamic_cast<SignInButton*>(b); sb && !sb->text().endsWith(QChar(0x2026))) {
        EXPECT_FALSE(sb->spinner()) << c.name << ": " << sb->text().toStdString();
      }
    }
    (void)testing::grab(v);
  }
}

// The message line and the signed-out reason are status lines with the
// symbol and colour of their kind.
TEST(SignInViewTest, MessagesAndTheReasonShowTheirSymbols) {
  struct Case {
    Step step;
    std::optional<Message> msg;
    std::optional<std::string> reason;
    std::string symbol;
    QColor colour;
  } cases[] = {
      {Step::email, Message{Kind::error, "Nope."}, std::nullopt, "exclamationmark.circle.fill",
       QColor(255, 122, 122)},
      {Step::password, Message{Kind::info, "Look."}, std::nullopt, "info.circle.fill",
       QColor(168, 191, 255)},
      {Step::code, Message{Kind::confirmation, "Code added"}, std::nullopt, "checkmark.circle.fill",
       QColor(128, 219, 158)},
      {Step::welcome, std::nullopt, "Signed out.", "info.circle.fill", QColor(168, 191, 255)},
  };
  for (const auto& c : cases) {
    FakeScreen f;
    f.s = c.step;
    f.msg = c.msg;
    f.reason = c.reason;
    SignInView v(f);
    v.resize(800, 900);
    std::vector<StatusLine*> shown;
    // Searches for labels and narrows them by cast. Lines with the "gone" property are still
    // children of the view but no longer count as shown.
    for (auto* w : v.findChildren<QLabel*>())
      if (auto* l = dynamic_cast<StatusLine*>(w); l && !l->property("gone").toBool())
        shown.push_back(l);
    // Exactly one status line: a second one, or an empty one left in the layout, fails here.
    ASSERT_EQ(shown.size(), 1u) << c.symbol;
    EXPECT_EQ(shown[0]->symbol(), c.symbol);
    EXPECT_EQ(shown[0]->color(), c.colour) << c.symbol;
    // Each row sets either a message or a reason, so the reason is present whenever the message is
    // not.
    EXPECT_EQ(shown[0]->text().toStdString(), c.msg ? c.msg->text : *c.reason);
    EXPECT_GT(shown[0]->width(), 200) << "the line takes the form's width";
  }
}

// Texts from the service (the browser code, a sign-out reason, a message)
// and the development base are shown as written, never read as markup.
TEST(SignInViewTest, OutsideTextsAreShownAsWritten) {
  // "KQ7" marks the labels to examine, and the tags around it would disappear from view if a label
  // read them as rich text.
  const std::string markup = "<b>KQ7</b><img src=x>";
  FakeScreen f;
  f.s = Step::browser;
  f.bcode = markup;
  f.msg = Message{Kind::error, markup};
  f.base = markup;
  SignInView v(f);
  v.resize(800, 900);
  // The first view keeps what it was built from because nothing is published. The fake is then
  // reused, with its base still set, for a second view on the welcome step.
  f.s = Step::welcome;
  f.reason = markup;
  f.msg.reset();
  SignInView welcome(f);
  welcome.resize(800, 900);
  // Counts the labels checked, so the test cannot pass merely because no label held the text.
  int seen = 0;
  for (SignInView* view : {&v, &welcome})
    for (auto* l : view->findChildren<QLabel*>()) {
      if (l->property("gone").toBool() || !l->text().contains("KQ7")) continue;
      ++seen;
      EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
    }
  EXPECT_EQ(seen, 5) << "the code, the message and the base; the reason and the base";
}

// What password managers and input methods are told about each field.
TEST(SignInViewTest, FieldsCarryContentTypesForPasswordManagers) {
  struct Case {
    Step step;
    bool shown;
    SignInView::Field field;
    const char* type;
    // Every hint in `on` must be set and every hint in `off` must be clear. Hints in neither are
    // left open.
    Qt::InputMethodHints on, off;
  } cases[] = {
      {Step::email, false, SignInView::email, "username",
       Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase, Qt::ImhSensitiveData},
      {Step::password,
       false,
       SignInView::password,
       "password",
       Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText,
       {}},
      // Shown in the clear: still sensitive, no longer drawn as dots.
      {Step::password, true, SignInView::password, "password",
       Qt::ImhSensitiveData | Qt::ImhNoPredictiveText, Qt::ImhHiddenText},
      {Step::code, false, SignInView::code, "oneTimeCode", Qt::ImhDigitsOnly, Qt::ImhHiddenText},
      {Step::code,
       false,
       SignInView::newPassword,
       "newPassword",
       Qt::ImhHiddenText | Qt::ImhSensitiveData,
       {}},
  };
  for (const auto& c : cases) {
    FakeScreen f;
    f.s = c.step;
    f.shown = c.shown;
    SignInView v(f);
    auto* e = v.field(c.field);
    ASSERT_NE(e, nullptr) << c.type;
    EXPECT_EQ(e->property("textContentType").toString().toStdString(), c.type);
    // Compares with the whole mask, since a plain non-zero test would be satisfied by a single one
    // of the hints.
    EXPECT_EQ(e->inputMethodHints() & c.on, c.on) << c.type;
    EXPECT_EQ(e->inputMethodHints() & c.off, Qt::InputMethodHints{}) << c.type;
  }
}

// Behind the e-mail line of the password and code steps: the address for
// the password manager, out of everyone else's way.
TEST(SignInViewTest, HiddenUserNameFollowsTheAddressAndStaysOutOfTheWay) {
  // These steps have no e-mail line, so there must be no hidden user name either.
  for (Step step : {Step::welcome, Step::email, Step::browser}) {
    FakeScreen f;
    f.s = step;
    SignInView v(f);
    EXPECT_EQ(v.usernameField(), nullptr) << static_cast<int>(step);
  }
  for (Step step : {Step::password, Step::code}) {
    FakeScreen f;
    f.s = step;
    SignInView v(f);
    v.resize(800, 900);
    v.show();
    QLineEdit* hidden = v.usernameField();
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ(hidden->text().toStdString(), "ana@example.com");
    EXPECT_EQ(hidden->property("textContentType").toString().toStdString(), "username");
    EXPECT_EQ(hidden->size(), QSize(1, 1)) << "it takes no room";
    // Clicks at its place reach the e-mail line beneath.
    QWidget* line = v.emailLine();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(hidden->parentWidget(), line);
    // The centre is in the line's coordinates and childAt() wants the view's, hence the mapping.
    // Getting the line back, and not the field, shows that the field lets the mouse through.
    EXPECT_EQ(v.childAt(line->mapTo(&v, hidden->geometry().center())), line);
    // Typing into it changes nothing.
    QTest::keyClicks(hidden, "mallory");
    // Typing and deleting are tried separately, as a field could ignore letters and still give up
    // its last character.
    QTest::keyClick(hidden, Qt::Key_Backspace);
    EXPECT_EQ(hidden->text().toStdString(), "ana@example.com");
    // Assistive tools see nothing there; the real fields stay visible.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(hidden);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->state().invisible);
    EXPECT_EQ(a->role(), QAccessible::NoRole);
    EXPECT_TRUE(a->text(QAccessible::Value).isEmpty()) << "the address is not read out";
    // The same check on the step's real field shows that the invisible state belongs to the hidden
    // field and not to everything in the view.
    QLineEdit* real = v.field(step == Step::code ? SignInView::code : SignInView::password);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(real)->state().invisible);
    // A new address is what it then holds.
    f.chosen = "bo@example.com";
    f.publish();
    // Asks the view for the field again, as an update may have replaced the widget `hidden` points
    // to.
    ASSERT_NE(v.usernameField(), nullptr);
    EXPECT_EQ(v.usernameField()->text().toStdString(), "bo@example.com");
  }
}

// Links keep their own colours over the dark screen whatever the desktop's
// scheme; a light desktop once drew them black on the night sky.
TEST(SignInViewTest, LinksKeepTheirColoursOnALightDesktop) {
  // Applied before any view exists, so each one is built under the light scheme.
  Appearance::apply(AppearanceChoice::light);
  const QColor info(168, 191, 255);
  struct Case {
    std::function<void(FakeScreen&)> set;
    std::string link;
    // The fourth number is the opacity: 179 of 255 is about 70 percent white for "Back", 115 of
    // 255 about 45 percent for the link that is counting down.
    QColor colour;
  } cases[] = {
      {[](auto& f) { f.s = Step::email; }, "Back", QColor(255, 255, 255, 179)},
      {[](auto& f) { f.s = Step::email; }, "New here? Create an account", info},
      {[](auto& f) { f.s = Step::password; }, "Forgot password?", info},
      {[](auto& f) { f.s = Step::code; }, "Send a new code", info},
      {[](auto& f) {
         f.s = Step::code;
         f.wait = 9;
       },
       "Send a new code in 9 s", QColor(255, 255, 255, 115)},
      {[](auto& f) {
         f.s = Step::browser;
         f.bcode = "KQ7-42X";
       },
       "Open the browser again", info},
  };
  for (const auto& c : cases) {
    FakeScreen f;
    c.set(f);
    SignInView v(f);
    v.resize(800, 900);
    v.show();
    auto* b = dynamic_cast<SignInButton*>(v.button(c.link));
    ASSERT_NE(b, nullptr) << c.link;
    EXPECT_EQ(b->linkColor(), c.colour) << c.link;
    // On screen: the link's brightest pixel is its colour over the sky.
    const QImage img = testing::grab(v).copy(b->geometry());
    // Letters are blended with the sky at their edges, so the pixel with the most blue comes
    // closest to the link's own colour. Both expected kinds, white and the light blue, stand out
    // from the dark in that channel.
    int bestBlue = 0;
    QColor best;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (img.pixelColor(x, y).blue() > bestBlue) {
          best = img.pixelColor(x, y);
          bestBlue = best.blue();
        }
    EXPECT_GT(bestBlue, 100) << c.link << ": visible over the dark screen";
    if (c.colour == info) {
      // At full strength the light blue has 255 - 168 = 87 more blue than red, so 40 leaves room
      // for blending, while white or grey would come out near 0.
      EXPECT_GT(best.blue() - best.red(), 40) << c.link << ": blue, not grey";
    }
  }
  // The scheme is shared by the whole process, so it is put back for the tests that follow.
  Appearance::apply(AppearanceChoice::system);
}

// The address and "Change" share one 44-point line; a long address is
// shortened, never pushing the button out.
TEST(SignInViewTest, EmailLineKeepsChangeInsideForALongAddress) {
  FakeScreen f;
  f.s = Step::password;
  // 132 characters, far more than fit beside the button in a line of at most 320 points.
  f.chosen = std::string(120, 'a') + "@example.com";
  SignInView v(f);
  v.resize(800, 900);
  v.show();
  QWidget* line = v.emailLine();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->height(), 44);
  EXPECT_LE(line->width(), 320);
  QPushButton* change = v.button("Change");
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->parentWidget(), line);
  EXPECT_EQ(change->geometry().right() + 1, line->width() - 7) << "7 points from the trailing edge";
  EXPECT_GE(change->x(), line->width() / 2) << "the address gave way, not the button";
  // A real click at the centre also shows that the address does not lie over the button.
  QTest::mouseClick(change, Qt::LeftButton, {}, change->rect().center());
  EXPECT_EQ(f.calls, std::vector<std::string>{"stepBack"});
  // The text is shortened only as drawn; visibleTexts() still reports the full address.
  EXPECT_TRUE(has(v.visibleTexts(), f.chosen)) << "the whole address for probes";
}

TEST(SignInViewTest, ActionsReachTheFlowAndMenuRequestsOnlyTheFirstSteps) {
  FakeScreen f;
  SignInView v(f);
  v.resize(800, 900);
  v.show();
  // Goes through choose(), which sets the mode and the e-mail step and notifies the view, so the
  // new texts are there on return.
  QTest::mouseClick(v.button("Create account"), Qt::LeftButton);
  EXPECT_EQ(f.s, Step::email);
  EXPECT_TRUE(has(v.visibleTexts(), "Try 1 GB free for 7 days."));

  // Typing enables Continue; Return submits.
  QTest::keyClicks(v.field(SignInView::email), "ana@example.com");
  EXPECT_EQ(f.text(SignInView::email), "ana@example.com");
  // The fake sends no notice when text is set, so this button was enabled by the view's own
  // handling of the typing.
  EXPECT_TRUE(v.button("Send code")->isEnabled());
  QTest::keyClick(v.field(SignInView::email), Qt::Key_Return);
  EXPECT_EQ(f.calls.back(), "continue");

  // Still on the e-mail step, where the request reaches choose() and turns Mode::create back into
  // Mode::signIn.
  v.requestSignIn(false);
  EXPECT_EQ(f.m, Mode::signIn) << "acted on at the email step";
  f.s = Step::password;
  f.publish();
  // Emptied so that the log from here on holds only what happens on the password step.
  f.calls.clear();
  v.requestSignIn(true);
  EXPECT_TRUE(f.calls.empty()) << "left alone on the password step";

  // The password field keeps the typed text across the show-password switch.
  QTest::keyClicks(v.field(SignInView::password), "secret words");
  EXPECT_EQ(v.field(SignInView::password)->echoMode(), QLineEdit::Password);
  // The eye inside the field, at its trailing edge.
  auto* eye = dynamic_cast<SymbolButton*>(v.button("Show password"));
  ASSERT_NE(eye, nullptr);
  EXPECT_EQ(eye->parentWidget(), v.field(SignInView::password));
  EXPECT_EQ(eye->symbol(), "eye");
  // The eye ends 16 points before the field's right edge; the 1 makes up for QRect::right() naming
  // the last column inside.
  EXPECT_EQ(eye->geometry().right() + 1, v.field(SignInView::password)->width() - 16);
  QTest::mouseClick(eye, Qt::LeftButton);
  EXPECT_EQ(v.field(SignInView::password)->echoMode(), QLineEdit::Normal);
  // Looked up again under its new name, because the button is found by its label and the switch
  // changes that label.
  auto* hide = dynamic_cast<SymbolButton*>(v.button("Hide password"));
  ASSERT_NE(hide, nullptr);
  EXPECT_EQ(hide->symbol(), "eye.slash");
  EXPECT_EQ(hide->toolTip().toStdString(), "Hide password");
  // The text must survive the switch whether the view keeps the field or makes a new one from the
  // stored text.
  EXPECT_EQ(v.field(SignInView::password)->text().toStdString(), "secret words");
  QTest::mouseClick(v.button("Forgot password?"), Qt::LeftButton);
  QTest::mouseClick(v.button("Sign in"), Qt::LeftButton);
  // The show-password switch logs nothing and the menu request was ignored, so these two clicks
  // are the whole log since it was emptied.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"forgot", "signIn"}));
}

TEST(SignInViewTest, CodeFieldKeepsSixDigitsAndMovesOnWhenComplete) {
  FakeScreen f;
  f.s = Step::code;
  f.isNew = true;
  SignInView v(f);
  v.resize(800, 900);
  v.show();
  // hasFocus() is true only in the active window, so without this the focus checks below would
  // fail whatever the view does.
  QApplication::setActiveWindow(&v);
  v.field(SignInView::code)->setFocus();
  // Five digits and two blanks. The clean-up waits for the event loop, so the events are processed
  // before the text is compared, and five digits are still too few to move on.
  QTest::keyClicks(v.field(SignInView::code), "12 34 5");
  QApplication::processEvents();
  EXPECT_EQ(f.text(SignInView::code), "12345") << "the blanks go on the next turn";
  EXPECT_EQ(v.field(SignInView::code)->text().toStdString(), "12345");
  // The sixth digit completes the code. The move to the password field is also checked only after
  // the event loop has turned.
  QTest::keyClicks(v.field(SignInView::code), "6");
  QApplication::processEvents();
  EXPECT_EQ(f.text(SignInView::code), "123456");
  EXPECT_TRUE(v.field(SignInView::newPassword)->hasFocus())
      << "six digits move the focus to the new password";
  // The key is sent straight to the code field although the focus has moved on. canVerify() is
  // false with an empty password, so Return must call nothing.
  QTest::keyClick(v.field(SignInView::code), Qt::Key_Return);
  EXPECT_TRUE(f.calls.empty()) << "no password yet: no verification";
  EXPECT_NE(dynamic_cast<SymbolButton*>(v.button("Show password")), nullptr)
      << "the new password has the same switch";
  QTest::keyClicks(v.field(SignInView::newPassword), "correct horse battery");
  QTest::keyClick(v.field(SignInView::code), Qt::Key_Return);
  // One entry only: the earlier Return left no trace, and this one asked for verification once.
  EXPECT_EQ(f.calls, std::vector<std::string>{"verify"});
}

}  // namespace
}  // namespace tivane::ui

namespace tivane::ui {
namespace {

// Return in one step's field moves to a step without that field: the
// keyboard goes to the new step's first field, not nowhere.
TEST(SignInViewTest, KeyboardFollowsTheStepFromAFieldThatGoes) {
  struct Case {
    Step from;
    SignInView::Field typing;
    Step to;
    bool isNew;
    SignInView::Field lands;
  };
  const Case cases[] = {
      {Step::email, SignInView::email, Step::password, false, SignInView::password},
      {Step::email, SignInView::email, Step::code, true, SignInView::code},
  };
  for (const auto& c : cases) {
    FakeScreen f;
    f.s = c.from;
    f.isNew = c.isNew;
    SignInView v(f);
    v.resize(800, 900);
    v.show();
    QApplication::setActiveWindow(&v);
    // The old field must hold the keyboard before the step changes, as the view has to hand the
    // focus on from a field that disappears.
    v.field(c.typing)->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(v.field(c.typing)->hasFocus());
    // Stands for the flow's answer to Return: the step changes by a direct write, so no key or
    // click in the test could have placed the focus.
    f.s = c.to;
    f.publish();
    QApplication::processEvents();
    ASSERT_NE(v.field(c.lands), nullptr);
    EXPECT_TRUE(v.field(c.lands)->hasFocus())
        << "step " << static_cast<int>(c.to) << ": the keyboard is on "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                        : "nothing");
  }
}

// The keyboard goes back to the code field once a verification has ended
// with the code emptied, and once a resend has ended, whatever its answer;
// a verification that kept the code leaves the keyboard where it was.
TEST(SignInViewTest, TheCodeFieldTakesTheKeyboardBackAfterARefusalAndAResend) {
  struct Case {
    const char* what;
    bool resend;
    // What the code field holds once the request has ended. An empty text stands for a code that
    // was refused.
    std::string codeAfter;
    bool backToCode;
  } cases[] = {
      {"a refused code", false, "", true},
      {"a failure that kept the code", false, "123456", false},
      {"a resend", true, "123456", true},
  };
  for (const auto& c : cases) {
    FakeScreen f;
    f.s = Step::code;
    // The resend link works only at 0, and that row has to click it. The other rows verify instead
    // and may leave it counting down.
    f.wait = c.resend ? 0 : 30;
    f.texts[SignInView::code] = "123456";
    f.texts[SignInView::newPassword] = "correct horse battery";
    SignInView v(f);
    v.resize(800, 900);
    v.show();
    QApplication::setActiveWindow(&v);
    QApplication::processEvents();  // the step's own first focus, on the code field
    // Moves the keyboard away from the code field, so that finding it there at the end can only be
    // the view's doing.
    v.field(SignInView::newPassword)->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(v.field(SignInView::newPassword)->hasFocus()) << c.what;
    if (c.resend) {
      // Found by object name, since the link's text depends on the countdown.
      QTest::mouseClick(v.findChild<QPushButton*>("resend"), Qt::LeftButton);
      // The fake only logs the click, so the test itself marks the resend as running. The
      // verification below is marked the same way through isBusy.
      f.isResending = true;
    } else {
      QTest::keyClick(v.field(SignInView::newPassword), Qt::Key_Return);
      f.isBusy = true;
    }
    ASSERT_EQ(f.calls, std::vector<std::string>{c.resend ? "resend" : "verify"}) << c.what;
    // The view has to see the running state first; it can only tell that a request has ended by
    // comparing with it.
    f.publish();
    QApplication::processEvents();
    EXPECT_FALSE(v.field(SignInView::code)->hasFocus()) << c.what << ": still running";
    f.isBusy = f.isResending = false;
    f.texts[SignInView::code] = c.codeAfter;
    // Every row gets the same error text, so neither the message nor its kind can be what decides
    // where the keyboard goes.
    f.msg = Message{Kind::error, "That code is not correct. Check the code in the email."};
    f.publish();
    QApplication::processEvents();
    // The first two rows differ only in the code left behind: emptied, it takes the focus back;
    // kept as "123456", it does not. The resend row also keeps its code and still returns there.
    EXPECT_EQ(v.field(SignInView::code)->hasFocus(), c.backToCode) << c.what;
  }
}

}  // namespace
}  // namespace tivane::ui
