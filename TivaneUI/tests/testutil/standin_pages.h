/*
 * Runs the real app model and its page adapters against a local service, with only the tunnel
 * faked. A test starts a task on the Qt executor and turns the event loop with until(); the
 * replies change the model, and its change hook makes the adapters notify their views. The fixture
 * builds from the service up to the adapters and takes them down in the opposite direction, since
 * the adapters refer to the model and unfinished tasks still need the executor.
 */
#pragma once

// The pages on the app's own model against the service stand-in: a model
// without a tunnel, signed in as the stand-in's known user, with every
// page's adapter, for the offscreen and the X11 tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QMessageBox>
#include <QPlainTextEdit>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneKit/credential_vault.h"
#include "TivaneKit/http_session.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/settings_store.h"
#include "TivaneUI/account_view.h"
#include "TivaneUI/feedback_editor.h"
#include "TivaneUI/model/app_pages.h"
#include "TivaneUI/model/sign_in_screen.h"
#include "TivaneUI/preferences_card.h"
#include "TivaneUI/update_banner.h"
#include "testutil/standin.h"

namespace tivane::ui::testing {

namespace fs = std::filesystem;
using platform::async::Task;

// Each operation completes at once and does nothing. Availability is always ready, so the model is
// not held up by a missing tunnel, and there is never a running one to adopt. The stop handler is
// dropped, so no unexpected stop is ever reported.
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
inline bool until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the clock, so one that already holds returns true without
  // running the loop. The limit is checked between turns only; a slow turn can overrun it.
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
    // The process id keeps test programs that run side by side out of each other's files.
    dir = fs::temp_directory_path() / ("ui-signin-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    defaults = std::make_unique<kit::SettingsStore>(dir / "settings.json");
    // The service's own CA file goes to the session here, just as the curl calls below get it.
    session =
        std::make_unique<kit::HttpSession>(kit::HttpSessionOptions{12, 12, standin->caFile()});
    kit::APIClient::Options o;
    // Answers true without sending a request, so no health check depends on the network.
    o.healthy = [](kit::HttpSession&, const std::string&) { return true; };
    o.updateKeys = {{"u1", standin->updateKey()}};
    model = std::make_unique<kit::AppModel>(kit::AppModel::Collaborators{
        executor, kit::ServiceConfiguration{standin->url("/v1"), true}, store, tunnel, platform(),
        "Test PC", std::nullopt, *session, *defaults, std::move(o)});
    model->updateChecks = false;
    model->accountUpdatesEnabled = false;
    model->installedVersion = "2.0.0";
    model->appVersion = "2.0.0";
    model->updateFiles.folder = dir / "updates";
    screen = std::make_unique<FlowScreen>(
        *model, executor, [](const std::string&) { return false; }, standin->url("/v1"));
    account = std::make_unique<AppAccountModel>(model->accountPart(), executor, std::nullopt);
    devices = std::make_unique<AppDevicesModel>(model->accountPart(), executor);
    updates = std::make_unique<AppUpdateModel>(model->updatesPart(), model->connection(), executor);
    preferences =
        std::make_unique<AppPreferencesModel>(*model, model->updatesPart(), executor, *updates);
    feedback = std::make_unique<AppFeedbackModel>(model->accountPart(), *model, executor);
    passwords = std::make_unique<AppPasswordModel>(model->accountPart(), executor);
    // One function serves both hooks: it runs when the model reports a change and after the
    // executor has done work, so the adapters also hear of progress that the model does not
    // announce.
    const auto all = [this] {
      screen->notify();
      account->notify();
      devices->notify();
      updates->notify();
      preferences->notify();
    };
    model->changed = all;
    executor.afterWork = all;
  }
  void TearDown() override {
    // Both hooks go first, because they call through the adapter pointers that are reset next.
    executor.afterWork = nullptr;
    model->changed = nullptr;
    screen.reset();
    account.reset();
    devices.reset();
    // Before updates, which it was constructed with.
    preferences.reset();
    updates.reset();
    feedback.reset();
    passwords.reset();
    // After the adapters, which were built on the model and its parts.
    model.reset();
    // The model's cancelled tasks unwind on the executor's next turns.
    until([&] { return executor.pendingTimers() == 0; });
    QCoreApplication::processEvents();
    // The store's writer may still be writing beside the file: end it first.
    defaults.reset();
    fs::remove_all(dir);
  }

  // Called from SetUp(), when the object is fully constructed, so a derived fixture can override
  // it to pose as another platform.
  virtual std::string platform() const { return "linux"; }
  // Declared first and therefore destroyed last: the members below may still refer to it.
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
  std::unique_ptr<AppUpdateModel> updates;
  std::unique_ptr<AppPreferencesModel> preferences;
  std::unique_ptr<AppFeedbackModel> feedback;
  std::unique_ptr<AppPasswordModel> passwords;

  // What the stand-in took on its account routes, as JSON text.
  std::string received() {
    // Uses curl rather than the app's session, so the question does not pass through the code
    // under test. Only standard output is read: if the connection fails, the result is empty and
    // curl's error goes to the test's own error output.
    const std::string cmd = "curl -sS --cacert '" + standin->caFile() + "' '" +
                            standin->url("/stand-in/received") + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
  }
  LoginItem::Place nowhere() { return {std::nullopt, dir / "autostart", {}}; }

  // Signs in as the stand-in's known user with her password.
  void signIn() {
    // The spawned task advances only while until() turns the loop. Both the end of the task and
    // the account are awaited, so a test can use the account right after. A failed ASSERT leaves
    // only this helper, not the test that called it.
    auto h = platform::async::spawn(
        executor, model->accountPart().signIn("ana@example.com", "correct horse battery"));
    ASSERT_TRUE(until([&] { return h.done() && model->account().has_value(); }));
  }
  // Enrols a device for that user the way another of her devices would.
  std::string enrolOtherDevice() {
    const fs::path key = dir / "key.pem", pub = dir / "pub.pem", body = dir / "body.json";
    // The public key is derived only if the private one was written; a failure of either step
    // gives a non-zero status.
    EXPECT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out '" + key.string() +
                           "' 2>/dev/null && openssl pkey -in '" + key.string() +
                           "' -pubout -out '" + pub.string() + "'")
                              .c_str()),
              0);
    std::ifstream in(pub);
    std::stringstream pem;
    pem << in.rdbuf();
    std::string escaped;
    // A PEM text spans several lines, but a JSON string may not hold a raw line break, so each one
    // becomes a backslash and an n.
    for (char c : pem.str()) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // curl reads it.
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
    // Without an id the whole reply is returned, which shows up in the failing comparison.
    if (at == std::string::npos) return out;
    // The marker is 7 characters long. In {"id": "d2"} it is found at 1, the value starts at 8 and
    // its closing quote is at 10, so the length is 10 − 1 − 7 = 2.
    return out.substr(at + 7, out.find('"', at + 7) - at - 7);
  }
};

}  // namespace tivane::ui::testing
