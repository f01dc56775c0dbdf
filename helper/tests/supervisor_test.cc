/*
 * Drives a Supervisor through its requests on a FakeSystem and checks the reply, the resulting
 * state and the order of the acts on the machine. The first test is a table of transitions between
 * disconnected, connected and holding. The second pins the exact status JSON, and the last moves a
 * fake clock and calls checkSession to see when a session turns into a hold and when the hold
 * ends. The fixture's healthyMachine comes first in each test, and rows then change single
 * answers.
 */
#include "helper/supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <functional>

#include "helper/pf/anchor.h"
#include "testutil/session_fixture.h"

namespace tivane::helper {
namespace {
using namespace testing;

TEST(SupervisorTest, Transitions) {
  struct Row {
    const char* name;
    // Null leaves the supervisor idle.
    std::function<void(FakeSystem&, Supervisor&)> before;  // brings the supervisor into the row's state
    // Applied after the state is set up, so a failing engine, for example, affects the event and
    // not the start that led to it.
    std::function<void(FakeSystem&)> script;               // answers for the event
    Request event;
    pid_t asker;
    std::string error;                // of the event's reply
    // Asked as kApp even when another app sent the event, since a stranger would be told busy
    // instead of the real state.
    std::string state;                // status of kApp afterwards
    // A save stands before the acts it covers, so a crash between the two leaves a record from
    // which they can be undone. A hold, for instance, saves, adds its allow route and saves again.
    std::vector<std::string> journal;  // acts of the event, in order
  };
  // The lease runs 60 s from the fake wall clock.
  auto connected = [](FakeSystem& f, Supervisor& s) { s.handle(start(kApp, f.now + 60), kApp); };
  // Reaches the hold as a restarted helper would, by recovering a record. The empty interface name
  // in its pf reference means that no tunnel is left, so a later start has to create one.
  auto heldWithoutTunnel = [](FakeSystem& f, Supervisor& s) {
    Record r;
    r.pf = PFRecord{"5550123", "boot-1", "", {"203.0.113.7"}, 270};
    r.owner = kApp;
    r.ownerStart = 11;
    r.holding = true;
    // One second old, far from the 35 minutes after which recovery would release the hold.
    r.holdSince = f.uptime - kSecond;
    f.record = r;
    s.recover(false);
  };
  auto nothing = [](FakeSystem&) {};
  // 60 s after the fake clock's 1'700'000'000. The row with 1'700'000'131 is one second past the
  // longest lease accepted.
  const std::int64_t lease = 1'700'000'060;
  Request smartStart = start(kApp, lease);
  smartStart.params += "MODE=smart\n";
  // Where a failed engine leads depends on the state before: from idle everything is torn down,
  // but from connected or held the traffic stays held. Starts refused for another VPN, a bad index
  // or a bad expiry have empty journals, because those checks come before the first change to the
  // machine.
  Row rows[] = {
      {"idle, start: connected", nullptr, nothing, start(kApp, lease), kApp, "", "connected",
       kConnect},
      {"idle, start, the engine fails: torn down",
       nullptr,
       [](FakeSystem& f) { f.engineError = "ENGINE_FAILED"; },
       start(kApp, lease),
       kApp,
       "ENGINE_FAILED",
       "disconnected",
       {"createTun utun7", kIfconfig4, kIfconfig6, kRules, "save", kEnable, "save", "save", kLoad,
        kEngine, kFlush, kRelease, "save", "close utun7", "flushDNS", "remove record"}},
      {"idle, start without the engine account: routes only, no engine as root",
       nullptr,
       [](FakeSystem& f) {
         // Neither pf nor the engine appears in this journal: the tunnel is created, configured
         // and closed again.
         f.account = Error{"", "no engine user"};
       },
       start(kApp, lease),
       kApp,
       "ENGINE_FAILED",
       "disconnected",
       {"createTun utun7", kIfconfig4, kIfconfig6, "close utun7", "flushDNS", "remove record"}},
      {"idle, default route through another tunnel: nothing touched",
       nullptr,
       [](FakeSystem& f) { f.uplinkAnswer = Error{"OTHER_VPN"}; },
       start(kApp, lease),
       kApp,
       "OTHER_VPN",
       "disconnected",
       {}},
      {"idle, another VPN's split routes",
       nullptr,
       [](FakeSystem& f) { f.routeInterfaces = {"ipsec0"}; },
       start(kApp, lease),
       kApp,
       "OTHER_VPN",
       "disconnected",
       {}},
      {"idle, smart mode without an index",
       nullptr,
       [](FakeSystem& f) { f.index.reset(); },
       smartStart,
       kApp,
       "NETWORK_SETUP_FAILED",
       "disconnected",
       {}},
      {"idle, smart mode with an index beyond what the engine reads",
       nullptr,
       [](FakeSystem& f) { f.index = kMaxIfIndex + 1; },
       smartStart,
       kApp,
       "NETWORK_SETUP_FAILED",
       "disconnected",
       {}},
      {"idle, lease 131 s ahead",
       nullptr,
       nothing,
       start(kApp, 1'700'000'131),
       kApp,
       "INVALID_EXPIRY",
       "disconnected",
       {}},
      {"connected, hold: allow routes journaled first",
       connected,
       nothing,
       plain("hold"),
       kApp,
       "",
       "holding",
       {"save", kAllowAdd, "save", "save"}},
      {"connected, hold, the allowed address routed through the tunnel: host route added",
       connected,
       [](FakeSystem& f) { f.addressInterfaces["8.8.8.8"] = "utun7"; },
       plain("hold"),
       kApp,
       "",
       "holding",
       {"save", kAllowAdd, "save", "save"}},
      {"connected, hold, the allowed address on a link of its own: its path kept",
       connected,
       [](FakeSystem& f) { f.addressInterfaces["8.8.8.8"] = "enp0s8"; },
       plain("hold"),
       kApp,
       "",
       "holding",
       {"save"}},
      {"connected, renew",
       connected,
       nothing,
       plain("renew", lease + 30),
       kApp,
       "",
       "connected",
       {}},
      {"connected, start from another app while the owner runs",
       connected,
       nothing,
       start(kOther, lease),
       kOther,
       "BUSY",
       "connected",
       {}},
      {"connected, stop from another app while the owner runs",
       connected,
       nothing,
       plain("stop"),
       kOther,
       "NOT_OWNER",
       "connected",
       {}},
      {"connected, start again: moved, engine restarted",
       connected,
       nothing,
       start(kApp, lease),
       kApp,
       "",
       "connected",
       {"save", kLoad, "end engine 900", kEngine, "save", "stop engine 900"}},
      {"connected, move whose engine fails: held with tunnel",
       connected,
       [](FakeSystem& f) { f.engineError = "ENGINE_FAILED"; },
       start(kApp, lease),
       kApp,
       "ENGINE_FAILED",
       "holding",
       {"save", kLoad, "end engine 900", kEngine, "save", kAllowAdd, "save", "save",
        "stop engine 900"}},
      {"connected, stop by the owner: everything undone", connected, nothing, plain("stop"), kApp,
       "", "disconnected",
       concat({kFlush, kRelease, "save", kUnpublish},
              {"close utun7", "end engine 900", kServerDel, "flushDNS", "remove record",
               "stop engine 900"})},
      {"held, renew: refused",
       [&](FakeSystem& f, Supervisor& s) {
         connected(f, s);
         // The hold keeps the tunnel but drops the connection, so there is no lease left to renew.
         s.handle(plain("hold"), kApp);
       },
       nothing,
       plain("renew", lease),
       kApp,
       "NOT_CONNECTED",
       "holding",
       {}},
      {"held with tunnel, stop by another app after the owner quit",
       [&](FakeSystem& f, Supervisor& s) {
         connected(f, s);
         s.handle(plain("hold"), kApp);
         // With the owner's process gone, another app may stop the session; while it runs the same
         // request gets NOT_OWNER. The journal also deletes the allow route, which the hold had
         // added and a plain connection does not have.
         f.processes.erase(kApp);
       },
       nothing, plain("stop"), kOther, "", "disconnected",
       concat({kFlush, kRelease, "save", kUnpublish},
              {"close utun7", "end engine 900", kServerDel, kAllowDel, "flushDNS", "remove record",
               "stop engine 900"})},
      {"held without tunnel, start: connected again",
       heldWithoutTunnel,
       nothing,
       start(kApp, lease),
       kApp,
       "",
       "connected",
       {"createTun utun7", kIfconfig4, kIfconfig6, "save", kLoad, kEngine, "save", kServerAdd,
        "save", kPublish, "flushDNS", "save"}},
      {"held without tunnel, start whose engine fails: still held",
       heldWithoutTunnel,
       [](FakeSystem& f) { f.engineError = "ENGINE_FAILED"; },
       start(kApp, lease),
       kApp,
       "ENGINE_FAILED",
       "holding",
       {"createTun utun7", kIfconfig4, kIfconfig6, "save", kLoad, kEngine, "close utun7",
        "flushDNS", "save", kLoad, "save"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSystem f;
    healthyMachine(f);
    Supervisor sup(f, nullptr);
    if (row.before) row.before(f, sup);
    // Drops what the setup did, so the row lists the acts of its event alone.
    f.journal.clear();
    f.saved.clear();
    row.script(f);
    Reply reply = sup.handle(row.event, row.asker);
    EXPECT_EQ(reply.error, row.error);
    EXPECT_EQ(reply.ok, row.error.empty());
    EXPECT_EQ(acts(f.journal), row.journal);
    expectJournaledBeforeActs(f);
    // Comes after the journal checks, so nothing this request does can enter the comparison.
    EXPECT_EQ(sup.handle(plain("status"), kApp).state, row.state);
    // A record left behind would make the next start of the helper recover a session that has
    // already ended.
    if (row.state == "disconnected") {
      EXPECT_FALSE(f.record.has_value());
    }
  }
}

TEST(SupervisorTest, StatusReplies) {
  FakeSystem f;
  healthyMachine(f);
  Supervisor sup(f, nullptr);
  // The scope carries the identity of the router the double reports.
  const std::string id = computeNetID(*f.salt, "ethernet", {0, 0x11, 0x22, 0x33, 0x44, 0x55});
  EXPECT_EQ(sup.handle(plain("status"), kApp).line(), "{\"version\":3,\"ok\":true,\"state\":\"disconnected\"}\n");
  ASSERT_EQ(sup.handle(start(kApp, f.now + 60), kApp).error, "");
  // Health and expiry belong to a connected session; the holding reply below lacks both but keeps
  // the interface and the network scope.
  EXPECT_EQ(sup.handle(plain("status"), kApp).line(),
            "{\"health\":\"ok\",\"healthAt\":42,\"networkScope\":\"en0/192.168.1.1/" + id + "\",\"version\":3,\"ok\":true,"
            "\"state\":\"connected\",\"interface\":\"utun7\",\"expiresAt\":1700000060,\"dnsProtected\":true}\n");
  // Another app learns that the helper is in use, but not the interface, the network or the
  // expiry.
  EXPECT_EQ(sup.handle(plain("status"), kOther).line(), "{\"version\":3,\"ok\":true,\"state\":\"busy\"}\n");
  sup.handle(plain("hold"), kApp);
  EXPECT_EQ(sup.handle(plain("status"), kApp).line(),
            "{\"networkScope\":\"en0/192.168.1.1/" + id + "\",\"version\":3,\"ok\":true,\"state\":\"holding\","
            "\"interface\":\"utun7\",\"dnsProtected\":true}\n");
  EXPECT_EQ(sup.handle(plain("renew", f.now + 60), kApp).line(),
            "{\"version\":3,\"ok\":false,\"error\":\"NOT_CONNECTED\"}\n");
}

}  // namespace
}  // namespace tivane::helper

namespace tivane::helper {
namespace {

// Plays steps of time against one session per row and compares the state and the last log line
// after each. The log text matters because it gives the reason for the hold, and later for its
// end.
TEST(SupervisorTest, LifetimeOnTheFakeClock) {
  struct Step {
    // Added to the time of the steps before. Both clocks move together, since the lease end is a
    // wall-clock time while a hold is measured in uptime.
    std::int64_t advanceSeconds;  // of uptime and wall clock
    bool ownerRuns;
    bool engineExited;
    bool alive;  // checkSession's answer
    std::string state;
    std::string log;  // the last log line afterwards
  };
  // The rows stop one second short of a limit and then reach it. The owner is missed at 1 s, still
  // held at 180 s and torn down at 181 s, 180 s after it was missed. The lease ends at 60 s, and
  // 2099 + 1 = 2100 s later the 35 minutes are over.
  struct Row {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"owner quits: held, then torn down after 180 s",
       {{1, false, false, true, "holding", "holding traffic (pf): the app that connected has quit"},
        {179, false, false, true, "holding", "holding traffic (pf): the app that connected has quit"},
        {1, false, false, false, "disconnected", "disconnected: the app that connected has quit"}}},
      {"lease runs out: held, torn down after 35 minutes",
       {{60, true, false, true, "holding", "holding traffic (pf): the lease expired"},
        {2099, true, false, true, "holding", "holding traffic (pf): the lease expired"},
        {1, true, false, false, "disconnected", "disconnected: traffic was held for 35 minutes"}}},
      {"engine exits: held",
       {{1, true, true, true, "holding", "holding traffic (pf): the engine stopped"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSystem f;
    healthyMachine(f);
    Supervisor sup(f, nullptr);
    // In the first row this lease also runs out during the hold, yet the logged reason stays the
    // owner's departure.
    ASSERT_EQ(sup.handle(start(kApp, f.now + 60), kApp).error, "");
    for (const auto& st : row.steps) {
      f.uptime += st.advanceSeconds * kSecond;
      f.now += st.advanceSeconds;
      if (!st.ownerRuns) f.processes.erase(kApp);
      // After a teardown there is no session, and a session may have no engine, so both are tested
      // before the cast.
      if (st.engineExited && sup.sessionForTest() && sup.sessionForTest()->engine)
        static_cast<testing::FakeEngine*>(sup.sessionForTest()->engine.get())->gone = true;
      // The state changes inside this call and not when the clock moves, so it has to come before
      // the status request. It returns false once the session has been torn down.
      EXPECT_EQ(sup.checkSession(), st.alive);
      // The owner's status; a gone owner's pid is asked all the same.
      EXPECT_EQ(sup.handle(plain("status"), kApp).state, st.state);
      ASSERT_FALSE(f.logs.empty());
      EXPECT_EQ(f.logs.back(), st.log);
    }
    // A session that ends by timeout must clear its record just as one ended by a stop does.
    if (row.steps.back().state == "disconnected") {
      EXPECT_FALSE(f.record.has_value());
    }
  }
}

}  // namespace
}  // namespace tivane::helper
