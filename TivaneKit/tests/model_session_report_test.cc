// The support report built from the model's state, and the helper's
// installation from the model, on the virtual loop.

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "TivaneKit/l10n.h"
#include "testutil/session_model.h"

namespace tivane::kit {
namespace {

using async::VirtualLoop;
using testing::SessionModel;
using Phase = ConnectionStatus::Phase;

// Runs a coroutine to its end on the virtual loop and hands back its result; get() also rethrows
// what the task threw, which the EXPECT_THROW and try blocks below depend on. The check is an
// EXPECT because ASSERT macros work only in functions returning void.
template <class T>
T runTask(VirtualLoop& loop, async::Task<T> t) {
  auto h = async::spawn(loop, std::move(t));
  EXPECT_TRUE(loop.runUntil([&] { return h.done(); }));
  if constexpr (std::is_void_v<T>) {
    h.get();
  } else {
    return h.get();
  }
}

// Counts its calls, so a test can tell a tunnel that had nothing to report from one that was not
// asked.
struct HealthTunnel : testing::ScriptedTunnel {
  std::optional<TunnelHealthCheck> reading;
  int asked = 0;
  Task<std::optional<TunnelHealthCheck>> health() override {
    ++asked;
    co_return reading;
  }
};

// Both failures are thrown inside the coroutines, so they reach whoever awaits the task. An
// installation is counted before it waits, and so counts even when it fails afterwards.
class ScriptedSetup : public HelperSetup {
 public:
  HelperSetupState answer = HelperSetupState::ready;
  std::optional<TivaneError> stateFails;
  std::optional<TivaneError> installFails;
  std::function<void()> duringInstall;
  int installs = 0, uninstalls = 0;
  async::Task<HelperSetupState> state() override {
    if (stateFails) throw *stateFails;
    co_return answer;
  }
  async::Task<void> install() override {
    ++installs;
    if (duringInstall) duringInstall();
    // One virtual second of waiting gives the installation test a middle to look into: it stops
    // the loop at 0.5 s, before success or failure is known.
    co_await async::sleep(1);  // the administrator prompt
    if (installFails) throw *installFails;
  }
  async::Task<void> uninstall() override {
    ++uninstalls;
    co_return;
  }
  void invalidate() override {}
};

class ReportTest : public ::testing::Test {
 protected:
  // Time starts at 1000, so a reading dated 990 lies in the past and one dated 1005 in the future.
  VirtualLoop loop_{1000};
};

TEST_F(ReportTest, TheSystemPartNamesThisMachinesArchitecture) {
  SessionModel m(loop_);
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  const std::string machine = u.machine;
  SupportReport r = runTask(loop_, m->supportReport());
  ASSERT_TRUE(r.os);
  // An ARM machine whose kernel says "aarch64" is reported as "arm64"; other names pass through
  // unchanged.
  EXPECT_EQ(r.os->arch, machine == "aarch64" ? "arm64" : machine);
  // The platform word the service knows stays as it is.
  EXPECT_EQ(m->feedbackReport("hi").platform, "macos");
  // The replaced function shows up in the next report from the same model, so the architecture
  // must not be remembered from the first one.
  m->machineArch = [] { return "riscv64"; };
  r = runTask(loop_, m->supportReport());
  EXPECT_EQ(r.os->arch, "riscv64");
}

TEST_F(ReportTest, StateAndSettingsFollowThePhase) {
  // The status in each case carries both a location and a server; the expected values say which of
  // them the phase lets through. The server appears only when connected, and a disconnected status
  // with an error reads "error".
  struct Case {
    const char* name;
    Phase phase;
    bool isError;
    bool chosen;
    std::string text;
    std::optional<std::string> location, server;
  } cases[] = {
      {"disconnected", Phase::disconnected, false, false, "disconnected", std::nullopt,
       std::nullopt},
      {"an error shown", Phase::disconnected, true, true, "error", std::nullopt, std::nullopt},
      {"connecting", Phase::connecting, false, false, "connecting", "sg", std::nullopt},
      {"connected", Phase::connected, false, true, "connected", "sg", "gw-1"},
      {"disconnecting", Phase::disconnecting, false, false, "disconnecting", "sg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionModel m(loop_);
    ConnectionStatus s;
    s.phase = c.phase;
    s.locationId = "sg";
    s.serverId = "gw-1";
    s.isError = c.isError;
    m->setSelectedLocationId("sg");
    m->setLocationChosen(c.chosen);
    m->setConnection(s);
    // One proxy among otherwise empty settings is enough for systemProxy to be true.
    m->readSystemProxy = [] {
      return SystemProxySettings({}, {}, SystemProxySettings::Proxy{"127.0.0.1", 1080}, {}, false);
    };
    SupportReport r = runTask(loop_, m->supportReport());
    ASSERT_TRUE(r.state && r.settings);
    EXPECT_EQ(r.state->phase, c.text);
    EXPECT_EQ(r.state->location, c.location);
    EXPECT_EQ(r.state->server, c.server);
    // The selected location is "sg" in each case, but it is reported only if it was chosen;
    // otherwise the setting reads "auto".
    EXPECT_EQ(r.settings->location, c.chosen ? std::optional<std::string>("sg") : "auto");
    EXPECT_EQ(r.settings->systemProxy, true);
    EXPECT_FALSE(r.settings->helper) << "no installer, no helper state";
    EXPECT_FALSE(r.state->renewOk);
    EXPECT_FALSE(r.network) << "no known network, no network object";
  }
}

TEST_F(ReportTest, AHealthReadingIsAskedOnlyWhileConnectedAndAgedFromNow) {
  // Ages are whole seconds, cut down and not below zero: 1000 - 990.7 = 9.3 gives 9, and 1000 -
  // 1005 = -5 gives 0. A refused word removes the age as well, although the tunnel was asked.
  struct Case {
    const char* name;
    Phase phase;
    std::optional<TunnelHealthCheck> reading;
    std::optional<std::string> health;
    std::optional<int64_t> ago;
    int asked;
  } cases[] = {
      {"connecting", Phase::connecting, TunnelHealthCheck{"ok", Date{990}}, std::nullopt,
       std::nullopt, 0},
      {"connected", Phase::connected, TunnelHealthCheck{"ok", Date{990.7}}, "ok", 9, 1},
      {"from the future", Phase::connected, TunnelHealthCheck{"degraded", Date{1005}}, "degraded",
       0, 1},
      {"a refused word", Phase::connected, TunnelHealthCheck{"user@example.com", Date{990}},
       std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A model on a tunnel that answers health readings.
    HealthTunnel tunnel;
    tunnel.reading = c.reading;
    auto defaults =
        std::make_unique<SettingsStore>(testing::freshTestDir("report-") / "settings.json");
    MemoryStore store;
    HttpSession session(HttpSessionOptions{12, 12, std::nullopt});
    APIClient::Options o;
    // The tunnel, stores and session are declared ahead of the model that receives them, so they
    // are destroyed after it.
    AppModel model(AppModel::Collaborators{
        loop_, ServiceConfiguration{"https://127.0.0.1:9/v1", true}, store, tunnel, "macos",
        "Test Mac", std::nullopt, session, *defaults, std::move(o)});
    // Ties the model's clock to the loop; with real time the ages would not come out as the fixed
    // numbers above.
    model.clock = [this] { return Date{loop_.now()}; };
    model.updateChecks = false;
    model.networkUpdates = false;
    ConnectionStatus s;
    s.phase = c.phase;
    s.locationId = "sg";
    model.setConnection(s);
    SupportReport r = runTask(loop_, model.supportReport());
    EXPECT_EQ(tunnel.asked, c.asked);
    EXPECT_EQ(r.state->health, c.health);
    EXPECT_EQ(r.state->healthAgoSec, c.ago);
    // Back to disconnected, then the loop runs, so that work still queued on the shared loop meets
    // a living model and tunnel.
    model.setConnection(ConnectionStatus{});
    loop_.run();
  }
}

TEST_F(ReportTest, TheHelperInstallationConnectsAfterSuccessAndIsDroppedWhenOvertaken) {
  // Every case ends disconnected, and only the notInApplications failure leaves a message and an
  // error. A cancelled prompt is the user's own choice and ends silently.
  struct Case {
    const char* name;
    std::optional<TivaneError> fails;
    bool overtaken;
    std::optional<std::string> message;
    bool isError;
  } cases[] = {
      {"installed", std::nullopt, false, std::nullopt, false},
      {"the prompt cancelled", TivaneError::local(LocalFailure::cancelled), false, std::nullopt,
       false},
      {"not in Applications", TivaneError::local(LocalFailure::notInApplications), false,
       "Move Tivane VPN to the Applications folder, open it from there, then connect.", true},
      {"a disconnect while the prompt is open", TivaneError::local(LocalFailure::helperSetupFailed),
       true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionModel m(loop_);
    ScriptedSetup setup;
    setup.installFails = c.fails;
    m->helperSetup = &setup;
    m->setAccount(SessionModel::account({SessionModel::location("sg")}));
    // A kept location and an open prompt are put in place first, so the checks half a second later
    // show that starting the installation cleared both.
    m->connectionPart().setKeepConnected("sg");
    m->connectionPart().setHelperPrompt(HelperPrompt::install);
    auto h = async::spawn(loop_, m->installHelper());
    loop_.runFor(0.5);
    EXPECT_FALSE(m->helperPrompt());
    EXPECT_EQ(m->connection().phase, Phase::connecting);
    EXPECT_EQ(m->connection().message(), "Setting up the connection helper…");
    EXPECT_EQ(m->connection().locationId, "sg");
    EXPECT_FALSE(m->connectionPart().lifecycle().keepConnected);
    EXPECT_FALSE(m.defaults().contains(settings_keys::reconnectLocation));
    // The disconnect arrives at 0.5 s, while install() sleeps until 1 s and then throws. By then
    // the attempt has been overtaken, so its failure must not show up as a message.
    if (c.overtaken) runTask(loop_, m->connectionPart().disconnect(std::nullopt));
    ASSERT_TRUE(loop_.runUntil([&] { return h.done(); }));
    EXPECT_EQ(m->connection().phase, Phase::disconnected);
    EXPECT_EQ(m->connection().message(), c.message);
    EXPECT_EQ(m->connection().isError, c.isError);
    EXPECT_EQ(setup.installs, 1);
  }
}

TEST_F(ReportTest, AConnectWhoseHelperCheckFailedLeavesTheNextConnectFreeToAsk) {
  SessionModel m(loop_);
  m->vault().saveSession("session-token",
                         User{"u-ana", "Ana", "ana@example.com", "user", "active"});
  m->setAccount(SessionModel::account({SessionModel::location("sg")}));
  ScriptedSetup setup;
  // The first connect fails while asking for the helper's state, before any prompt is set.
  // Whatever marks a check as running has to be undone on this path too.
  setup.stateFails = TivaneError::local(LocalFailure::helperSetupFailed);
  m->helperSetup = &setup;
  EXPECT_THROW(runTask(loop_, m->connectionPart().connect(std::nullopt)), TivaneError);
  EXPECT_FALSE(m->helperPrompt());

  setup.stateFails.reset();
  setup.answer = HelperSetupState::install;
  runTask(loop_, m->connectionPart().connect(std::nullopt));
  EXPECT_EQ(m->helperPrompt(), HelperPrompt::install)
      << "the failed check held back the next Connect";
  // The connect returns once the prompt is set, without waiting for the user's answer, so the
  // phase is still disconnected.
  EXPECT_EQ(m->connection().phase, Phase::disconnected);
}

TEST_F(ReportTest, InstallOnlyClearsThePromptWhileAConnectionIsUpAndUninstallForgetsTheLocation) {
  SessionModel m(loop_);
  ScriptedSetup setup;
  m->helperSetup = &setup;
  m->setConnection(SessionModel::connected("sg"));
  m->connectionPart().setHelperPrompt(HelperPrompt::update);
  // With a connection up, the call drops the prompt and returns without reaching the installer,
  // and the connection stays.
  runTask(loop_, m->installHelper());
  EXPECT_FALSE(m->helperPrompt());
  EXPECT_EQ(setup.installs, 0);
  EXPECT_EQ(m->connection().phase, Phase::connected);

  // Gives the uninstallation a location to forget; it also has to end the connection that is still
  // up here.
  m->connectionPart().setKeepConnected("sg");
  ASSERT_TRUE(m->canUninstall());
  runTask(loop_, m->uninstall());
  EXPECT_EQ(setup.uninstalls, 1);
  EXPECT_EQ(m->connection().phase, Phase::disconnected);
  EXPECT_FALSE(m.defaults().contains(settings_keys::reconnectLocation));

  SessionModel bare(loop_);
  EXPECT_FALSE(bare->canUninstall());
  // Caught by hand because the error's value is compared, not just its type. The ADD_FAILURE line
  // is reached only if nothing was thrown.
  try {
    runTask(loop_, bare->uninstall());
    ADD_FAILURE() << "uninstall without an installer";
  } catch (const TivaneError& e) {
    EXPECT_EQ(e, TivaneError::local(LocalFailure::helperSetupFailed));
  }
}

}  // namespace
}  // namespace tivane::kit
