/*
 * Replays what happens at startup to a session that an earlier run left behind. A test puts a
 * Record, the running processes and canned command answers into a FakeSystem, then calls
 * recoverCrash or heldAfterRestart. The double notes the acts in its journal as text, in order, so
 * a case compares the exact sequence of commands and record writes as well as the returned hold.
 * The last test checks the Record's JSON form.
 */
#include "helper/supervisor/recovery.h"

#include <gtest/gtest.h>

#include "testutil/fake_system.h"

namespace tivane::helper {
namespace {
using testing::FakeSystem;
using testing::Out;

const Args kServerRemove = {"/sbin/route", "-n", "delete", "-host", "203.0.113.7", "192.168.1.1"};
const Args kAllowRemove = {"/sbin/route", "-n", "delete", "-host", "8.8.8.8", "-interface", "en0"};
const std::string kFlush = "pfctl /sbin/pfctl -a com.apple/290.TivaneVPN -F all";
const std::string kLoad = "pfctl /sbin/pfctl -a com.apple/290.TivaneVPN -f -";
const std::string kRemoveService = "scutil remove State:/Network/Service/5449564E-5650-4E00-8000-48454C504552/IPv4";

// Fills in the things recovery can undo: routes, the DNS service, an engine and a pf reference.
// Cases clear the parts they do not need, which keeps their expected journals short.
Record heldRecord() {
  Record r;
  r.serverRoute = kServerRemove;
  r.allowRoutes = {kAllowRemove};
  r.tunnelService = true;
  r.enginePid = 900;
  r.engineStart = 77;
  r.pf = PFRecord{"12345", "boot-1", "utun3", {"203.0.113.7", "8.8.8.8", "10.0.0.1"}, 270};
  r.owner = 400;
  // Compared with the start value of whatever process has pid 400 now: f.processes[400] = 11 means
  // the owner is alive, while 12 means the pid went to another process.
  r.ownerStart = 11;
  return r;
}

TEST(RecoveryTest, Outcomes) {
  constexpr std::int64_t s = kSecond;
  struct Case {
    const char* name;
    std::function<void(FakeSystem&)> setup;
    bool undo;
    std::vector<std::string> journal;
    // An empty text skips the log check for that case.
    std::string lastLog;
    bool held;
  } cases[] = {
      {"no record: the anchor is emptied", [](FakeSystem&) {}, false, {kFlush}, "", false},
      {"another boot: DNS back, anchor emptied, record gone",
       [](FakeSystem& f) {
         f.record = heldRecord();
         // The pf reference was taken under boot-1, so its token, the routes and the engine pid no
         // longer apply. The expected journal therefore has no route command, no engine stop and
         // no pfctl -X.
         f.boot = "boot-2";
       },
       false,
       {kRemoveService, kFlush, "remove record"},
       "a session record from before the Mac restarted: nothing to undo",
       false},
      {"owner alive: the hold stays",
       [](FakeSystem& f) {
         f.record = heldRecord();
         // A living owner keeps the pf hold, but the engine, service and routes are still undone.
         // The record is saved before the anchor is loaded and again after it.
         f.processes[400] = 11;
       },
       false,
       {"stop engine 900", kRemoveService, "run " + FakeSystem::joined(kServerRemove),
        "run " + FakeSystem::joined(kAllowRemove), "flushDNS", "save", kLoad, "save"},
       "undid the session a previous run left; traffic stays held (pf) for the app to connect again",
       true},
      {"undo switch: the hold is released",
       [](FakeSystem& f) {
         f.record = heldRecord();
         // The setup equals the case before; the undo flag alone replaces the kept hold with a
         // flush, the release of token 12345 and the removal of the record.
         f.processes[400] = 11;
       },
       true,
       {"stop engine 900", kRemoveService, "run " + FakeSystem::joined(kServerRemove),
        "run " + FakeSystem::joined(kAllowRemove), "flushDNS", kFlush, "pfctl /sbin/pfctl -X 12345",
        "remove record"},
       "undid the session a previous run left",
       false},
      {"hold began 36 minutes ago",
       [&](FakeSystem& f) {
         auto r = heldRecord();
         r.holding = true;
         // 36 * 60 = 2160 s is past the 35 minutes a hold may last. The owner still runs, so age
         // alone ends it.
         r.holdSince = f.uptime - 36 * 60 * s;
         r.serverRoute.clear();
         r.allowRoutes.clear();
         r.enginePid = 0;
         r.tunnelService = false;
         f.record = r;
         f.processes[400] = 11;
       },
       false,
       {"flushDNS", kFlush, "pfctl /sbin/pfctl -X 12345", "remove record"},
       "undid the session a previous run left",
       false},
      {"pid reused by another process and gone 200 s",
       [&](FakeSystem& f) {
         auto r = heldRecord();
         r.serverRoute.clear();
         r.allowRoutes.clear();
         r.enginePid = 0;
         r.tunnelService = false;
         r.ownerGone = true;
         // 200 s is past the 180 s a hold outlives its owner.
         r.ownerGoneAt = f.uptime - 200 * s;
         f.record = r;
         f.processes[400] = 12;
       },
       false,
       {"flushDNS", kFlush, "pfctl /sbin/pfctl -X 12345", "remove record"},
       "undid the session a previous run left",
       false},
      {"a record that would run something else runs nothing of it",
       [](FakeSystem& f) {
         Record r;
         r.serverRoute = {"/bin/sh", "-c", "touch /tmp/x"};
         // The add is skipped even though its program is route; the delete beside it still runs.
         // This record has no pf reference, so no token is released, yet the anchor is flushed.
         r.allowRoutes = {{"/sbin/route", "-n", "add", "-host", "1.2.3.4", "5.6.7.8"}, kAllowRemove};
         f.record = r;
       },
       false,
       {"run " + FakeSystem::joined(kAllowRemove), "flushDNS", kFlush, "remove record"},
       "undid the session a previous run left",
       false},
      {"the anchor does not load: released",
       [](FakeSystem& f) {
         auto r = heldRecord();
         r.serverRoute.clear();
         r.allowRoutes.clear();
         r.enginePid = 0;
         r.tunnelService = false;
         f.record = r;
         f.processes[400] = 11;
         f.pfctlAnswer = [](const Args& a) {
           // The load command is pfctl, -a, the anchor, -f, -, so index 3 tells it from a flush,
           // which has -F there. The size test matters because the -X call has three arguments and
           // no index 3.
           if (a.size() > 3 && a[3] == "-f") return Out(Error{"", "exit status 1"});
           return Out("");
         };
       },
       false,
       {"flushDNS", "save", kLoad, kFlush, "pfctl /sbin/pfctl -X 12345", "remove record"},
       "undid the session a previous run left",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem f;
    c.setup(f);
    auto held = recoverCrash(f, c.undo);
    EXPECT_EQ(f.journal, c.journal);
    EXPECT_EQ(held.has_value(), c.held);
    if (!c.lastLog.empty()) {
      ASSERT_FALSE(f.logs.empty());
      EXPECT_EQ(f.logs.back(), c.lastLog);
    }
  }
}

TEST(RecoveryTest, KeptHoldIsJournaledWithoutTunnel) {
  FakeSystem f;
  f.record = heldRecord();
  f.processes[400] = 11;
  auto held = recoverCrash(f, false);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->pf.allow, (std::vector<std::string>{"203.0.113.7", "8.8.8.8"}));
  // The record was not holding yet, so the hold's time starts at recovery.
  EXPECT_EQ(held->holdSince, f.uptime);
  ASSERT_TRUE(f.record && f.record->pf);
  EXPECT_TRUE(f.record->holding);
  EXPECT_EQ(f.record->pf->tun, "");
  EXPECT_EQ(f.record->pf->uid, 270);
  // What has been undone must leave the saved record, or the next recovery would run the same
  // deletions again.
  EXPECT_TRUE(f.record->serverRoute.empty());
  EXPECT_EQ(f.record->enginePid, 0);
}

TEST(RecoveryTest, OwnerGoneWindow) {
  FakeSystem f;
  auto r = heldRecord();
  r.ownerGone = true;
  r.ownerGoneAt = f.uptime - 100 * kSecond;
  auto held = heldAfterRestart(f, r);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->ownerGone);
  // The journaled time is kept, so a restart grants no fresh window: 100 of the 180 s are used up
  // and 80 remain.
  EXPECT_EQ(held->ownerGoneAt, r.ownerGoneAt);
  // Departure not journaled: the 180 s count from now.
  r.ownerGone = false;
  held = heldAfterRestart(f, r);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->ownerGoneAt, f.uptime);
  // Without the engine account no hold is kept, although the owner's window is still open.
  f.account = Error{"", "no engine user"};
  EXPECT_FALSE(heldAfterRestart(f, r));
}

TEST(RecoveryTest, LegacyDNSRestoredOnlyWhenStillOurs) {
  for (bool stillOurs : {true, false}) {
    FakeSystem f;
    Record r;
    r.dnsService = "ABC-1";
    r.dnsOriginal = {true, {"192.168.1.1"}};
    r.dnsOurs = {"172.19.0.1"};
    f.record = r;
    f.scutilAnswer = [&](const std::string& s) {
      if (s.rfind("show ", 0) != 0) return Out("");
      return Out(std::string("<dictionary> {\n  ServerAddresses : <array> {\n    0 : ") +
                 (stillOurs ? "172.19.0.1" : "9.9.9.9") + "\n  }\n}\n");
    };
    recoverCrash(f, false);
    ASSERT_EQ(f.scripts.size(), stillOurs ? 2u : 1u);
    if (stillOurs) {
      // The get loads the present dictionary first, so replacing ServerAddresses keeps its other
      // keys.
      EXPECT_EQ(f.scripts[1], "d.init\nget State:/Network/Service/ABC-1/DNS\nd.add ServerAddresses * 192.168.1.1\n"
                              "set State:/Network/Service/ABC-1/DNS\n");
    }
  }
}

TEST(RecordTest, EncodeDecodeAndShape) {
  Record r = heldRecord();
  r.holding = true;
  r.holdSince = 5;
  std::string text = encodeRecord(r);
  EXPECT_EQ(text.substr(0, 15), "{\"serverRoute\":");
  EXPECT_NE(text.find("\"dnsOriginal\":{\"existed\":false,\"servers\":null}"), std::string::npos);
  EXPECT_EQ(decodeRecord(text), r);
  // An empty record still writes dnsOriginal, while its other fields are left out.
  EXPECT_EQ(encodeRecord(Record{}), "{\"dnsOriginal\":{\"existed\":false,\"servers\":null}}");
  // Wrong JSON types, a fraction for a pid and an integer too large for 64 bits must fail the
  // whole decode instead of yielding a half-filled record.
  for (auto bad : {"", "[]", "{\"owner\":\"x\"}", "{\"pf\":3}", "{\"serverRoute\":[1]}", "{",
                   "{\"enginePid\":1.5}", "{\"engineStart\":74444444444444444444444444447}"})
    EXPECT_FALSE(decodeRecord(bad)) << bad;
}

}  // namespace
}  // namespace tivane::helper
