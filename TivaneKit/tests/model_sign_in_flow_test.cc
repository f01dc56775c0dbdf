// The sign-in window's state machine against tools/service-standin, on a
// virtual-time loop.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/sign_in_flow.h"
#include "testutil/standin.h"

namespace tivane::kit {
namespace {

namespace fs = std::filesystem;
using Step = SignInFlow::Step;
using Mode = SignInFlow::Mode;
using Kind = SignInFlow::Message::Kind;

// Each call finishes without waiting, start and stop change nothing, and there is no running
// tunnel to adopt, so the phases seen in these tests come from the account steps alone.
class NoTunnel : public TunnelController {
 public:
  bool tunnelRenewsLease() const override { return false; }
  Task<TunnelAvailability> availability() override { co_return TunnelAvailability::ready; }
  Task<void> start(std::string, Date, LeaseTarget, std::optional<std::string>) override { co_return; }
  Task<void> renew(Date) override { co_return; }
  Task<void> switchServer(std::string, Date) override { co_return; }
  Task<void> stop() override { co_return; }
  void setUnexpectedStopHandler(StopHandler) override {}
  Task<std::optional<Date>> adoptRunningTunnel() override { co_return std::nullopt; }
};

TEST(SignInFlowTest, DigitsKeepTheFirstSixAsciiDigits) {
  // Separators are dropped before the cut at six: the eight digits here lose 7 and 8, not the 5
  // and 6 that stand further back in the text.
  EXPECT_EQ(SignInFlow::digits("12 34-56 78"), "123456");
  // The literal is split because a hex escape takes in every hex digit after it: joined, \xa2
  // would swallow "12a3".
  EXPECT_EQ(SignInFlow::digits("\xd9\xa1\xd9\xa2" "12a3"), "123");  // Arabic-Indic digits dropped
}

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = std::make_unique<testing::StandIn>(testing::StandIn::Options{});
    ASSERT_TRUE(standin_->running());
    // The process id and the test's name keep runs side by side, and the tests within one, out of
    // each other's folders.
    dir_ = fs::temp_directory_path() / ("flow-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    defaults_ = std::make_unique<SettingsStore>(dir_ / "settings.json");
    session_ = std::make_unique<HttpSession>(HttpSessionOptions{12, 12, standin_->caFile()});
    APIClient::Options o;
    o.healthy = [](HttpSession&, const std::string&) { return true; };
    model_ = std::make_unique<AppModel>(AppModel::Collaborators{loop_, ServiceConfiguration{standin_->url("/v1"), true},
                                                                store_, tunnel_, "macos", "Mac", std::nullopt,
                                                                *session_, *defaults_, std::move(o)});
    // With the model's clock on the virtual loop, runFor(60) is a minute for the model and takes
    // no real minute.
    model_->clock = [this] { return Date{loop_.now()}; };
    model_->updateChecks = false;
    flow_ = std::make_unique<SignInFlow>(model_->accountPart());
  }
  void TearDown() override {
    // Taken down in reverse of SetUp: the flow was built on the model's account part, and the
    // model on the settings store.
    flow_.reset();
    model_.reset();
    // The store writes what it still owes as it goes, into the folder removed below.
    defaults_.reset();
    fs::remove_all(dir_);
  }
  // Drives one step of the flow to its end, so a test can read the state right after. A failed
  // ASSERT here leaves only this helper, not the test that called it.
  void run(async::Task<void> t) {
    auto h = async::spawn(loop_, std::move(t));
    ASSERT_TRUE(loop_.runUntil([&] { return h.done(); }));
    h.get();
  }
  // Declared first and so destroyed last, after the members that were built with it.
  async::VirtualLoop loop_{5000};
  MemoryStore store_;
  NoTunnel tunnel_;
  fs::path dir_;
  std::unique_ptr<testing::StandIn> standin_;
  std::unique_ptr<SettingsStore> defaults_;
  std::unique_ptr<HttpSession> session_;
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<SignInFlow> flow_;
};

TEST_F(FlowTest, CreateModeForAKnownAddressGoesToPassword) {
  SignInFlow& f = *flow_;
  // An address of spaces alone counts as empty: no step is taken and no message is shown.
  f.email = "   ";
  run(f.continueWithEmail());
  EXPECT_EQ(f.step(), Step::welcome);
  EXPECT_FALSE(f.message());
  f.choose(Mode::create);
  EXPECT_EQ(f.step(), Step::email);
  f.email = " ana@example.com ";
  run(f.continueWithEmail());
  EXPECT_EQ(f.step(), Step::password);
  EXPECT_EQ(f.chosenEmail(), "ana@example.com");
  EXPECT_EQ(f.message(),
            (SignInFlow::Message{Kind::info, "This email already has an account. Sign in with your password."}));
  // A refused password stays in the field to be corrected; only the successful sign-in below
  // empties it.
  f.password = "wrong";
  run(f.signInWithPassword());
  ASSERT_TRUE(f.message());
  EXPECT_EQ(f.message()->text, "Email or password is incorrect.");
  EXPECT_EQ(f.password, "wrong");
  f.password = "correct horse battery";
  run(f.signInWithPassword());
  EXPECT_TRUE(f.password.empty());
  EXPECT_FALSE(f.busy());
  EXPECT_EQ(model_->phase(), AppPhase::signedIn);
}

TEST_F(FlowTest, CodeStepChecksLocallyThenSignsInAndResendWaits) {
  SignInFlow& f = *flow_;
  f.choose(Mode::signIn);
  f.email = "new@example.com";
  run(f.continueWithEmail());
  ASSERT_EQ(f.step(), Step::code);
  EXPECT_TRUE(f.newAccount());
  EXPECT_EQ(f.message()->text, "There's no account with this email yet. We're creating one for you.");
  // 0.8 s into the 60 s wait leaves 59.2 s, which is shown rounded up.
  EXPECT_EQ(f.secondsUntilResend(Date{loop_.now() + 0.8}), 60);
  // Too soon: nothing is sent.
  run(f.resendCode());
  EXPECT_EQ(f.message()->text, "There's no account with this email yet. We're creating one for you.");
  loop_.runFor(60);
  run(f.resendCode());
  EXPECT_EQ(f.message(), (SignInFlow::Message{Kind::confirmation, "A new code is on its way. Check your email."}));
  f.code = "12345";
  run(f.verifyCode());  // five digits: silently nothing
  // The code passes, since dropping the space leaves six digits. The password is one character
  // short, so the length message comes from the local check.
  f.code = "123 456";
  f.newPassword = std::string(11, 'p');
  EXPECT_FALSE(f.canVerify());
  run(f.verifyCode());
  EXPECT_EQ(f.message()->text, "Password must be 12\u2013128 characters.");
  // A well-formed but wrong code is emptied while the password stays: the next attempt sets only
  // the code and signs in.
  f.code = "654321";
  f.newPassword = std::string(12, 'p');
  run(f.verifyCode());
  EXPECT_EQ(f.message()->text, "That code is not correct. Check the code in the email.");
  EXPECT_TRUE(f.code.empty());
  f.code = "123456";
  run(f.verifyCode());
  EXPECT_EQ(model_->phase(), AppPhase::signedIn);
  EXPECT_TRUE(f.newPassword.empty());
}

TEST_F(FlowTest, BrowserSignInFallsBackToTheStepItStartedFrom) {
  SignInFlow& f = *flow_;
  std::string opened;
  f.signInWithBrowser([&](const std::string& url) {
    opened = url;
    return false;
  });
  // Busy from the call itself, before the loop has had a turn, and no longer once the page's
  // details are there, even though opening it failed.
  EXPECT_TRUE(f.busy());
  ASSERT_TRUE(loop_.runUntil([&] { return f.browser().has_value(); }));
  EXPECT_FALSE(f.busy());
  EXPECT_EQ(f.message()->text, "The browser could not be opened. Open this page yourself: " + opened);
  f.cancelBrowserSignIn();
  EXPECT_EQ(f.step(), Step::welcome);
  // Gives anything left over from the cancelled attempt twenty virtual seconds in which to show
  // itself.
  loop_.runFor(20);
  EXPECT_EQ(model_->phase(), AppPhase::loading);  // the cancelled attempt signed nobody in
  EXPECT_FALSE(f.message());
}

// Asked for as the app quits: the flow and the model go before the task's
// first turn, which then asks the service nothing and touches neither.
TEST_F(FlowTest, ABrowserSignInWhoseModelWentBeforeItsFirstTurnAsksNothing) {
  // No opener is needed, as the task is not meant to get as far as opening a page.
  flow_->signInWithBrowser(nullptr);
  flow_.reset();
  model_.reset();
  loop_.run();
  EXPECT_EQ(standin_->count("browser"), 0);
}

}  // namespace
}  // namespace tivane::kit
