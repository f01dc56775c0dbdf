/*
 * Drives a Supervisor against a fake machine and checks the acts it journals, the lines it logs
 * and the state it reports. The table test connects, clears what connecting left behind, and then
 * lets each row change clocks, processes or answers and call watch with a tick number. The
 * remaining tests cover the pace of network rechecks, the network request without a session, and
 * suspension with and without pf. The tests move uptime and wall time by hand, so a limit can be
 * probed just before and exactly at its edge.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "helper/netid/netid.h"
#include "testutil/session_fixture.h"

namespace tivane::helper {
namespace {
using namespace testing;

// Matches a whole line, not a part of it, so any change in the wording of a log breaks the rows
// that expect it.
bool hasLog(const FakeSystem& f, const std::string& line) {
  return std::find(f.logs.begin(), f.logs.end(), line) != f.logs.end();
}

// Needs a live session, since sessionForTest() is dereferenced unchecked. The pointer stays owned
// by the session, so fetch it again after anything that may replace the engine.
FakeEngine* engineOf(Supervisor& s) { return dynamic_cast<FakeEngine*>(s.sessionForTest()->engine.get()); }

// The mode is appended as a line of its own, so the params made by start must be empty or already
// end in a newline.
Request smartStart(std::int64_t at) {
  auto r = start(kApp, at);
  r.params += "MODE=smart\n";
  return r;
}

TEST(WatchTest, Ticks) {
  struct Row {
    const char* name;
    bool smart;
    // Changes the machine and runs ticks; the supervisor was connected at tick 0.
    std::function<void(FakeSystem&, Supervisor&)> ticks;
    std::vector<std::string> logs;     // each of them written
    std::vector<std::string> journal;  // acts of the ticks, in order (split routes left out)
    std::string state;                 // status of the owner afterwards
  };
  // Uptime advances in multiples of kSecond, while now advances in plain seconds, so only uptime
  // takes this factor.
  const std::int64_t s = kSecond;
  const std::string kNewServerAdd = "run /sbin/route -n add -host 203.0.113.7 10.0.0.1";
  Row rows[] = {
      {"the owner quits: held at once, torn down 180 s later",
       false,
       [&](FakeSystem& f, Supervisor& sup) {
         // The hold begins at tick 1. At 179 s the session must still be active, and one second
         // more reaches 180 s and ends it. Tick 3, where the last row sees pf checked, is passed
         // over, so the expected journal holds no pfctl queries.
         f.processes.erase(kApp);
         sup.watch(1);
         f.uptime += 179 * s;
         sup.watch(2);
         EXPECT_TRUE(sup.active());
         f.uptime += s;
         sup.watch(4);
       },
       {"holding traffic (pf): the app that connected has quit",
        "disconnected: the app that connected has quit"},
       {"save", kAllowAdd, "save", "save", "save", kFlush, kRelease, "save", kUnpublish,
        "close utun7", "end engine 900", kServerDel, kAllowDel, "flushDNS", "remove record",
        "stop engine 900"},
       "disconnected"},
      {"the lease passes: held",
       false,
       [&](FakeSystem& f, Supervisor& sup) {
         // The session was started with a lease ending at now + 60, so this lands exactly on the
         // end: equality already counts as expired. Uptime stands still, which shows that the
         // lease follows the wall clock.
         f.now += 60;
         sup.watch(1);
       },
       {"holding traffic (pf): the lease expired"},
       {"save", kAllowAdd, "save", "save"},
       "holding"},
      {"the engine dies: held",
       false,
       [&](FakeSystem&, Supervisor& sup) {
         engineOf(sup)->gone = true;
         sup.watch(1);
       },
       {"holding traffic (pf): the engine stopped"},
       {"save", "save", kAllowAdd, "save", "save"},
       "holding"},
      {"the engine dies while held: only logged",
       false,
       [&](FakeSystem& f, Supervisor& sup) {
         // The hold is requested first and its acts are cleared, so the journal shows only what
         // the tick adds: one save, and no second hold.
         sup.handle(plain("hold"), kApp);
         f.journal.clear();
         engineOf(sup)->gone = true;
         sup.watch(1);
       },
       {"the engine stopped while traffic is held"},
       {"save"},
       "holding"},
      {"held for 35 minutes of uptime: torn down",
       false,
       [&](FakeSystem& f, Supervisor& sup) {
         sup.handle(plain("hold"), kApp);
         f.journal.clear();
         // 35 minutes are 2100 s: at 2099 s the session is still active, and the next second tears
         // it down. Wall time moves only 30 s, which keeps the 60 s lease from running out.
         f.uptime += 2099 * s;
         f.now += 30;  // the wall clock is not the hold's clock
         sup.watch(1);
         EXPECT_TRUE(sup.active());
         f.journal.clear();
         f.uptime += s;
         sup.watch(2);
       },
       {"disconnected: traffic was held for 35 minutes"},
       {kFlush, kRelease, "save", kUnpublish, "close utun7", "end engine 900", kServerDel,
        kAllowDel, "flushDNS", "remove record", "stop engine 900"},
       "disconnected"},
      {"a route event within 3 s of the last check waits; then the uplink moves and smart mode "
       "follows",
       true,
       [&](FakeSystem& f, Supervisor& sup) {
         // At 2 s the raised event causes no query. At 3 s there is exactly one, hinted with en0,
         // the interface used before the move. The expected acts then swap the server route to the
         // new gateway and start another engine, with the stop of engine 900 coming last.
         f.physicalAnswer = Uplink{"10.0.0.1", "en1"};
         f.index = 5;
         f.uptime += 2 * s;
         f.events.raise();
         sup.watch(1);
         EXPECT_TRUE(f.physicalHints.empty());
         f.uptime += s;
         sup.watch(2);
         EXPECT_EQ(f.physicalHints, std::vector<std::string>{"en0"});
       },
       {"Smart Route follows the network to en1"},
       {kServerDel, "save", "save", kNewServerAdd, "save", "end engine 900",
        "startEngine uid 270 203.0.113.7", "save", "control network", "stop engine 900"},
       "connected"},
      {"another router behind the same address: network to the engine",
       false,
       [&](FakeSystem& f, Supervisor& sup) {
         // Gateway and interface stay as they were and only the router's link address differs, so
         // the engine is told of the network but is not restarted.
         f.routerAnswer = [](const Uplink&) {
           return std::optional<RouterInfo>(RouterInfo{"ethernet", {2, 0, 0, 0, 0, 9}});
         };
         f.uptime += 16 * s;
         f.now += 16;  // past the identity's 15 s cache
         sup.watch(1);
       },
       {"another network behind the same router address"},
       {"control network"},
       "connected"},
      {"the tunnel's service is not primary: published again at each check",
       false,
       [&](FakeSystem& f, Supervisor& sup) {
         // Copied before the member is replaced: the wrapper calls this copy, whereas calling
         // f.scutilAnswer from inside it would reach the wrapper itself and recurse without end.
         auto healthy = f.scutilAnswer;
         f.scutilAnswer = [healthy](const std::string& script) {
           if (script == "show State:/Network/Global/IPv4\n")
             return Out("<dictionary> {\n  PrimaryService : 0000-OTHER\n}\n");
           return healthy(script);
         };
         f.uptime += 3 * s;
         sup.watch(1);
         f.uptime += 3 * s;
         sup.watch(2);
         // Publishing did not make the service primary, so the status must not claim DNS
         // protection although the state is still connected.
         EXPECT_FALSE(sup.handle(plain("status"), kApp).dnsProtected);
       },
       {"DNS: the tunnel's service was not primary; publishing it again"},
       {"save", kPublish, "save", kPublish},
       "connected"},
      {"pf turned off and the anchor emptied by others: both repaired on the third tick",
       false,
       [&](FakeSystem& f, Supervisor& sup) {
         // This replaces the loop's wrapper entirely, so the query for the anchor's rules falls
         // through to the empty output, which reads as an emptied anchor. The answers do not
         // change after the repair, so another pf check would find the same trouble again.
         f.pfctlAnswer = [](const Args& a) {
           if (a == pfctl::showInfo()) return Out("Status: Disabled for 0 days\n");
           if (a == pfctl::showRules()) return Out("anchor \"com.apple/*\" all\n");
           if (a == pfctl::enable()) return Out("pf enabled\nToken : 777\n");
           return Out("");
         };
         sup.watch(1);
         sup.watch(2);
         EXPECT_TRUE(f.journal.empty());
         sup.watch(3);
         // Enabling pf again hands out a new token, and the record must carry that one instead of
         // the token from connecting.
         EXPECT_EQ(f.record->pf->token, "777");
       },
       {"pf: turned off by something else; enabled again",
        "pf: the anchor was emptied by something else; loaded again"},
       {"pfctl /sbin/pfctl -s info", kRules,
        "pfctl /sbin/pfctl -a com.apple/290.TivaneVPN -s rules", kEnable, "save", "save", kLoad},
       "connected"},
  };
  // Each row gets its own machine and supervisor, so no clock, record or session leaks into the
  // next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSystem f;
    healthyMachine(f);
    // The anchor reads as loaded and pf as enabled unless a row says otherwise.
    auto base = f.pfctlAnswer;
    f.pfctlAnswer = [base](const Args& a) {
      if (a == pfctl::showInfo()) return Out("Status: Enabled for 0 days\n");
      if (a == pfctl::showAnchorRules()) return Out("block drop quick all\n");
      return base(a);
    };
    Supervisor sup(f, nullptr);
    // The lease ends 60 s ahead, which bounds how far a row may move now without meaning to expire
    // it. A failed ASSERT leaves the whole test, so later rows would not run.
    ASSERT_EQ(sup.handle(row.smart ? smartStart(f.now + 60) : start(kApp, f.now + 60), kApp).error, "");
    EXPECT_TRUE(sup.wakeups().take());
    // Copied after connecting and before the saves are cleared, because the check that acts are
    // journaled first needs the record the ticks started from.
    auto before = f.record;
    f.journal.clear();
    f.saved.clear();
    f.logs.clear();
    row.ticks(f, sup);
    for (const auto& l : row.logs) EXPECT_TRUE(hasLog(f, l)) << l;
    // The journal must match in full and in order, whereas the logs above only have to be present.
    EXPECT_EQ(acts(f.journal), row.journal);
    expectJournaledBeforeActs(f, before);
    EXPECT_EQ(sup.handle(plain("status"), kApp).state, row.state);
  }
}

// The count of physicalHints stands for the count of checks. They fall at 3 s, 603 s and 618 s of
// uptime, and the tick at 617 s, only 14 s after the previous check, must add none.
TEST(WatchTest, CalmAndBusyRechecks) {
  FakeSystem f;
  healthyMachine(f);
  Supervisor sup(f, nullptr);
  ASSERT_EQ(sup.handle(start(kApp, f.now + 60), kApp).error, "");
  // Within 600 s of the engine's start: every 3 s.
  f.uptime += 3 * kSecond;
  sup.watch(1);
  EXPECT_EQ(f.physicalHints.size(), 1u);
  // Calm afterwards: 15 s.
  f.uptime += 600 * kSecond;
  f.now += 1;
  sup.watch(2);
  EXPECT_EQ(f.physicalHints.size(), 2u);
  f.uptime += 14 * kSecond;
  sup.watch(4);
  EXPECT_EQ(f.physicalHints.size(), 2u);
  f.uptime += kSecond;
  sup.watch(5);
  EXPECT_EQ(f.physicalHints.size(), 3u);
}

// The scope is built from interface, gateway and an identity computed from the machine's salt and
// the router's link address. When the uplink cannot be found the field is left out, yet the reply
// is still ok. Neither request may act on the machine.
TEST(WatchTest, NetworkRequestNeedsNoSession) {
  FakeSystem f;
  Supervisor sup(f, nullptr);
  Request r = plain("network");
  const std::string id = computeNetID(*f.salt, "ethernet", {0, 0x11, 0x22, 0x33, 0x44, 0x55});
  EXPECT_EQ(sup.handle(r, kApp).line(), "{\"networkScope\":\"en0/192.168.1.1/" + id + "\",\"version\":3,\"ok\":true}\n");
  f.physicalAnswer = Error{"NO_INTERNET"};
  EXPECT_EQ(sup.handle(r, kApp).line(), "{\"version\":3,\"ok\":true}\n");
  EXPECT_TRUE(f.journal.empty());
}

TEST(WatchTest, Suspend) {
  {
    SCOPED_TRACE("with pf: the hold and the record stay for the next helper");
    FakeSystem f;
    healthyMachine(f);
    Supervisor sup(f, nullptr);
    ASSERT_EQ(sup.handle(start(kApp, f.now + 60), kApp).error, "");
    f.journal.clear();
    sup.suspend("the helper is being updated");
    EXPECT_EQ(acts(f.journal),
              (std::vector<std::string>{kUnpublish, "close utun7", "end engine 900", kServerDel,
                                        "flushDNS", "save", kLoad, "save", "stop engine 900"}));
    ASSERT_TRUE(f.record.has_value());
    EXPECT_TRUE(f.record->holding);
    // The engine and tunnel are gone from the record, but the pf token stays, so that the next
    // helper can take over the hold.
    EXPECT_EQ(f.record->enginePid, 0);
    ASSERT_TRUE(f.record->pf.has_value());
    EXPECT_EQ(f.record->pf->tun, "");
    EXPECT_EQ(f.record->pf->token, "5550123");
    EXPECT_FALSE(sup.active());
    EXPECT_TRUE(hasLog(f, "the helper is being updated: traffic stays held (pf) for the next helper"));
  }
  {
    SCOPED_TRACE("routes only: torn down");
    FakeSystem f;
    healthyMachine(f);
    // Every pfctl call fails, yet the start still succeeds on routes alone. With no pf to hold
    // traffic, suspending must end in a full teardown and leave no record.
    f.pfctlAnswer = [](const Args&) { return Out(Error{"", "pf is not here"}); };
    Supervisor sup(f, nullptr);
    ASSERT_EQ(sup.handle(start(kApp, f.now + 60), kApp).error, "");
    sup.suspend("the helper is being updated");
    EXPECT_FALSE(f.record.has_value());
    EXPECT_TRUE(hasLog(f, "disconnected: the helper is being updated"));
  }
}

}  // namespace
}  // namespace tivane::helper
