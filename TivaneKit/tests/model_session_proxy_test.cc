// The system-proxy watch while connected, reading the real sources: the
// *_proxy variables and GNOME's settings through gsettings (on its keyfile
// back-end in a folder of the test's own).

#include <fstream>

#include <gtest/gtest.h>

#include "testutil/session_model.h"
#include "testutil/test_dir.h"

namespace tivane::kit {
namespace {

using async::VirtualLoop;
using testing::SessionModel;

class ProxyWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::freshTestDir("proxy-");
    std::filesystem::create_directories(dir_ / "glib-2.0" / "settings");
    env_ = {{"GSETTINGS_BACKEND", "keyfile"},
            {"XDG_CONFIG_HOME", dir_.string()},
            {"PATH", "/usr/bin:/bin"},
            // No session bus: gsettings must not start one.
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    gnome("[system/proxy]\nmode='none'\n");
    m_->readSystemProxy = [this] { return SystemProxySettings(SystemProxySource::read(env_)); };
    m_->proxyApps = ProxyAppLookup([this](int64_t port) -> std::optional<std::string> {
      ++scans_;
      if (port == 7891) return "verge-mihomo";
      return std::nullopt;
    });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void gnome(const std::string& keyfile) {
    std::ofstream(dir_ / "glib-2.0" / "settings" / "keyfile") << keyfile;
  }

  std::filesystem::path dir_;
  SystemProxySource::Environment env_;
  int scans_ = 0;
  VirtualLoop loop_{1000};
  SessionModel m_{loop_};
};

TEST_F(ProxyWatchTest, ChangedSettingsShowAtTheNextLookAndDisconnectingClearsAtOnce) {
  m_->setConnection(SessionModel::connected("sg"));
  EXPECT_TRUE(m_->watchPart().proxyWatchRunning());
  EXPECT_EQ(m_->watchPart().proxyBypass(), std::nullopt);

  struct Step {
    const char* name;
    std::function<void()> change;
    std::optional<ProxyBypass> expected;
  } steps[] = {
      {"an HTTP proxy elsewhere in the environment",
       [&] { env_["http_proxy"] = "http://10.1.2.3:3128"; }, ProxyBypass{std::nullopt}},
      {"GNOME's SOCKS proxy on a loopback port of a known app",
       [&] {
         gnome(
             "[system/proxy]\nmode='manual'\n\n[system/proxy/"
             "socks]\nhost='127.0.0.1'\nport=7891\n");
       },
       ProxyBypass{"Clash Verge"}},
      {"GNOME's automatic configuration from this machine",
       [&] {
         gnome("[system/proxy]\nmode='auto'\nautoconfig-url='http://127.0.0.1:9090/proxy.pac'\n");
       },
       ProxyBypass{std::nullopt}},
      {"GNOME's automatic configuration from elsewhere",
       [&] {
         gnome("[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad.example.net/proxy.pac'\n");
       },
       std::nullopt},
      {"GNOME off, the environment's proxy removed",
       [&] {
         gnome("[system/proxy]\nmode='none'\n");
         env_.erase("http_proxy");
       },
       std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    // With a window on screen a look comes within 5 s.
    loop_.runFor(5);
    EXPECT_EQ(m_->watchPart().proxyBypass(), s.expected);
  }

  // Hidden: the pause under way still ends after 5 s, the next is 30 s, so
  // a change then waits for it.
  m_->setScreenVisible(false);
  loop_.runFor(5);
  env_["https_proxy"] = "http://10.9.9.9:8080";
  loop_.runFor(20);
  EXPECT_EQ(m_->watchPart().proxyBypass(), std::nullopt);
  loop_.runFor(15);
  EXPECT_EQ(m_->watchPart().proxyBypass(), ProxyBypass{std::nullopt});
  // Showing a window looks at once (on the proxy's own thread).
  env_.erase("https_proxy");
  m_->setScreenVisible(true);
  loop_.runFor(0);
  EXPECT_EQ(m_->watchPart().proxyBypass(), std::nullopt);
  EXPECT_EQ(m_.tunnel.calls, std::vector<std::string>{});

  env_["http_proxy"] = "http://10.1.2.3:3128";
  loop_.runFor(5);
  ASSERT_TRUE(m_->watchPart().proxyBypass());
  m_->setConnection(ConnectionStatus{});
  EXPECT_EQ(m_->watchPart().proxyBypass(), std::nullopt);
  EXPECT_FALSE(m_->watchPart().proxyWatchRunning());
  // Nothing looks once disconnected.
  loop_.runFor(60);
  EXPECT_EQ(m_->watchPart().proxyBypass(), std::nullopt);
}

TEST_F(ProxyWatchTest, TheAppBehindALocalPortIsLookedUpOncePerMinute) {
  gnome("[system/proxy]\nmode='manual'\n\n[system/proxy/socks]\nhost='127.0.0.1'\nport=7891\n");
  m_->setConnection(SessionModel::connected("sg"));
  loop_.runFor(50);
  EXPECT_EQ(m_->watchPart().proxyBypass(), ProxyBypass{"Clash Verge"});
  EXPECT_EQ(scans_, 1);
  loop_.runFor(15);
  EXPECT_EQ(scans_, 2);
}

}  // namespace
}  // namespace tivane::kit
