#include "helper/supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <functional>

#include "helper/pf/anchor.h"
#include "testutil/fake_system.h"

namespace tivane::helper {
namespace {
using testing::FakeSystem;

const std::string kParams =
    "ADDRESS=203.0.113.7\nPORT=443\nID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\nSNI=www.example.com\n"
    "PBK=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-x\nSID=0a1b\nFP=chrome\nDNS=1.1.1.1\n";
constexpr pid_t kApp = 400;
constexpr pid_t kOther = 401;

// Answers of a machine where pf and the dynamic store behave.
void healthyMachine(FakeSystem& f) {
  f.processes[kApp] = 11;
  f.processes[kOther] = 12;
  f.pfctlAnswer = [](const Args& a) {
    if (a == pfctl::showRules()) return CommandResult{"anchor \"com.apple/*\" all\n", ""};
    if (a == pfctl::enable()) return CommandResult{"pf enabled\nToken : 5550123\n", ""};
    return CommandResult{};
  };
  f.scutilAnswer = [](const std::string& s) {
    if (s == "show State:/Network/Global/IPv4\n")
      return CommandResult{"<dictionary> {\n  PrimaryService : 5449564E-5650-4E00-8000-48454C504552\n}\n", ""};
    if (s == "show State:/Network/Global/DNS\n")
      return CommandResult{"<dictionary> {\n  ServerAddresses : <array> {\n    0 : 172.19.0.1\n  }\n}\n", ""};
    return CommandResult{};
  };
}

Request start(pid_t owner, std::int64_t at, std::vector<std::string> allow = {"8.8.8.8"}) {
  Request r;
  r.cmd = "start";
  r.params = kParams;
  r.expiresAt = at;
  r.ownerPid = owner;
  r.allow = std::move(allow);
  r.hasAllow = true;
  return r;
}

Request plain(std::string cmd, std::int64_t at = 0) {
  Request r;
  r.cmd = std::move(cmd);
  r.expiresAt = at;
  return r;
}

// Acts whose undo only the journal can carry must find it in the last record
// written before them.
void expectJournaledBeforeActs(const FakeSystem& f) {
  std::optional<Record> last;
  std::size_t saves = 0;
  for (const auto& e : f.journal) {
    if (e == "save") {
      last = f.saved[saves++];
      continue;
    }
    auto has = [&](const Args& remove) {
      if (!last) return false;
      if (last->serverRoute == remove) return true;
      for (const auto& a : last->allowRoutes)
        if (a == remove) return true;
      return false;
    };
    if (e.rfind("run /sbin/route -n add -host ", 0) == 0) {
      std::string rest = e.substr(std::string("run /sbin/route -n add -host ").size());
      Args remove = {"/sbin/route", "-n", "delete", "-host"};
      for (std::size_t p = 0; p != std::string::npos;) {
        auto q = rest.find(' ', p);
        remove.push_back(rest.substr(p, q == std::string::npos ? q : q - p));
        p = q == std::string::npos ? q : q + 1;
      }
      EXPECT_TRUE(has(remove)) << e;
    } else if (e == "pfctl /sbin/pfctl -E" || e == "pfctl /sbin/pfctl -a com.apple/290.TivaneVPN -f -") {
      EXPECT_TRUE(last && last->pf) << e;
    } else if (e == "scutil d.init") {
      EXPECT_TRUE(last && last->tunnelService) << e;
    }
  }
}

// The split routes and the dynamic-store reads are left out of the rows.
std::vector<std::string> acts(const std::vector<std::string>& journal) {
  std::vector<std::string> out;
  for (const auto& e : journal)
    if (e.find(" -net ") == std::string::npos && e.find(" -inet6 ") == std::string::npos &&
        e.rfind("scutil show", 0) != 0)
      out.push_back(e);
  return out;
}

const std::string kIfconfig4 = "run /sbin/ifconfig utun7 inet 172.19.0.2 172.19.0.1 netmask 255.255.255.252 mtu 1500 up";
const std::string kIfconfig6 = "run /sbin/ifconfig utun7 inet6 fd4f:7262:6973::2 prefixlen 64";
const std::string kRules = "pfctl /sbin/pfctl -s rules";
const std::string kEnable = "pfctl /sbin/pfctl -E";
const std::string kLoad = "pfctl /sbin/pfctl -a com.apple/290.TivaneVPN -f -";
const std::string kFlush = "pfctl /sbin/pfctl -a com.apple/290.TivaneVPN -F all";
const std::string kRelease = "pfctl /sbin/pfctl -X 5550123";
const std::string kEngine = "startEngine uid 270 203.0.113.7";
const std::string kServerAdd = "run /sbin/route -n add -host 203.0.113.7 192.168.1.1";
const std::string kServerDel = "run /sbin/route -n delete -host 203.0.113.7 192.168.1.1";
const std::string kAllowAdd = "run /sbin/route -n add -host 8.8.8.8 192.168.1.1";
const std::string kAllowDel = "run /sbin/route -n delete -host 8.8.8.8 192.168.1.1";
const std::string kPublish = "scutil d.init";
const std::string kUnpublish = "scutil remove State:/Network/Service/5449564E-5650-4E00-8000-48454C504552/IPv4";
const std::vector<std::string> kConnect = {"createTun utun7", kIfconfig4, kIfconfig6, kRules, "save", kEnable,
                                           "save", "save", kLoad, kEngine, "save", kServerAdd, "save", kPublish,
                                           "flushDNS", "save"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SupervisorTest, Transitions) {
  struct Row {
    const char* name;
    std::function<void(FakeSystem&, Supervisor&)> before;  // brings the supervisor into the row's state
    std::function<void(FakeSystem&)> script;               // answers for the event
    Request event;
    pid_t asker;
    std::string error;                // of the event's reply
    std::string state;                // status of kApp afterwards
    std::vector<std::string> journal;  // acts of the event, in order
  };
  auto connected = [](FakeSystem& f, Supervisor& s) { s.handle(start(kApp, f.now + 60), kApp); };
  auto heldWithoutTunnel = [](FakeSystem& f, Supervisor& s) {
    Record r;
    r.pf = PFRecord{"5550123", "boot-1", "", {"203.0.113.7"}, 270};
    r.owner = kApp;
    r.ownerStart = 11;
    r.holding = true;
    r.holdSince = f.uptime - kSecond;
    f.record = r;
    s.recover(false);
  };
  auto nothing = [](FakeSystem&) {};
  const std::int64_t lease = 1'700'000'060;
  Row rows[] = {
      {"idle, start: connected", nullptr, nothing, start(kApp, lease), kApp, "", "connected", kConnect},
      {"idle, start, the engine fails: torn down", nullptr,
       [](FakeSystem& f) { f.engineError = "ENGINE_FAILED"; }, start(kApp, lease), kApp, "ENGINE_FAILED",
       "disconnected",
       {"createTun utun7", kIfconfig4, kIfconfig6, kRules, "save", kEnable, "save", "save", kLoad, kEngine, kFlush,
        kRelease, "save", "close utun7", "flushDNS", "remove record"}},
      {"idle, start without the engine account: routes only, no engine as root", nullptr,
       [](FakeSystem& f) { f.account.reset(); }, start(kApp, lease), kApp, "ENGINE_FAILED", "disconnected",
       {"createTun utun7", kIfconfig4, kIfconfig6, "close utun7", "flushDNS", "remove record"}},
      {"idle, default route through another tunnel: nothing touched", nullptr,
       [](FakeSystem& f) { f.uplinkAnswer = PlanError{"OTHER_VPN"}; }, start(kApp, lease), kApp, "OTHER_VPN",
       "disconnected", {}},
      {"idle, another VPN's split routes", nullptr, [](FakeSystem& f) { f.routeInterfaces = {"ipsec0"}; },
       start(kApp, lease), kApp, "OTHER_VPN", "disconnected", {}},
      {"idle, smart mode without an index", nullptr,
       [](FakeSystem& f) { f.index.reset(); },
       [&] {
         auto r = start(kApp, lease);
         r.params += "MODE=smart\n";
         return r;
       }(),
       kApp, "NETWORK_SETUP_FAILED", "disconnected", {}},
      {"idle, lease 131 s ahead", nullptr, nothing, start(kApp, 1'700'000'131), kApp, "INVALID_EXPIRY",
       "disconnected", {}},
      {"connected, hold: allow routes journaled first", connected, nothing, plain("hold"), kApp, "", "holding",
       {"save", kAllowAdd, "save", "save"}},
      {"connected, renew", connected, nothing, plain("renew", lease + 30), kApp, "", "connected", {}},
      {"connected, start from another app while the owner runs", connected, nothing, start(kOther, lease), kOther,
       "BUSY", "connected", {}},
      {"connected, stop from another app while the owner runs", connected, nothing, plain("stop"), kOther,
       "NOT_OWNER", "connected", {}},
      {"connected, start again: moved, engine restarted", connected, nothing, start(kApp, lease), kApp, "",
       "connected", {"save", kLoad, "stop engine 900", kEngine, "save"}},
      {"connected, move whose engine fails: held with tunnel", connected,
       [](FakeSystem& f) { f.engineError = "ENGINE_FAILED"; }, start(kApp, lease), kApp, "ENGINE_FAILED",
       "holding", {"save", kLoad, "stop engine 900", kEngine, "save", kAllowAdd, "save", "save"}},
      {"connected, stop by the owner: everything undone", connected, nothing, plain("stop"), kApp, "",
       "disconnected",
       concat({kFlush, kRelease, "save", kUnpublish},
              {"close utun7", "stop engine 900", kServerDel, "flushDNS", "remove record"})},
      {"held, renew: refused", [&](FakeSystem& f, Supervisor& s) {
         connected(f, s);
         s.handle(plain("hold"), kApp);
       },
       nothing, plain("renew", lease), kApp, "NOT_CONNECTED", "holding", {}},
      {"held with tunnel, stop by another app after the owner quit", [&](FakeSystem& f, Supervisor& s) {
         connected(f, s);
         s.handle(plain("hold"), kApp);
         f.processes.erase(kApp);
       },
       nothing, plain("stop"), kOther, "", "disconnected",
       concat({kFlush, kRelease, "save", kUnpublish},
              {"close utun7", "stop engine 900", kServerDel, kAllowDel, "flushDNS", "remove record"})},
      {"held without tunnel, start: connected again", heldWithoutTunnel, nothing, start(kApp, lease), kApp, "",
       "connected",
       {"createTun utun7", kIfconfig4, kIfconfig6, "save", kLoad, kEngine, "save", kServerAdd, "save", kPublish,
        "flushDNS", "save"}},
      {"held without tunnel, start whose engine fails: still held", heldWithoutTunnel,
       [](FakeSystem& f) { f.engineError = "ENGINE_FAILED"; }, start(kApp, lease), kApp, "ENGINE_FAILED",
       "holding",
       {"createTun utun7", kIfconfig4, kIfconfig6, "save", kLoad, kEngine, "close utun7", "flushDNS", "save", kLoad,
        "save"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSystem f;
    healthyMachine(f);
    Supervisor sup(f, nullptr);
    if (row.before) row.before(f, sup);
    f.journal.clear();
    f.saved.clear();
    row.script(f);
    Reply reply = sup.handle(row.event, row.asker);
    EXPECT_EQ(reply.error, row.error);
    EXPECT_EQ(reply.ok, row.error.empty());
    EXPECT_EQ(acts(f.journal), row.journal);
    expectJournaledBeforeActs(f);
    EXPECT_EQ(sup.handle(plain("status"), kApp).state, row.state);
    if (row.state == "disconnected") {
      EXPECT_FALSE(f.record.has_value());
    }
  }
}

TEST(SupervisorTest, StatusReplies) {
  FakeSystem f;
  healthyMachine(f);
  Supervisor sup(f, nullptr);
  EXPECT_EQ(sup.handle(plain("status"), kApp).line(), "{\"version\":3,\"ok\":true,\"state\":\"disconnected\"}\n");
  ASSERT_EQ(sup.handle(start(kApp, f.now + 60), kApp).error, "");
  EXPECT_EQ(sup.handle(plain("status"), kApp).line(),
            "{\"health\":\"ok\",\"healthAt\":42,\"networkScope\":\"en0/192.168.1.1/\",\"version\":3,\"ok\":true,"
            "\"state\":\"connected\",\"interface\":\"utun7\",\"expiresAt\":1700000060,\"dnsProtected\":true}\n");
  EXPECT_EQ(sup.handle(plain("status"), kOther).line(), "{\"version\":3,\"ok\":true,\"state\":\"busy\"}\n");
  sup.handle(plain("hold"), kApp);
  EXPECT_EQ(sup.handle(plain("status"), kApp).line(),
            "{\"networkScope\":\"en0/192.168.1.1/\",\"version\":3,\"ok\":true,\"state\":\"holding\","
            "\"interface\":\"utun7\",\"dnsProtected\":true}\n");
  EXPECT_EQ(sup.handle(plain("renew", f.now + 60), kApp).line(),
            "{\"version\":3,\"ok\":false,\"error\":\"NOT_CONNECTED\"}\n");
}

}  // namespace
}  // namespace tivane::helper

namespace tivane::helper {
namespace {

TEST(SupervisorTest, LifetimeOnTheFakeClock) {
  struct Step {
    std::int64_t advanceSeconds;  // of uptime and wall clock
    bool ownerRuns;
    bool engineExited;
    bool alive;  // checkSession's answer
    std::string state;
    std::string log;  // the last log line afterwards
  };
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
    ASSERT_EQ(sup.handle(start(kApp, f.now + 60), kApp).error, "");
    for (const auto& st : row.steps) {
      f.uptime += st.advanceSeconds * kSecond;
      f.now += st.advanceSeconds;
      if (!st.ownerRuns) f.processes.erase(kApp);
      if (st.engineExited && sup.sessionForTest() && sup.sessionForTest()->engine)
        static_cast<testing::FakeEngine*>(sup.sessionForTest()->engine.get())->gone = true;
      EXPECT_EQ(sup.checkSession(), st.alive);
      // The owner's status; a gone owner's pid is asked all the same.
      EXPECT_EQ(sup.handle(plain("status"), kApp).state, st.state);
      ASSERT_FALSE(f.logs.empty());
      EXPECT_EQ(f.logs.back(), st.log);
    }
    if (row.steps.back().state == "disconnected") {
      EXPECT_FALSE(f.record.has_value());
    }
  }
}

}  // namespace
}  // namespace tivane::helper
