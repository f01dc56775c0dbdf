// The sign-in screen on the app's own flow and model, against the service
// stand-in: what a person types reaches the service, and its answers move
// the screen on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneKit/credential_vault.h"
#include "TivaneKit/http_session.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/settings_store.h"
#include "TivaneUI/model/sign_in_screen.h"
#include "testutil/qt_env.h"
#include "testutil/standin.h"

namespace tivane::ui {
namespace {

namespace fs = std::filesystem;
using platform::async::Task;

class NoTunnel : public kit::TunnelController {
 public:
  bool tunnelRenewsLease() const override { return false; }
  Task<kit::TunnelAvailability> availability() override { co_return kit::TunnelAvailability::ready; }
  Task<void> start(std::string, kit::Date, kit::LeaseTarget, std::optional<std::string>) override { co_return; }
  Task<void> renew(kit::Date) override { co_return; }
  Task<void> switchServer(std::string, kit::Date) override { co_return; }
  Task<void> stop() override { co_return; }
  void setUnexpectedStopHandler(StopHandler) override {}
  Task<std::optional<kit::Date>> adoptRunningTunnel() override { co_return std::nullopt; }
};

// Runs the event loop until `done` holds, for at most 20 seconds.
bool until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class SignInStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin = std::make_unique<kit::testing::StandIn>(kit::testing::StandIn::Options{});
    ASSERT_TRUE(standin->running());
    dir = fs::temp_directory_path() / ("ui-signin-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    defaults = std::make_unique<kit::SettingsStore>(dir / "settings.json");
    session = std::make_unique<kit::HttpSession>(kit::HttpSessionOptions{12, 12, standin->caFile()});
    kit::APIClient::Options o;
    o.healthy = [](kit::HttpSession&, const std::string&) { return true; };
    model = std::make_unique<kit::AppModel>(kit::AppModel::Collaborators{
        executor, kit::ServiceConfiguration{standin->url("/v1"), true}, store, tunnel, "linux", "Test PC",
        std::nullopt, *session, *defaults, std::move(o)});
    model->updateChecks = false;
    model->accountUpdatesEnabled = false;
    screen = std::make_unique<FlowScreen>(*model, executor, [](const std::string&) { return false; },
                                          standin->url("/v1"));
    model->changed = [this] { screen->notify(); };
    executor.afterWork = [this] { screen->notify(); };
  }
  void TearDown() override {
    executor.afterWork = nullptr;
    model->changed = nullptr;
    screen.reset();
    model.reset();
    // The model's cancelled tasks unwind on the executor's next turns.
    until([&] { return executor.pendingTimers() == 0; });
    QCoreApplication::processEvents();
    fs::remove_all(dir);
  }

  QtExecutor executor;
  kit::MemoryStore store;
  NoTunnel tunnel;
  fs::path dir;
  std::unique_ptr<kit::testing::StandIn> standin;
  std::unique_ptr<kit::SettingsStore> defaults;
  std::unique_ptr<kit::HttpSession> session;
  std::unique_ptr<kit::AppModel> model;
  std::unique_ptr<FlowScreen> screen;
};

TEST_F(SignInStandInTest, ACodeSignInTypedIn) {
  SignInView v(*screen);
  v.resize(800, 900);
  v.show();
  QTest::mouseClick(v.button("Sign in"), Qt::LeftButton);
  ASSERT_EQ(screen->step(), SignInScreen::Step::email);
  QTest::keyClicks(v.field(SignInView::email), "new@example.com");
  QTest::keyClick(v.field(SignInView::email), Qt::Key_Return);
  ASSERT_TRUE(until([&] { return screen->step() == SignInScreen::Step::code; }));
  ASSERT_TRUE(screen->message());
  EXPECT_EQ(screen->message()->text, "There's no account with this email yet. We're creating one for you.");
  EXPECT_TRUE(v.button("Send a new code in 60 s") || v.button("Send a new code in 59 s"));

  // A wrong code comes back as the service's message and empties the field.
  QTest::keyClicks(v.field(SignInView::newPassword), "correct horse battery");
  QTest::keyClicks(v.field(SignInView::code), "654321");
  const auto first = screen->message();
  ASSERT_TRUE(v.button("Sign in")->isEnabled());
  QTest::mouseClick(v.button("Sign in"), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return !screen->busy() && screen->message() != first; }))
      << (screen->message() ? screen->message()->text : "-") << " busy " << screen->busy();
  EXPECT_EQ(screen->message()->text, "That code is not correct. Check the code in the email.");
  EXPECT_EQ(v.field(SignInView::code)->text().toStdString(), "");

  QTest::keyClicks(v.field(SignInView::code), "123 456");
  QTest::keyClick(v.field(SignInView::code), Qt::Key_Return);
  ASSERT_TRUE(until([&] { return model->phase() == kit::AppPhase::signedIn; }));
}

}  // namespace
}  // namespace tivane::ui
