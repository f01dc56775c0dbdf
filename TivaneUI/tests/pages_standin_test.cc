// The pages on the app's own model and flow, against the service
// stand-in: what a person types reaches the service, and its answers move
// the screen on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QMessageBox>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneKit/credential_vault.h"
#include "TivaneKit/http_session.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/settings_store.h"
#include "TivaneUI/model/app_pages.h"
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
  Task<kit::TunnelAvailability> availability() override {
    co_return kit::TunnelAvailability::ready;
  }
  Task<void> start(std::string, kit::Date, kit::LeaseTarget, std::optional<std::string>) override {
    co_return;
  }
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

class StandInPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin = std::make_unique<kit::testing::StandIn>(kit::testing::StandIn::Options{});
    ASSERT_TRUE(standin->running());
    dir = fs::temp_directory_path() / ("ui-signin-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    defaults = std::make_unique<kit::SettingsStore>(dir / "settings.json");
    session =
        std::make_unique<kit::HttpSession>(kit::HttpSessionOptions{12, 12, standin->caFile()});
    kit::APIClient::Options o;
    o.healthy = [](kit::HttpSession&, const std::string&) { return true; };
    model = std::make_unique<kit::AppModel>(kit::AppModel::Collaborators{
        executor, kit::ServiceConfiguration{standin->url("/v1"), true}, store, tunnel, "linux",
        "Test PC", std::nullopt, *session, *defaults, std::move(o)});
    model->updateChecks = false;
    model->accountUpdatesEnabled = false;
    screen = std::make_unique<FlowScreen>(
        *model, executor, [](const std::string&) { return false; }, standin->url("/v1"));
    account = std::make_unique<AppAccountModel>(*model, executor, std::nullopt);
    devices = std::make_unique<AppDevicesModel>(*model, executor);
    const auto all = [this] {
      screen->notify();
      account->notify();
      devices->notify();
    };
    model->changed = all;
    executor.afterWork = all;
  }
  void TearDown() override {
    executor.afterWork = nullptr;
    model->changed = nullptr;
    screen.reset();
    account.reset();
    devices.reset();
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
  std::unique_ptr<AppAccountModel> account;
  std::unique_ptr<AppDevicesModel> devices;

  // Signs in as the stand-in's known user with her password.
  void signIn() {
    auto h =
        platform::async::spawn(executor, model->signIn("ana@example.com", "correct horse battery"));
    ASSERT_TRUE(until([&] { return h.done() && model->account().has_value(); }));
  }
  // Enrols a device for that user the way another of her devices would.
  std::string enrolOtherDevice() {
    const fs::path key = dir / "key.pem", pub = dir / "pub.pem", body = dir / "body.json";
    EXPECT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out '" + key.string() +
                           "' 2>/dev/null && openssl pkey -in '" + key.string() +
                           "' -pubout -out '" + pub.string() + "'")
                              .c_str()),
              0);
    std::ifstream in(pub);
    std::stringstream pem;
    pem << in.rdbuf();
    std::string escaped;
    for (char c : pem.str()) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::ofstream(body) << R"({"name":"Living room TV","platform":"linux","proofPublicKey":")"
                        << escaped << "\"}";
    const std::string cmd =
        "curl -sS --cacert '" + standin->caFile() +
        "' -H 'Authorization: Bearer session-token' -H 'Content-Type: application/json' --data @'" +
        body.string() + "' '" + standin->url("/v1/devices") + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    const auto at = out.find("\"id\": \"");
    if (at == std::string::npos) return out;
    return out.substr(at + 7, out.find('"', at + 7) - at - 7);
  }
};

TEST_F(StandInPagesTest, ACodeSignInTypedIn) {
  SignInView v(*screen);
  v.resize(800, 900);
  v.show();
  QTest::mouseClick(v.button("Sign in"), Qt::LeftButton);
  ASSERT_EQ(screen->step(), SignInScreen::Step::email);
  QTest::keyClicks(v.field(SignInView::email), "new@example.com");
  QTest::keyClick(v.field(SignInView::email), Qt::Key_Return);
  ASSERT_TRUE(until([&] { return screen->step() == SignInScreen::Step::code; }));
  ASSERT_TRUE(screen->message());
  EXPECT_EQ(screen->message()->text,
            "There's no account with this email yet. We're creating one for you.");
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

TEST_F(StandInPagesTest, ADeviceRemovalReachesTheServiceOnce) {
  const std::string id = enrolOtherDevice();
  ASSERT_EQ(id.rfind("d-", 0), 0u) << id;
  signIn();
  DevicesView page(*devices);
  page.resize(800, 600);
  page.show();
  ASSERT_NE(page.removeButton(id), nullptr);
  QTest::mouseClick(page.removeButton(id), Qt::LeftButton);
  QTest::mouseClick(page.confirmation()->findChild<QPushButton*>("confirmRemove"), Qt::LeftButton);
  EXPECT_FALSE(page.removeButton(id)->isEnabled()) << "disabled while the request runs";
  ASSERT_TRUE(until([&] { return !page.removalRuns(id); }));
  ASSERT_TRUE(until([&] { return page.entries().empty(); }))
      << "the reloaded account no longer lists it";
  EXPECT_EQ(model->notice(), "Device removed. Its connection closes at the next server update.");
}

TEST_F(StandInPagesTest, NameEditorShowsWhatTheServiceSays) {
  signIn();
  AccountView page(*account);
  page.resize(800, 700);
  page.show();
  QTest::mouseClick(page.button("Change name"), Qt::LeftButton);
  NameEditor* e = page.nameEditor();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->field()->text().toStdString(), "Ana");
  // The same name: closed without a request.
  QTest::mouseClick(e->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return !e->isVisible(); }));
  EXPECT_FALSE(e->problem());

  QTest::mouseClick(page.button("Change name"), Qt::LeftButton);
  e = page.nameEditor();
  e->field()->setText("Ana\tB");
  QTest::mouseClick(e->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return !e->saving(); }));
  EXPECT_EQ(e->problem(), "Use 1 to 80 characters for your name.");
  EXPECT_TRUE(e->isVisible());
}

}  // namespace
}  // namespace tivane::ui
