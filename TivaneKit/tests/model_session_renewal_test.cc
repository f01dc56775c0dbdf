// Lease renewal and server moves: against tools/service-standin with
// 20-second leases, and on the virtual loop for the notes and the latency
// rounds across a move.

#include <cstdlib>

#include <gtest/gtest.h>

#include "TivaneKit/l10n.h"
#include "testutil/fake_helper.h"
#include "testutil/session_model.h"
#include "testutil/standin.h"

namespace tivane::kit {
namespace {

using async::VirtualLoop;
using testing::SessionModel;
using Phase = ConnectionStatus::Phase;

// The tests below compare the full text of the message, so a change in the model's wording has to
// be made here too.
constexpr const char* kMoved =
    "Moved to another server in this location because the previous one became unavailable. Your IP "
    "address changed.";
// The note expected on a connected tunnel whose health is reported as checking.
constexpr const char* kChecking =
    "Checking the connection. If it does not work, Tivane VPN reconnects by itself.";

// Spawns the task and drives the virtual loop until it is done. The final get() rethrows what the
// task threw, which is why callers can wrap the whole call in EXPECT_THROW or a try block. The
// check is an EXPECT because gtest's ASSERT macros need a function that returns void.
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

// One status as a user would see it. The defaulted equality serves both to drop repeats while
// recording and to compare whole sequences.
struct Shown {
  Phase phase;
  std::optional<std::string> message;
  friend bool operator==(const Shown&, const Shown&) = default;
};
// Lets gtest print readable entries when a recorded sequence differs; without it a failure would
// show raw bytes.
std::ostream& operator<<(std::ostream& o, const Shown& s) {
  return o << static_cast<int>(s.phase) << " " << s.message.value_or("(none)");
}

class RenewalStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ =
        std::make_unique<testing::StandIn>(testing::StandIn::Options{"session-token", 0, 20});
    // A fatal failure here leaves SetUp before the model exists and skips the test body. TearDown
    // still runs, and resetting the empty pointer does nothing.
    ASSERT_TRUE(standin_->running());
    m_ = std::make_unique<SessionModel>(loop_, standin_->url("/v1"), standin_->caFile());
  }
  void TearDown() override {
    m_.reset();
    standin_.reset();
  }
  void gateway(const std::string& id, const std::string& address, const std::string& exitIp) {
    std::string cmd = "curl -sf --cacert '" + standin_->caFile() +
                      "' -H 'Content-Type: application/json' -d '{\"gatewayId\":\"" + id +
                      "\",\"address\":\"" + address + "\",\"port\":443,\"exitIp\":\"" + exitIp +
                      "\"}' '" + standin_->url("/stand-in/gateway") + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::vector<Shown> shown_;
  VirtualLoop loop_{1000};
  std::unique_ptr<testing::StandIn> standin_;
  std::unique_ptr<SessionModel> m_;
};

// Takes a real first lease, then follows four renewals: one on the same gateway, one that moves to
// gw-2, and two that stay there. The lengths of the loop runs matter: 11 s reaches just past the
// first renewal, about 10 s in, and each further 10 s then holds one more, giving 1, 2, 3 and 4.
TEST_F(RenewalStandInTest, TwentySecondLeasesRenewAndAMoveAtARenewalFollowsTheNewGateway) {
  // The first star opens the unique_ptr, the second asks the SessionModel for its AppModel.
  AppModel& m = **m_;
  runTask(loop_, m.accountPart().signIn("ana@example.com", "correct horse battery"));
  ASSERT_EQ(m.phase(), AppPhase::signedIn);
  m.setAccount(SessionModel::account({SessionModel::location("sg")}));
  auto [deviceId, identity] = runTask(loop_, m.accountPart().enrolledDevice(*m.vault().session()));
  const std::string token = m.vault().session()->token;
  gateway("gw-1", "127.0.0.1", "198.51.100.1");
  const LeaseTarget target = LeaseTarget::location("sg");
  // The request lambda below captures these copies by value, so it does not lean on the structured
  // bindings.
  const std::string id = deviceId;
  const DeviceIdentity key = identity;
  LeaseResponse first =
      runTask(loop_, m.api().call<LeaseResponse>([token, id, target, key](ApiRoutes& r) {
        return r.signedLease(token, id, target, key, {});
      }));
  ASSERT_EQ(first.lease.gatewayId, "gw-1");
  // Of the 20 s about 19 are expected to remain, and 17.5 to 20.5 passes.
  EXPECT_NEAR(first.lease.expiresAt.seconds - loop_.now(), 19, 1.5);

  m.setConnection(SessionModel::connected("sg", "gw-1"));
  // The renewer is tied to the current generation; results for another generation are ignored, as
  // the later tests show.
  m.connectionPart().startRenewing(first.lease, token, deviceId, target, identity,
                                   m.connectionPart().lifecycle().generation);
  // Records a status when it differs from the last one recorded, so publishing an unchanged phase
  // and message adds no entry.
  m.changed = [&] {
    Shown s{m.connection().phase, m.connection().message()};
    if (shown_.empty() || !(shown_.back() == s)) shown_.push_back(s);
  };

  // The same gateway: only the expiry, the exit address and the notes move.
  loop_.runFor(11);
  ASSERT_TRUE(m.connectionPart().lifecycle().renewer)
      << m.connection().message().value_or("no message");
  ASSERT_EQ(m.connectionPart().lifecycle().renewer->renewals(), 1);
  // Had the expiry not moved with the renewal, about 8 s would be left here: 19 less the 11 just
  // run.
  EXPECT_NEAR(m.connection().expiresAt->seconds - loop_.now(), 19, 1.5);
  EXPECT_EQ(m.exitIp("sg"), "198.51.100.1");
  EXPECT_EQ(m.connection().serverId, "gw-1");
  // Renewing on the same gateway must not touch the running tunnel.
  EXPECT_TRUE(m_->tunnel.switchedTexts.empty());

  // The service hands the next lease out on another gateway.
  gateway("gw-2", "127.0.0.2", "198.51.100.2");
  // Drops what was recorded so far, so the sequence below holds the steps of the move alone.
  shown_.clear();
  loop_.runFor(10);
  ASSERT_TRUE(m.connectionPart().lifecycle().renewer)
      << m.connection().message().value_or("no message");
  ASSERT_EQ(m.connectionPart().lifecycle().renewer->renewals(), 2);
  ASSERT_EQ(m_->tunnel.switchedTexts.size(), 1u);
  EXPECT_NE(m_->tunnel.switchedTexts[0].find("127.0.0.2"), std::string::npos);
  // Each field of the move is published as it is set.
  EXPECT_EQ(shown_, (std::vector<Shown>{{Phase::connecting, std::nullopt},
                                        {Phase::connecting, "Checking the connection to Place sg…"},
                                        {Phase::connected, "Checking the connection to Place sg…"},
                                        {Phase::connected, kMoved}}));
  EXPECT_EQ(m.connection().serverId, "gw-2");
  // The endpoint has to follow the move, since the gateway's latency is measured against it.
  EXPECT_EQ(m.connectionPart().lifecycle().serverEndpoint,
            (std::pair<std::string, int>{"127.0.0.2", 443}));
  // The old gateway's figure must not be shown for the new one.
  EXPECT_FALSE(m.serverLatency);
  EXPECT_EQ(m.exitIp("sg"), "198.51.100.2");

  // The move's note outlasts the renewal that moved (its first success
  // after the move) and goes with the next one.
  loop_.runFor(10);
  EXPECT_EQ(m.connectionPart().lifecycle().renewer->renewals(), 3);
  EXPECT_EQ(m.connection().message(), std::nullopt);
  loop_.runFor(10);
  EXPECT_EQ(m.connectionPart().lifecycle().renewer->renewals(), 4);
  // Renewals 3 and 4 name gw-2 again, so the switch at renewal 2 stays the single one.
  EXPECT_EQ(m_->tunnel.switchedTexts.size(), 1u);
  EXPECT_EQ(m.connectionPart().lifecycle().renewer->failedRenewals(), 0);
  // Removed before disconnecting, so the recorder sees none of those changes and does not outlive
  // the test body whose locals it refers to.
  m.changed = nullptr;
  runTask(loop_, m.connectionPart().disconnect(std::nullopt));
  EXPECT_FALSE(m.connectionPart().lifecycle().renewer);
}

// Runs wholly on the virtual loop, with hand-made leases. The members are public because the case
// tables reach them through a RenewalTest reference, which C++ does not allow for protected
// members from a derived test class.
class RenewalTest : public ::testing::Test {
 public:
  VirtualLoop loop_{1000};
  SessionModel m_{loop_};

  // Builds the answer to a renewal that names the given gateway. Its expiry, 60 s ahead, is one
  // followServer accepts; tests spoil a single field to get a refusal.
  LeaseResponse movedTo(const std::string& gateway, const std::string& address) {
    LeaseResponse r;
    r.lease.gatewayId = gateway;
    r.lease.expiresAt = Date{loop_.now() + 60};
    r.vless = testing::sampleSettings();
    r.vless->address = address;
    return r;
  }
};

// The first measurement starts at once and takes 3 s, and the move comes after 1 s, so the round
// is caught half done. No account is set, so the gateway is the one host to measure.
TEST_F(RenewalTest, AMoveDuringAGatewayMeasurementStartsTheRoundsAgainForTheNewGateway) {
  std::vector<std::string> measured;
  m_->measureLatency = [&](std::string host, int64_t) -> async::Task<Latency> {
    measured.push_back(host);
    co_await async::sleep(3);
    co_return Latency::ms(40);
  };
  m_->setConnection(SessionModel::connected("sg", "gw-1"));
  m_->connectionPart().setConnectedTunnel(testing::sampleSettings(),
                                          std::make_pair(std::string("203.0.113.1"), 443));
  m_->watchPart().latencyViewAppeared();
  loop_.runFor(1);
  ASSERT_EQ(measured, std::vector<std::string>{"203.0.113.1"});
  // The move lands while that measurement is out.
  runTask(loop_, m_->connectionPart().followServer(movedTo("gw-2", "203.0.113.2"),
                                                   m_->connectionPart().lifecycle().generation));
  EXPECT_EQ(m_->connection().serverId, "gw-2");
  loop_.runFor(12);
  EXPECT_TRUE(m_->watchPart().latencyRunning());
  ASSERT_GE(measured.size(), 2u);
  // The second entry being the new address shows that the old gateway was not measured again after
  // the move.
  EXPECT_EQ(measured[1], "203.0.113.2");
  EXPECT_EQ(m_->serverLatency, Latency::ms(40));
  // The single view leaving must also stop rounds that the move restarted.
  m_->watchPart().latencyViewDisappeared();
  EXPECT_FALSE(m_->watchPart().latencyRunning());
}

// Two kinds of refusal: a stale run or an unchanged gateway returns quietly, while an unusable
// lease throws a local failure. Either way the tunnel and the status must be left as they were.
TEST_F(RenewalTest, AMoveIsSkippedForAStaleRunTheSameGatewayOrAnUnusableOne) {
  struct Case {
    const char* name;
    std::function<LeaseResponse(RenewalTest&)> response;
    int runOffset;
    std::optional<LocalFailure> failure;
  } cases[] = {
      {"same gateway", [](RenewalTest& t) { return t.movedTo("gw-1", "203.0.113.2"); }, 0,
       std::nullopt},
      {"an older run", [](RenewalTest& t) { return t.movedTo("gw-2", "203.0.113.2"); }, -1,
       std::nullopt},
      {"a gateway without an address", [](RenewalTest& t) { return t.movedTo("gw-2", ""); }, 0,
       LocalFailure::ipv4Required},
      {"an expiry beyond the ceiling",
       [](RenewalTest& t) {
         auto r = t.movedTo("gw-2", "203.0.113.2");
         // Replaces the 60 s from movedTo with 131 s, which is past the longest expiry accepted;
         // the address stays valid so that nothing else can cause the refusal.
         r.lease.expiresAt = Date{t.loop_.now() + 131};
         return r;
       },
       0, LocalFailure::invalidLease},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model for each case, so a move wrongly followed in one cannot colour the next.
    SessionModel m(loop_);
    m->setConnection(SessionModel::connected("sg", "gw-1"));
    const auto before = m->connection();
    std::optional<LocalFailure> failure;
    try {
      // The cast turns -1 into the largest uint64_t, and unsigned addition wraps, so generation 5
      // would become 4. Even generation 0 gives a different value.
      runTask(loop_, m->connectionPart().followServer(c.response(*this),
                                                      m->connectionPart().lifecycle().generation +
                                                          static_cast<uint64_t>(c.runOffset)));
    } catch (const TivaneError& e) {
      failure = e.localFailure();
    }
    EXPECT_EQ(failure, c.failure);
    EXPECT_TRUE(m.tunnel.switchedTexts.empty());
    // Compares the whole status, so even a brief change to connecting that was not undone would
    // fail.
    EXPECT_EQ(m->connection(), before);
    EXPECT_FALSE(m->connectionPart().lifecycle().moved);
  }
}

// After the switch the new gateway is verified. TUNNEL_UNREACHABLE reports that gateway through
// rejectEndpoint before the error reaches the caller; a time-out reaches the caller without a
// report.
TEST_F(RenewalTest, AGatewayThatFailsVerificationAfterAMoveIsExcludedOnThisNetwork) {
  std::vector<std::optional<std::string>> rejected;
  m_->hooks.rejectEndpoint = [&](std::optional<std::string> id) -> async::Task<bool> {
    rejected.push_back(id);
    co_return true;
  };
  m_->setConnection(SessionModel::connected("sg", "gw-1"));
  m_.tunnel.verifyFails = TivaneError::api(502, "TUNNEL_UNREACHABLE", "");
  EXPECT_THROW(runTask(loop_, m_->connectionPart().followServer(
                                  movedTo("gw-2", "203.0.113.2"),
                                  m_->connectionPart().lifecycle().generation)),
               TivaneError);
  EXPECT_EQ(rejected, std::vector<std::optional<std::string>>{"gw-2"});
  // Any other verification failure rejects nothing.
  m_.tunnel.verifyFails = TivaneError::timeout();
  // The failed move left the phase at connecting, so the second attempt needs a connected status
  // to start from.
  m_->setConnection(SessionModel::connected("sg", "gw-1"));
  EXPECT_THROW(runTask(loop_, m_->connectionPart().followServer(
                                  movedTo("gw-3", "203.0.113.3"),
                                  m_->connectionPart().lifecycle().generation)),
               TivaneError);
  EXPECT_EQ(rejected.size(), 1u);
  // Still connecting until the loss handling takes the error.
  EXPECT_EQ(m_->connection().phase, Phase::connecting);
  // The new gateway's id is not taken over until it has been verified, so gw-1 still stands.
  EXPECT_EQ(m_->connection().serverId, "gw-1");
}

// The lease lasts 30 s with a renewal due after 10. At 12 s one attempt has failed and the lease
// still holds; at 42 s it has run out. A replaced run goes through the same failures but must
// neither show the note nor report a loss.
TEST_F(RenewalTest, AnUnreachableServiceShowsItsNoteForTheLiveRunUntilTheLeaseRunsOut) {
  constexpr const char* kAccountService =
      "Can't reach the Tivane account service. Your connection keeps working for now, and Tivane "
      "VPN keeps trying.";
  struct Case {
    const char* name;
    bool staleRun;
  } cases[] = {{"the live run", false}, {"a run that was replaced", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing listens at the fixture's service address: every renewal
    // fails with a network error.
    SessionModel m(loop_);
    std::vector<TivaneError> lost;
    m->hooks.connectionLost = [&](TivaneError e) -> async::Task<void> {
      lost.push_back(e);
      co_return;
    };
    m->setConnection(SessionModel::connected("sg", "gw-1"));
    Lease first;
    first.expiresAt = Date{loop_.now() + 30};
    first.renewAfterSeconds = 10;
    m->connectionPart().startRenewing(first, "session-token", "device-1",
                                      LeaseTarget::location("sg"), DeviceIdentity(),
                                      m->connectionPart().lifecycle().generation);
    // Raised after the renewer started, so the renewer now belongs to an older run.
    if (c.staleRun)
      m->connectionPart().lifecycle().generation = m->connectionPart().lifecycle().generation + 1;
    loop_.runFor(12);
    EXPECT_EQ(m->connection().phase, Phase::connected);
    EXPECT_EQ(m->connection().message(),
              c.staleRun ? std::nullopt : std::optional<std::string>(kAccountService));
    EXPECT_TRUE(lost.empty()) << "retried while the lease lasts";
    loop_.runFor(30);
    if (c.staleRun) {
      EXPECT_TRUE(lost.empty());
    } else {
      // One loss is reported, and it names the expired lease rather than the network errors that
      // led to it.
      EXPECT_EQ(lost, std::vector<TivaneError>{TivaneError::local(LocalFailure::leaseExpired)});
    }
    // Counted in both cases: a replaced run's renewer keeps trying, and only its effects on the
    // model are dropped.
    EXPECT_GE(m->connectionPart().lifecycle().renewer->failedRenewals(), 2);
  }
}

TEST_F(RenewalTest, TheConnectedNoteShowsTheHighestNoteAndHealthReportsMoveTheCheckingOne) {
  struct Case {
    const char* name;
    std::function<void(AppModel&)> act;
    std::optional<std::string> message;
    // Stands for two expectations at once: true means the error mark is gone and delivery is not
    // degraded, false means the reverse of both.
    bool errorCleared = true;
  } cases[] = {
      {"checking",
       [](AppModel& m) { m.connectionPart().tunnelHealthChanged(TunnelHealth::checking); },
       kChecking},
      {"checking then ok",
       [](AppModel& m) {
         m.connectionPart().tunnelHealthChanged(TunnelHealth::checking);
         m.connectionPart().tunnelHealthChanged(TunnelHealth::ok);
       },
       std::nullopt},
      {"a renewal for an older run changes nothing",
       [](AppModel& m) {
         m.connectionPart().tunnelHealthChanged(TunnelHealth::checking);
         m.connectionPart().leaseRenewed(Date{2000}, m.connectionPart().lifecycle().generation - 1);
       },
       kChecking},
      {"degraded only marks delivery",
       [](AppModel& m) { m.connectionPart().tunnelHealthChanged(TunnelHealth::degraded); },
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionModel m(loop_);
    auto status = SessionModel::connected("sg");
    // Starts as an error so that clearing the mark can be seen.
    status.isError = true;
    m->setConnection(status);
    c.act(*m);
    EXPECT_EQ(m->connection().message(), c.message);
    EXPECT_EQ(m->connection().isError, !c.errorCleared);
    EXPECT_EQ(m->connectionPart().lifecycle().deliveryDegraded, !c.errorCleared);
  }
  // A note never shows while not connected.
  SessionModel m(loop_);
  ConnectionStatus connecting;
  connecting.phase = Phase::connecting;
  m->setConnection(connecting);
  m->connectionPart().tunnelHealthChanged(TunnelHealth::checking);
  EXPECT_EQ(m->connection().message(), std::nullopt);
}

}  // namespace
}  // namespace tivane::kit
