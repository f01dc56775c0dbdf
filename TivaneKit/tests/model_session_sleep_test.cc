// Sleep, wake and network changes on virtual time, and the sleep that logind
// announces on a private bus carried through to the model.

#include <gtest/gtest.h>

#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model_session_power.h"
#include "testutil/real_loop.h"
#include "testutil/session_model.h"
#include "tools/logind-standin/private_bus.h"

namespace tivane::kit {
namespace {

using async::VirtualLoop;
using testing::SessionModel;
using Phase = ConnectionStatus::Phase;

// The tests compare these texts with the model's messages character by character. kLost is also
// passed in by the tests as the reason for a reconnect.
constexpr const char* kAfterWake = "Reconnecting after your computer woke up…";
constexpr const char* kNoInternet =
    "No internet connection. Tivane VPN connects again when it is back.";
constexpr const char* kLost = "Connection lost. Reconnecting…";

// Here ASSERT is possible because nothing is returned: if the task does not finish, the helper
// leaves before get(). That ends only the helper, not the test that called it.
template <class T>
void runTask(VirtualLoop& loop, async::Task<T> t) {
  auto h = async::spawn(loop, std::move(t));
  ASSERT_TRUE(loop.runUntil([&] { return h.done(); }));
  h.get();
}

// A try starts, then waits on the helper's answer for good (or, not
// parked, hears that setup is unfinished and ends the series): the series'
// timing shows without a try reaching the service.
class ParkedSetup final : public HelperSetup {
 public:
  explicit ParkedSetup(bool parked = true) : parked_(parked) {}
  async::Task<HelperSetupState> state() override {
    if (!parked_) co_return HelperSetupState::notInApplications;
    // Far longer than these tests run the virtual loop, the longest single stretch being 30 s, so
    // a parked try does not get its answer.
    co_await async::sleep(1e6);
    co_return HelperSetupState::ready;
  }
  async::Task<void> install() override { co_return; }
  async::Task<void> uninstall() override { co_return; }
  void invalidate() override {}

 private:
  bool parked_;
};

// The setup is handed over by address, so it must stay alive for as long as the model may ask it.
void parkTries(SessionModel& m, ParkedSetup& setup) {
  m->vault().saveSession("session-token",
                         User{"u-ana", "Ana", "ana@example.com", "user", "active"});
  m->helperSetup = &setup;
}

class SleepTest : public ::testing::Test {
 protected:
  SleepTest() { parkTries(m_, setup_); }
  // The order of these members matters: the model is built last, from the loop, and destroyed
  // first, while the setup it points to still exists. The constructor's body runs only after all
  // three are there.
  VirtualLoop loop_{1000};
  ParkedSetup setup_;
  SessionModel m_{loop_};
};

// With a location there is something to reconnect to, so the tunnel is held and the phase becomes
// connecting. Without one the tunnel is stopped, and the user is told why.
TEST_F(SleepTest, SleepHoldsOrEndsTheConnectionByWhatCanBeKept) {
  struct Case {
    const char* name;
    std::optional<ConnectionStatus> status;  // none: disconnected
    const char* tunnelCall;                  // what the tunnel was asked, or ""
    Phase after;
    std::optional<std::string> message;
    bool armed;
  } cases[] = {
      {"disconnected", std::nullopt, "", Phase::disconnected, std::nullopt, false},
      {"connected to a location", SessionModel::connected("sg"), "hold", Phase::connecting,
       kAfterWake, true},
      {"connected without a location", SessionModel::connected(std::nullopt), "stop",
       Phase::disconnected, "Disconnected while your computer sleeps.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionModel m(loop_);
    if (c.status) m->setConnection(*c.status);
    runTask(loop_, m->systemWillSleep());
    EXPECT_EQ(m.tunnel.calls, c.tunnelCall[0] ? std::vector<std::string>{c.tunnelCall}
                                              : std::vector<std::string>{});
    EXPECT_EQ(m->connection().phase, c.after);
    EXPECT_EQ(m->connection().message(), c.message);
    EXPECT_FALSE(m->connection().isError);
    // A sleep that finds the model disconnected leaves awake as it was; only the two connected
    // cases turn it off.
    EXPECT_EQ(m->watchPart().awake, !c.status);
    // The try is armed as the computer goes to sleep, three seconds ahead, and does not depend on
    // the wake being reported.
    EXPECT_EQ(m->connectionPart().lifecycle().reconnectAt,
              c.armed ? std::optional<Date>(Date{loop_.now() + 3}) : std::nullopt);
    // A sleep while disconnected records nothing; the others a sleep event.
    EXPECT_EQ(m->reliability().stored().events.size(), c.status ? 1u : 0u);
    // The location is kept both in memory and in the settings file's store, so the two have to
    // agree after the hold.
    if (c.armed) {
      EXPECT_EQ(m->connection().locationId, "sg");
      EXPECT_EQ(m->connectionPart().lifecycle().keepConnected, "sg");
      EXPECT_EQ(m.defaults().text(settings_keys::reconnectLocation), "sg");
      EXPECT_EQ(m->connectionPart().lifecycle().tunnelIntent, TunnelIntent::held);
    }
  }
}

// With the sleep at S, the first try is due at S + 3. The wake comes at S + 2 and moves it to S +
// 5, counting the same three seconds from the wake.
TEST_F(SleepTest, WakeArmsTheTryThreeSecondsAfterTheWakeNotAfterTheSleep) {
  m_->setConnection(SessionModel::connected("sg"));
  runTask(loop_, m_->systemWillSleep());
  const double slept = loop_.now();
  ASSERT_EQ(m_->connectionPart().lifecycle().reconnectAt, Date{slept + 3});
  // Asleep for 2 s by the virtual clock; the sleep's try must not fire.
  loop_.runFor(2);
  m_->systemDidWake();
  EXPECT_TRUE(m_->watchPart().awake);
  EXPECT_EQ(m_->connectionPart().lifecycle().reconnectAt, Date{slept + 5});
  EXPECT_EQ(m_->connectionPart().lifecycle().reconnectSince, Date{slept + 2});
  EXPECT_EQ(m_->connection().message(), kAfterWake);
  // Now at S + 4.5: past the old due time but short of the new one. A last attempt in the distant
  // past means that no try has started.
  loop_.runFor(2.5);
  EXPECT_EQ(m_->connectionPart().lifecycle().lastReconnectAttempt, Date::distantPast())
      << "the try armed at sleep fired";
  // At S + 5.5 the try has run, and its recorded time is the due time, not the time the loop
  // stopped.
  loop_.runFor(1);
  EXPECT_EQ(m_->connectionPart().lifecycle().lastReconnectAttempt, Date{slept + 5});
}

// A wake arms a try only if a location is kept and the connection is not already up. A kept "sg"
// alone is not enough, as the connected case shows.
TEST_F(SleepTest, WakeLeavesAloneWhatTheUserOrTheLiveConnectionOwns) {
  struct Case {
    const char* name;
    ConnectionStatus status;
    std::optional<std::string> keep;
    bool rearmed;
  } cases[] = {
      {"nothing kept", ConnectionStatus{}, std::nullopt, false},
      {"connected", SessionModel::connected("sg"), "sg", false},
      {"disconnected with a kept location", ConnectionStatus{}, "sg", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionModel m(loop_);
    m->setConnection(c.status);
    m->connectionPart().setKeepConnected(c.keep);
    m->systemDidWake();
    EXPECT_EQ(m->connectionPart().lifecycle().reconnectAt.has_value(), c.rearmed);
    EXPECT_TRUE(m->watchPart().awake);
  }
}

// Arms a try, lets it fire at `tried`, then runs to `now`.
void tryAt(VirtualLoop& loop, AppModel& m, double tried, double now) {
  // The delay is counted from the loop's present time, so `tried` must not lie before it, nor
  // after `now`, or the check at the end fails.
  m.connectionPart().setKeepConnected("sg");
  m.connectionPart().scheduleReconnect(kLost, tried - loop.now(), std::nullopt);
  loop.runFor(now - loop.now());
  ASSERT_EQ(m.connectionPart().lifecycle().lastReconnectAttempt, Date{tried});
}

// Tries keep ten seconds between their starts. Three seconds after the last one, 10 - 3 = 7 s are
// left to wait; after twenty seconds the gap has passed and the try is due at once.
TEST_F(SleepTest, ANetworkChangeBringsAWaitingTryForwardButNotCloserThanTenSeconds) {
  struct Case {
    const char* name;
    double since;  // seconds since the last try started
    double due;    // from now
  } cases[] = {
      {"last try 20 s ago", 20, 0},
      {"last try 3 s ago", 3, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionModel m(loop_);
    parkTries(m, setup_);
    const double t0 = loop_.now();
    tryAt(loop_, *m, t0 + 1, t0 + 1 + c.since);
    const double now = loop_.now();
    // The waiting try is 45 s away, well beyond both expected times, so an earlier due time can
    // only come from the network change.
    m->connectionPart().scheduleReconnect(kLost, 45, std::nullopt);
    m->networkChanged(true);
    EXPECT_EQ(m->connectionPart().lifecycle().reconnectAt, Date{now + c.due});
    loop_.runFor(c.due + 0.5);
    EXPECT_EQ(m->connectionPart().lifecycle().lastReconnectAttempt, Date{now + c.due});
  }
}

TEST_F(SleepTest, LosingTheNetworkWaitsForOneAndRegainingItTriesAfterTheGap) {
  // Failed endpoints and the lease's network belong to the network they were seen on. They are
  // filled in by hand so that the loss below has something to clear.
  m_->connectionPart().lifecycle().endpointFailures.network = "wifi:home";
  m_->connectionPart().lifecycle().endpointFailures.failed["gw-1"] = Date{loop_.now()};
  m_->connectionPart().lifecycle().leaseNetwork = "wifi:home";
  const double t0 = loop_.now();
  tryAt(loop_, *m_, t0 + 1, t0 + 4);
  // Due at t0 + 24. The 30 s run below goes past that moment, so a try left armed would be
  // noticed.
  m_->connectionPart().scheduleReconnect(kLost, 20, std::nullopt);

  m_->networkChanged(false);
  EXPECT_FALSE(m_->connectionPart().lifecycle().online);
  EXPECT_TRUE(m_->connectionPart().lifecycle().waitingForNetwork);
  EXPECT_FALSE(m_->connectionPart().lifecycle().reconnectAt);
  EXPECT_EQ(m_->connection().message(), kNoInternet);
  EXPECT_TRUE(m_.logged("reconnecting: waiting for a network"));
  EXPECT_FALSE(m_->connectionPart().lifecycle().endpointFailures.network);
  EXPECT_TRUE(m_->connectionPart().lifecycle().endpointFailures.failed.empty());
  EXPECT_FALSE(m_->connectionPart().lifecycle().leaseNetwork);
  // A second report without a path changes nothing, and no try fires.
  m_->networkChanged(false);
  loop_.runFor(30);
  EXPECT_EQ(m_->connectionPart().lifecycle().lastReconnectAttempt, Date{t0 + 1});
  EXPECT_EQ(m_->connection().message(), kNoInternet);

  // While offline the series only waits.
  m_->connectionPart().scheduleReconnect(kLost, std::nullopt, std::nullopt);
  EXPECT_FALSE(m_->connectionPart().lifecycle().reconnectAt);

  const double back = loop_.now();
  m_->networkChanged(true);
  EXPECT_FALSE(m_->connectionPart().lifecycle().waitingForNetwork);
  // The reason given before the loss comes back, so the message about the missing network must not
  // replace it for good.
  EXPECT_EQ(m_->connection().message(), kLost);
  // The series counts as starting anew when the network returns, so the time spent offline is not
  // part of it.
  EXPECT_EQ(m_->connectionPart().lifecycle().reconnectSince, Date{back});
  // The last try was long ago: at once.
  EXPECT_EQ(m_->connectionPart().lifecycle().reconnectAt, Date{back});
  loop_.runFor(0.5);
  EXPECT_EQ(m_->connectionPart().lifecycle().lastReconnectAttempt, Date{back});
}

// The last try ran at t0 + 1 and the network returns at t0 + 4, so the next is due at t0 + 11. The
// 30 s delay set before the loss, which pointed to t0 + 32, no longer counts.
TEST_F(SleepTest, RegainingTheNetworkSoonAfterATryWaitsOutTheGap) {
  const double t0 = loop_.now();
  tryAt(loop_, *m_, t0 + 1, t0 + 2);
  m_->connectionPart().scheduleReconnect(kLost, 30, std::nullopt);
  m_->networkChanged(false);
  loop_.runFor(2);
  m_->networkChanged(true);
  EXPECT_EQ(m_->connectionPart().lifecycle().reconnectAt, Date{t0 + 11});
  // Stops at t0 + 10.5, half a second before the gap ends; the next run of one second crosses it.
  loop_.runFor(6.5);
  EXPECT_EQ(m_->connectionPart().lifecycle().lastReconnectAttempt, Date{t0 + 1});
  loop_.runFor(1);
  EXPECT_EQ(m_->connectionPart().lifecycle().lastReconnectAttempt, Date{t0 + 11});
}

TEST_F(SleepTest, TheTunnelInterfaceIsNamedOnlyWhileConnected) {
  // The tunnel has a name to give in every phase, so it is the model that withholds it outside
  // connected.
  m_.tunnel.interface = "utun7";
  for (auto phase :
       {Phase::disconnected, Phase::connecting, Phase::connected, Phase::disconnecting}) {
    ConnectionStatus c;
    c.phase = phase;
    m_->setConnection(c);
    EXPECT_EQ(m_->tunnelInterface(),
              phase == Phase::connected ? std::optional<std::string>("utun7") : std::nullopt);
  }
}

// The sleep as logind announces it: the model holds, the inhibitor goes,
// and wake arms the reconnect.
TEST(SleepOverTheBus, PrepareForSleepHoldsWithinTheDelayAndWakeSchedulesTheReconnect) {
  tivane::testing::PrivateBus bus(5);
  ASSERT_TRUE(bus.started());
  // Real time passes here, so the time checks below allow a margin instead of expecting exact
  // values.
  testing::RealLoop loop;
  // Not parked: the first try gets its answer at once and the series ends there, leaving no long
  // wait on a real loop.
  ParkedSetup setup(false);
  SessionModel m(loop);
  parkTries(m, setup);
  m->setConnection(SessionModel::connected("sg"));
  auto watch = std::make_unique<SleepWatch>(*m, bus.address());
  ASSERT_EQ(bus.logind().line(), "inhibit sleep:shutdown Tivane_VPN delay");
  ASSERT_TRUE(loop.runUntil([&] { return watch->holdsInhibitor(); }, 10));

  ASSERT_TRUE(bus.logind().say("sleep"));
  // Releasing the inhibitor lets the sleep go ahead, so the hold must be complete by then. The
  // checks that follow do not run the loop again and would expose a release that came too early.
  ASSERT_TRUE(loop.runUntil([&] { return !watch->holdsInhibitor(); }, 10));
  EXPECT_EQ(m.tunnel.calls, std::vector<std::string>{"hold"});
  EXPECT_EQ(m->connection().phase, Phase::connecting);
  EXPECT_EQ(m->connection().message(), kAfterWake);
  auto released = bus.logind().line();
  ASSERT_TRUE(released && released->rfind("released ", 0) == 0) << released.value_or("nothing");
  // "released " is nine characters long; the number after it must stay below five.
  EXPECT_LT(std::stod(released->substr(9)), 5.0);

  ASSERT_TRUE(bus.logind().say("wake"));
  ASSERT_TRUE(loop.runUntil([&] { return m->watchPart().awake; }, 10));
  const double woke = loop.now();
  ASSERT_TRUE(m->connectionPart().lifecycle().reconnectAt);
  // `woke` is read after the loop noticed the wake, so it can be slightly late; half a second
  // covers the difference.
  EXPECT_NEAR(m->connectionPart().lifecycle().reconnectAt->seconds, woke + 3, 0.5);
  // The inhibitor was given up for this sleep, so a new one has to be taken for the next.
  EXPECT_EQ(bus.logind().line(), "inhibit sleep:shutdown Tivane_VPN delay");
  ASSERT_TRUE(loop.runUntil(
      [&] { return m->connectionPart().lifecycle().lastReconnectAttempt != Date::distantPast(); },
      10));
  EXPECT_GE(loop.now() - woke, 2.5);
  // The watch refers to the model and the bus, so it goes while both still exist.
  watch.reset();
}

}  // namespace
}  // namespace tivane::kit
