// The model as the app builds it (makeModel), its peers ours: the service
// stand-in, a helper on a socket of the test's own, the Secret Service of a
// private gnome-keyring and GNOME's proxy settings read through gsettings
// on its keyfile back-end. What the app does on Connect, a drop and a failed
// connect is what these cases see, not what a test fixture wires up.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "TivaneKit/json_coding.h"
#include "TivaneMac/app_environment.h"
#include "TivaneUI/kit/qt_executor.h"
#include "platform/sync/mutex.h"
#include "testutil/fake_helper.h"
#include "testutil/keyring.h"
#include "testutil/pump.h"
#include "testutil/standin.h"
#include "testutil/test_dir.h"

namespace tivane::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using CPhase = kit::ConnectionStatus::Phase;

// A helper that brings the tunnel up on "start", reports it healthy while
// it runs, and can be told that it stopped on its own.
class Helper {
 public:
  explicit Helper(std::string path)
      : fake_(std::move(path), [this](const json& r) { return answer(r); }) {}
  void drop() {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    running_ = false;
  }
  size_t starts() const { return count("start"); }
  size_t count(const std::string& cmd) const {
    const auto c = fake_.commands();
    return static_cast<size_t>(std::count(c.begin(), c.end(), cmd));
  }

 private:
  kit::testing::FakeHelper::Answer answer(const json& r) {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    const std::string cmd = r.value("cmd", "");
    if (cmd == "start") running_ = true;
    if (cmd == "stop" || cmd == "hold") running_ = false;
    json j = {{"ok", true}, {"version", 3}, {"state", running_ ? "connected" : "disconnected"}};
    if (running_) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      j["interface"] = "utun4";
      j["health"] = "ok";
      j["healthAt"] = ms.count();
    }
    if (cmd == "network") j["networkScope"] = "wifi:home";
    return kit::testing::FakeHelper::reply(j);
  }

  mutable tivane::platform::sync::ThreadMutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  kit::testing::FakeHelper fake_;
};

class BuiltModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the app's controller takes only a root-owned helper socket";
    if (!kit::testing::PrivateKeyring::available()) {
      GTEST_SKIP() << "gnome-keyring, dbus-daemon or secret-tool is not installed";
    }
    keyring_ = std::make_unique<kit::testing::PrivateKeyring>();
    ASSERT_EQ(keyring_->start(), "");
    standin_ = std::make_unique<kit::testing::StandIn>(kit::testing::StandIn::Options{});
    ASSERT_TRUE(standin_->running());
    kit::VlessSettings vless = kit::testing::sampleSettings();
    vless.address = "127.0.0.1";
    control("lease-shape", json{{"vless", json::parse(kit::encodeJson(vless))},
                                {"gatewayId", "gw-1"},
                                {"seconds", 120}});
    helper_ = std::make_unique<Helper>(dir_.path() + "/helper.socket");
    // gsettings runs with the app's own environment.
    for (const char* name : {"GSETTINGS_BACKEND", "XDG_CONFIG_HOME"}) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
    }
    fs::create_directories(fs::path(dir_.path()) / "config" / "glib-2.0" / "settings");
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", (fs::path(dir_.path()) / "config").c_str(), 1);
    gnome("[system/proxy]\nmode='none'\n");
  }
  void TearDown() override {
    built_.reset();
    // The model's cancelled waits end on the loop's next turns.
    testing::spin(300);
    testing::until([&] { return executor_.pendingTimers() == 0; }, 5);
    helper_.reset();
    standin_.reset();
    keyring_.reset();
    for (const char* name : {"GSETTINGS_BACKEND", "XDG_CONFIG_HOME"}) {
      auto it = saved_.find(name);
      if (it != saved_.end()) {
        setenv(name, it->second.c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

  kit::AppModel& make() {
    const fs::path home = dir_.path();
    AppEnvironment::Peers peers;
    peers.serviceBase = standin_->url("/v1");
    peers.caFile = standin_->caFile();
    peers.helperSocket =
        helper_ ? std::optional<std::string>(dir_.path() + "/helper.socket") : std::nullopt;
    built_ = AppEnvironment::makeModel(executor_,
                                       {{"HOME", home.string()},
                                        {"XDG_CONFIG_HOME", (home / "config").string()},
                                        {"XDG_DATA_HOME", (home / "data").string()}},
                                       {}, peers);
    return *built_->model;
  }
  template <class T>
  void run(platform::async::Task<T> task, int seconds = 30) {
    auto h = platform::async::spawn(executor_, std::move(task));
    ASSERT_TRUE(testing::until([&] { return h.done(); }, seconds));
    h.get();
  }
  void gnome(const std::string& keyfile) {
    std::ofstream(fs::path(dir_.path()) / "config" / "glib-2.0" / "settings" / "keyfile")
        << keyfile;
  }
  void control(const std::string& route, const json& body) {
    const std::string cmd = "curl -sf --cacert '" + standin_->caFile() +
                            "' -H 'Content-Type: application/json' -d '" + body.dump() + "' '" +
                            standin_->url("/stand-in/" + route) + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void signIn(kit::AppModel& m) {
    run(m.start());
    ASSERT_EQ(m.phase(), kit::AppPhase::signedOut);
    m.accountPart().prepareSignInCheck();
    run(m.accountPart().startSignIn("ana@example.com"));
    run(m.accountPart().signIn("ana@example.com", "correct horse battery"));
    ASSERT_EQ(m.phase(), kit::AppPhase::signedIn);
  }

  kit::testing::TempDir dir_;
  std::map<std::string, std::string> saved_;
  std::unique_ptr<kit::testing::PrivateKeyring> keyring_;
  std::unique_ptr<kit::testing::StandIn> standin_;
  std::unique_ptr<Helper> helper_;
  QtExecutor executor_;
  std::unique_ptr<AppEnvironment::Built> built_;
};

// Connect, a drop the helper reports and the reconnect that follows all
// run the connection's observer: the warning about a proxy that routes
// around the tunnel shows after each, leaving disconnected is counted, and
// a connect that fails asks the network again 3 s later.
TEST_F(BuiltModelTest, ConnectAndReconnectRunTheConnectionObserver) {
  gnome("[system/proxy]\nmode='manual'\n\n[system/proxy/http]\nhost='10.1.2.3'\nport=3128\n");
  const std::string warning =
      "A system proxy is routing your browser around Tivane. Turn it off in your network "
      "settings.";
  kit::AppModel& m = make();
  signIn(m);
  if (HasFatalFailure()) return;
  run(m.connectionPart().chooseLocation("sg"));
  const int64_t epoch = m.disconnectedEpoch();
  run(m.connectionPart().connect(std::nullopt), 60);
  ASSERT_EQ(m.connection().phase, CPhase::connected) << m.connection().message().value_or("");
  EXPECT_GT(m.disconnectedEpoch(), epoch) << "leaving disconnected is counted";
  EXPECT_TRUE(testing::until([&] { return m.watchPart().proxyNote() == warning; }, 10))
      << "after Connect";

  helper_->drop();
  ASSERT_TRUE(testing::until([&] { return m.connection().phase != CPhase::connected; }, 30));
  EXPECT_EQ(m.watchPart().proxyNote(), std::nullopt) << "the warning goes with the connection";
  ASSERT_TRUE(testing::until([&] { return m.connection().phase == CPhase::connected; }, 60))
      << m.connection().message().value_or("");
  EXPECT_EQ(helper_->starts(), 2u);
  EXPECT_TRUE(testing::until([&] { return m.watchPart().proxyNote() == warning; }, 10))
      << "after the reconnect";

  run(m.connectionPart().disconnect(std::nullopt));
  ASSERT_EQ(m.connection().phase, CPhase::disconnected);
  testing::spin(200);
  control("fail-next",
          json{{"route", "lease"}, {"status", 403}, {"code", "FORBIDDEN"}, {"times", 1}});
  run(m.connectionPart().connect(std::nullopt), 60);
  ASSERT_EQ(m.connection().phase, CPhase::disconnected);
  EXPECT_EQ(m.connection().message(), "You do not have permission for this action.");
  EXPECT_TRUE(m.networkScheduled()) << "the network is asked again 3 s after a failed connect";
}

}  // namespace
}  // namespace tivane::ui
