/*
 * Runs the helper as a real process in a network namespace and drives it over its socket as the
 * app would. A DaemonRun provides the network, folders and process, and a test skips when the
 * network could not be built. The parameters are written and the helper started before an App
 * sends its first command. Results are then read from outside the helper: routes, nft rules,
 * resolv.conf, the log and the session record. Several tests run in stages on one DaemonRun, so a
 * stage relies on the state the one before it left.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <thread>

#include "helper/log/log_limit.h"
#include "helper/record/record.h"
#include "testutil/daemon_run.h"
#include "testutil/procs.h"

namespace tivane::helper {
namespace {
using namespace testing;

// The text ends with a newline, so a test can append another KEY=VALUE line, as the MODE=smart one
// does.
const char* kParams =
    "ADDRESS=203.0.113.1\nPORT=443\nID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\nSNI=www.example.com\n"
    "PBK=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-w\nSID=0a1b\nFP=chrome\nDNS=1.1.1.1\n";

// The defaulted comparison covers all four texts, so a single route, rule or resolver line left
// behind makes two snapshots differ.
struct Snapshot {
  std::string routes4, routes6, rules, resolv;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const DaemonRun& d) {
  return {d.net.client.output("ip route show"), d.net.client.output("ip -6 route show"),
          d.net.client.output("nft list ruleset"), slurpFile(d.resolv.string())};
}

std::string stateOf(const std::string& reply) {
  std::smatch m;
  // A reply without a state comes back whole, so a failed comparison prints the error the helper
  // gave, for example one with NOT_CONNECTED, instead of an empty string.
  return std::regex_search(reply, m, std::regex("\"state\":\"([a-z]+)\"")) ? m[1].str() : reply;
}

// Held traffic: nothing but the allow table and the local network leaves
// through the uplink, whatever the route.
bool leaks(const DaemonRun& d) { return d.net.client.sh("ping -c1 -W1 -I eth0 192.0.2.1 >/dev/null 2>&1") == 0; }

TEST(DaemonRootTest, SessionsHoldsUpdatesAndRecovery) {
  DaemonRun d;
  if (!d.net.ok) GTEST_SKIP() << "needs root, ip netns and ping";
  // The leak probe pings this address, so something has to answer it. Without it every ping would
  // fail and leaks() would report false even with no rules loaded.
  ASSERT_EQ(platform::testing::Sh("ip -n " + d.net.router.name() + " addr add 192.0.2.1/32 dev lo"), 0);
  std::ofstream(d.dir / "params") << kParams;
  const std::string start = "start params=@" + (d.dir / "params").string() + " allow=198.51.100.1";
  ASSERT_TRUE(d.start()) << slurpFile(d.log.string());
  // Taken with the helper running but no session, so whatever start-up itself changes belongs to
  // the baseline and later comparisons show what a session left.
  const Snapshot before = snapshot(d);
  ASSERT_TRUE(leaks(d)) << "the positive control: without a session the probe gets through";

  App app(d.socket);
  EXPECT_EQ(app.send("status"), "{\"version\":3,\"ok\":true,\"state\":\"disconnected\"}");
  {
    SCOPED_TRACE("connected: routes, hold rules and the resolver in place");
    std::string reply = app.send(start);
    EXPECT_EQ(stateOf(reply), "connected") << reply << slurpFile(d.log.string());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reply, m, std::regex("\"interface\":\"(utun[0-9]+)\"")));
    const std::string tun = m[1];
    std::string routes = d.net.client.output("ip route show");
    // A /1 route is more specific than the default route and wins without replacing it. The host
    // route to the server is more specific still, which keeps the engine's own connection on eth0
    // and out of the tunnel.
    EXPECT_NE(routes.find("128.0.0.0/1 dev " + tun), std::string::npos) << routes;
    EXPECT_NE(routes.find("203.0.113.1 via 10.80.0.1 dev eth0"), std::string::npos) << routes;
    EXPECT_NE(d.net.client.output("nft list table inet tivane").find("oifname \"" + tun + "\" accept"),
              std::string::npos);
    EXPECT_NE(slurpFile(d.resolv.string()).find("nameserver 172.19.0.1"), std::string::npos);
    EXPECT_TRUE(d.logHas("connected on " + tun + " (DNS protected: true, leak protection: pf)"));
    EXPECT_FALSE(leaks(d));
  }
  {
    SCOPED_TRACE("the engine killed: held, and only the allow table passes");
    auto rec = decodeRecord(slurpFile((d.state / "session.json").string()));
    // The check on the pid matters for the kill below: 0 would signal the test's own process group
    // and -1 every process root may signal.
    ASSERT_TRUE(rec && rec->enginePid > 0);
    ASSERT_EQ(kill(static_cast<pid_t>(rec->enginePid), SIGKILL), 0);
    EXPECT_TRUE(d.waitLog("holding traffic (pf): the engine stopped"));
    EXPECT_EQ(stateOf(app.send("status")), "holding");
    EXPECT_FALSE(leaks(d));
    EXPECT_EQ(d.net.client.sh("ping -c1 -W1 198.51.100.1 >/dev/null"), 0);
  }
  {
    SCOPED_TRACE("stop: everything as it was");
    EXPECT_EQ(stateOf(app.send("stop")), "disconnected");
    EXPECT_EQ(snapshot(d), before);
    EXPECT_FALSE(fs::exists(d.state / "session.json"));
  }
  {
    SCOPED_TRACE("an update: the old helper keeps the hold, the new one takes it over");
    ASSERT_EQ(stateOf(app.send(start)), "connected");
    // The marker has to exist before SIGTERM arrives, because the helper decides while stopping
    // whether to keep the hold or take everything down.
    std::ofstream(d.state / "update-hold") << "";
    EXPECT_EQ(d.stop(SIGTERM), 0);
    EXPECT_TRUE(d.logHas("the helper is being updated: traffic stays held (pf) for the next helper"));
    auto rec = decodeRecord(slurpFile((d.state / "session.json").string()));
    // The record outlives the process and tells the next helper that the rules still loaded belong
    // to a hold.
    ASSERT_TRUE(rec && rec->holding && rec->pf);
    EXPECT_FALSE(leaks(d));
    // The resolver goes back although the rules stay: the tunnel's DNS address has nothing behind
    // it once the engine is gone.
    EXPECT_EQ(slurpFile(d.resolv.string()), d.original);
    ASSERT_TRUE(d.start());
    EXPECT_TRUE(d.logHas("undid the session a previous run left; traffic stays held (pf) for the app to connect again"));
    // The marker is used up by the update. Left in place, it could make the next ordinary stop
    // keep traffic held.
    EXPECT_FALSE(fs::exists(d.state / "update-hold"));
    EXPECT_EQ(stateOf(app.send("status")), "holding");
    EXPECT_FALSE(leaks(d));
    // A start is accepted straight from the hold, and the stop after it ends the hold too, so the
    // snapshot matches the baseline again.
    EXPECT_EQ(stateOf(app.send(start)), "connected");
    EXPECT_EQ(stateOf(app.send("stop")), "disconnected");
    EXPECT_EQ(snapshot(d), before);
  }
  {
    SCOPED_TRACE("a stale marker: torn down at the stop");
    ASSERT_EQ(stateOf(app.send(start)), "connected");
    std::ofstream(d.state / "update-hold") << "";
    // Five minutes is past the age up to which a marker counts (119 s is still accepted, 120 s is
    // not), so this stop is handled like one without a marker.
    std::filesystem::last_write_time(d.state / "update-hold",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    EXPECT_EQ(d.stop(SIGTERM), 0);
    EXPECT_TRUE(d.logHas("disconnected: the helper is stopping"));
    EXPECT_FALSE(fs::exists(d.state / "session.json"));
    EXPECT_FALSE(fs::exists(d.state / "update-hold"));
    EXPECT_EQ(snapshot(d), before);
  }
  {
    SCOPED_TRACE("the helper killed while connected; -undo puts everything back");
    ASSERT_TRUE(d.start());
    ASSERT_EQ(stateOf(app.send(start)), "connected");
    // SIGKILL cannot be caught, so routes, rules and resolver stay as the session set them, and
    // the record on disk is what -undo has to work from.
    d.stop(SIGKILL);
    EXPECT_EQ(d.runToEnd({"-undo"}), 0);
    EXPECT_TRUE(d.logHas("undid the session a previous run left"));
    EXPECT_EQ(snapshot(d).rules, before.rules);
    EXPECT_EQ(snapshot(d).resolv, before.resolv);
    EXPECT_FALSE(fs::exists(d.state / "session.json"));
  }
}

TEST(DaemonRootTest, FollowsTheUplinkAndRepairsDNS) {
  DaemonRun d;
  if (!d.net.ok) GTEST_SKIP() << "needs root, ip netns and ping";
  // Both parts go into one temporary stream, which closes at the end of the statement, so the file
  // is complete before the start command names it.
  std::ofstream(d.dir / "params") << kParams << "MODE=smart\n";
  ASSERT_TRUE(d.start()) << slurpFile(d.log.string());
  App app(d.socket);
  ASSERT_EQ(stateOf(app.send("start params=@" + (d.dir / "params").string())), "connected");
  {
    SCOPED_TRACE("something else rewrites resolv.conf: published again at the next check");
    std::ofstream(d.resolv, std::ios::trunc) << "nameserver 8.8.8.8\n";
    EXPECT_TRUE(d.waitLog("DNS: the tunnel's service was not primary; publishing it again"));
    // The line comes just before the file is written again.
    bool published = false;
    // Up to 100 tries 50 ms apart give the write about five seconds, and the loop ends at the
    // first success.
    for (int i = 0; i < 100 && !published; ++i) {
      published = slurpFile(d.resolv.string()).find("nameserver 172.19.0.1") != std::string::npos;
      if (!published) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(published) << slurpFile(d.resolv.string());
  }
  {
    SCOPED_TRACE("the uplink moves to the second link: server route and engine follow");
    // The test moves the default route itself; the helper is told nothing and has to notice the
    // change.
    ASSERT_EQ(d.net.client.sh("ip route replace default via 10.81.0.1 dev eth1"), 0);
    EXPECT_TRUE(d.waitLog("Smart Route follows the network to eth1"));
    std::string routes = d.net.client.output("ip route show");
    EXPECT_NE(routes.find("203.0.113.1 via 10.81.0.1 dev eth1"), std::string::npos) << routes;
    // Finding the new route is not enough: the host route through the old gateway must be gone as
    // well.
    EXPECT_EQ(routes.find("203.0.113.1 via 10.80.0.1"), std::string::npos) << routes;
    EXPECT_EQ(stateOf(app.send("status")), "connected");
    auto rec = decodeRecord(slurpFile((d.state / "session.json").string()));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->serverRoute, (Args{"/sbin/route", "-n", "delete", "-host", "203.0.113.1", "10.81.0.1"}));
  }
  EXPECT_EQ(stateOf(app.send("stop")), "disconnected");
  // The default route still points at eth1 by the test's own doing, so a snapshot of the routes
  // from before the move could not match here; the resolver can.
  EXPECT_EQ(slurpFile(d.resolv.string()), d.original);
}

#ifdef HELPER_REAL_ENGINE
// The engine itself as the helper's child: it takes the tunnel on descriptor
// 3 and the helper's text on 4, runs as the engine account and reports
// "running"; without a gateway here its traffic goes nowhere.
TEST(DaemonRootTest, TheRealEngineAsTheChild) {
  // The build defines the path, but the binary may not have been built yet; that is a skip and not
  // a failure.
  if (!fs::exists(HELPER_REAL_ENGINE)) GTEST_SKIP() << "tivane-engine is not built";
  DaemonRun d(HELPER_REAL_ENGINE);
  if (!d.net.ok) GTEST_SKIP() << "needs root, ip netns and ping";
  std::ofstream(d.dir / "params") << kParams;
  ASSERT_TRUE(d.start()) << slurpFile(d.log.string());
  const Snapshot before = snapshot(d);
  App app(d.socket);
  std::string reply = app.send("start params=@" + (d.dir / "params").string());
  ASSERT_EQ(stateOf(reply), "connected") << reply << slurpFile(d.log.string());
  auto rec = decodeRecord(slurpFile((d.state / "session.json").string()));
  ASSERT_TRUE(rec && rec->enginePid > 0);
  const std::string proc = "/proc/" + std::to_string(rec->enginePid);
  // The four numbers are the real, effective, saved and filesystem user ids. The saved one counts
  // too, since a process that kept root there could switch back to it.
  EXPECT_NE(slurpFile(proc + "/status").find("Uid:\t270\t270\t270\t270"), std::string::npos);
  // It keeps a duplicate of the tunnel it was given on 3.
  bool tun = false;
  // Entries in /proc/<pid>/fd are links to what is open, so the tunnel is found by its device
  // path, whatever number its descriptor has.
  for (const auto& e : fs::directory_iterator(proc + "/fd")) tun = tun || fs::read_symlink(e.path()) == "/dev/net/tun";
  EXPECT_TRUE(tun);
  EXPECT_EQ(stateOf(app.send("stop")), "disconnected");
  // A process that has ended but was not waited for keeps its /proc entry, so a missing one shows
  // that the helper also reaped the engine.
  EXPECT_FALSE(fs::exists(proc));
  EXPECT_EQ(snapshot(d), before);
}
#endif

// Someone else's change to the ruleset is noticed as the kernel announces it
// and undone; the time from the change to the repair goes to the log of the
// test run.
TEST(DaemonRootTest, RulesetChangedOrFlushedIsRepaired) {
  DaemonRun d;
  if (!d.net.ok) GTEST_SKIP() << "needs root, ip netns and ping";
  std::ofstream(d.dir / "params") << kParams;
  ASSERT_TRUE(d.start()) << slurpFile(d.log.string());
  App app(d.socket);
  ASSERT_EQ(stateOf(app.send("start params=@" + (d.dir / "params").string())), "connected");
  const std::string loaded = d.net.client.output("nft list table inet tivane");
  // Guards the comparison in the loop: if the listing were empty here, the empty output after a
  // flush would equal it and pass as a repair.
  ASSERT_NE(loaded.find("chain forward"), std::string::npos) << loaded;
  struct Case {
    const char* name;
    // For the first case, nft insert puts the rule at the head of the chain, so its accept would
    // be reached before the drop.
    std::string change;
    std::vector<const char*> logs;
  } cases[] = {
      {"an accept rule before the drop",
       "nft insert rule inet tivane output accept",
       {"pf: the anchor was emptied by something else; loaded again"}},
      {"the forward chain's rules flushed",
       "nft flush chain inet tivane forward",
       {"pf: the anchor was emptied by something else; loaded again"}},
      // What a reload of Debian's nftables.service does first.
      {"the whole ruleset flushed",
       "nft flush ruleset",
       {"pf: turned off by something else; enabled again",
        "pf: the anchor was emptied by something else; loaded again"}},
  };
  // The cases share one session, so each starts from the rules the repair before it put back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The search in the log starts here. The same line is expected in every case, so without the
    // offset an earlier case's line would satisfy a later one.
    const std::size_t logFrom = slurpFile(d.log.string()).size();
    // The clock starts before the nft command, so the printed time includes running that command
    // and the listing that finds the repair.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(d.net.client.sh(c.change), 0);
    bool repaired = false;
    for (int i = 0; i < 2000 && !repaired; ++i) {
      // The table can be missing altogether after the full flush; nft then prints an error, which
      // is discarded, and the empty listing counts as not yet repaired.
      repaired = d.net.client.output("nft list table inet tivane 2>/dev/null") == loaded;
      if (!repaired) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    EXPECT_TRUE(repaired) << d.net.client.output("nft list ruleset");
    std::cout << "[ figure ] " << c.name << ": repaired " << ms.count() << " ms after the change\n";
    for (const char* line : c.logs) {
      bool logged = false;
      // The rules can be back before the log line is written, so the line gets its own wait of
      // about two seconds.
      for (int i = 0; i < 100 && !logged; ++i) {
        logged = slurpFile(d.log.string()).find(line, logFrom) != std::string::npos;
        if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(logged) << line;
    }
    EXPECT_FALSE(leaks(d));
  }
  EXPECT_EQ(stateOf(app.send("stop")), "disconnected");
}

// The shipped unit's restrictions, emulated: DNS goes into the tunnel in the
// resolv.conf mode (no systemd-resolved), and comes back on a stop and
// after a crash, with the helper's folders, /run and /etc/resolv.conf the
// only places it may write; resolv.conf a file, a link into /run, or a
// link with nothing behind it yet. A link stays the same link.
TEST(DaemonRootTest, UnderTheUnitsSandbox) {
  // Compared byte for byte with what is behind /etc/resolv.conf while connected, so a change to
  // the helper's wording has to be made here too.
  const std::string ours =
      "# Tivane VPN: names resolve through the tunnel while it is connected\nnameserver "
      "172.19.0.1\n";
  const std::pair<const char*, ResolvConf> kinds[] = {
      {"a file", ResolvConf::file},
      {"a link into /run", ResolvConf::linkIntoRun},
      {"a dangling link", ResolvConf::danglingLink},
  };
  for (const auto& [name, k] : kinds) {
    SCOPED_TRACE(name);
    // Some compilers refuse to capture a structured binding in a lambda; view() captures this
    // plain copy instead.
    const ResolvConf kind = k;
    DaemonRun d(HELPER_ENGINE_STUB, Confined::asTheUnit, kind);
    if (!d.net.ok) GTEST_SKIP() << "needs root, ip netns and ping";
    // The link as the helper sees it, and what is behind it (byte for byte).
    auto view = [&] {
      // An empty resolvLink stands for a regular file. Otherwise the target is read anew at each
      // call, and read_symlink throws if the link has been replaced by a file, so such a
      // replacement cannot go unnoticed.
      std::string out =
          d.resolvLink.empty()
              ? ""
              : "-> " + fs::read_symlink(d.dir / "etc-upper" / "resolv.conf").string() + "\n";
      out += fs::exists(d.resolvText) ? slurpFile(d.resolvText.string()) : "(none)";
      // The dangling link needs a folder made before its target can be written. Putting its
      // presence into the text means a stop has to remove the folder again for the view to equal
      // the first one.
      if (kind == ResolvConf::danglingLink && fs::exists(d.dir / "run" / "systemd"))
        out += " and run/systemd";
      return out;
    };
    std::ofstream(d.dir / "params") << kParams;
    const std::string start = "start params=@" + (d.dir / "params").string();
    ASSERT_TRUE(d.start()) << slurpFile(d.log.string());
    const std::string before = view();
    // The starting view is checked as well: the original text for a file, the link line plus that
    // text for a link into /run, and the link line plus "(none)" for a dangling one.
    EXPECT_EQ(before, d.resolvLink.empty()
                          ? d.original
                          : "-> " + d.resolvLink + "\n" +
                                (kind == ResolvConf::linkIntoRun ? d.original : "(none)"));
    {
      SCOPED_TRACE("the sandbox as the unit sets it");
      const std::string status = slurpFile("/proc/" + std::to_string(d.pid()) + "/status");
      EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;
      // NET_ADMIN NET_RAW SETUID SETGID KILL SYS_PTRACE DAC_READ_SEARCH CHECKPOINT_RESTORE and
      // nothing else.
      EXPECT_NE(status.find("CapEff:\t00000100000830e4\n"), std::string::npos) << status;
      // The bounding set limits what a later exec could gain, so it has to be as narrow as the
      // effective set.
      EXPECT_NE(status.find("CapBnd:\t00000100000830e4\n"), std::string::npos) << status;
      const std::string mounts = slurpFile("/proc/" + std::to_string(d.pid()) + "/mountinfo");
      // In mountinfo the mount point is followed by its options, so this matches a mount at /
      // whose options begin with ro.
      EXPECT_TRUE(
          std::regex_search(mounts, std::regex(R"((^|\n)[0-9]+ [0-9]+ [0-9:]+ [^ ]+ / ro,)")))
          << mounts << slurpFile(d.log.string());
      // With a regular file, resolv.conf is a writable mount of its own. With a link, /etc is
      // read-only, so the link cannot be replaced and the text has to be written to its target.
      EXPECT_TRUE(std::regex_search(
          mounts,
          std::regex(kind == ResolvConf::file ? R"( /etc/resolv.conf rw,)" : R"( /etc ro,)")))
          << mounts;
      // Started with the unit's soft limit of 1024, raised to its hard one.
      const std::string limits = slurpFile("/proc/" + std::to_string(d.pid()) + "/limits");
      std::smatch open;
      ASSERT_TRUE(std::regex_search(limits, open,
                                    std::regex(R"(Max open files +([0-9]+) +([0-9]+) +files)")))
          << limits;
      // The first number is the soft limit and the second the hard one. Equality alone would also
      // hold if both were 1024, which the next check rules out.
      EXPECT_EQ(open[1], open[2]) << limits;
      EXPECT_GT(std::stol(open[1]), 1024) << limits;
    }
    App app(d.socket);
    {
      SCOPED_TRACE("connected: DNS published in /etc/resolv.conf");
      std::string reply = app.send(start);
      EXPECT_EQ(stateOf(reply), "connected") << reply << slurpFile(d.log.string());
      // For a link, the expected text begins with the same target as before the connection, so
      // publishing DNS must write through the link.
      EXPECT_EQ(view(), (d.resolvLink.empty() ? "" : "-> " + d.resolvLink + "\n") + ours +
                            (kind == ResolvConf::danglingLink ? " and run/systemd" : ""));
      EXPECT_NE(reply.find("\"dnsProtected\":true"), std::string::npos) << reply;
    }
    {
      SCOPED_TRACE("stopped: put back");
      EXPECT_EQ(stateOf(app.send("stop")), "disconnected");
      EXPECT_EQ(view(), before);
    }
    {
      SCOPED_TRACE("the helper killed while connected: put back by the next one");
      ASSERT_EQ(stateOf(app.send(start)), "connected");
      // Shows that the connection did change the view; otherwise the match after the restart would
      // prove nothing about recovery.
      ASSERT_NE(view(), before);
      d.stop(SIGKILL);
      ASSERT_TRUE(d.start()) << slurpFile(d.log.string());
      EXPECT_TRUE(d.waitLog("undid the session a previous run left"));
      EXPECT_EQ(view(), before);
      // The saved original is used up by the recovery and must not remain for a later session.
      EXPECT_FALSE(fs::exists(d.state / "resolv.conf.original"));
    }
    // The sandbox lets the helper write resolv.conf but not create a file beside it in /etc, so
    // the log must not mention a temporary one.
    EXPECT_EQ(slurpFile(d.log.string()).find("resolv.conf.tmp"), std::string::npos)
        << slurpFile(d.log.string());
  }
}

// An engine that leaves a process holding its standard output, and takes
// 1.2 s to end once its input closed: the stop is answered within 2 s, a
// status asked during it at once, and nothing the engine started is left.
TEST(DaemonRootTest, WhatTheEngineLeavesBehindHoldsNothingUp) {
  DaemonRun d(HELPER_ENGINE_STUB, Confined::no, ResolvConf::file, "engine-lingers");
  if (!d.net.ok) GTEST_SKIP() << "needs root, ip netns and ping";
  std::ofstream(d.dir / "params") << kParams;
  ASSERT_TRUE(d.start()) << slurpFile(d.log.string());
  // Two clients are needed because send waits for its reply: the first is busy with the stop while
  // the second asks for the status.
  App app(d.socket), other(d.socket);
  ASSERT_EQ(stateOf(app.send("start params=@" + (d.dir / "params").string())), "connected")
      << slurpFile(d.log.string());
  auto rec = decodeRecord(slurpFile((d.state / "session.json").string()));
  ASSERT_TRUE(rec && rec->enginePid > 0);
  const pid_t engine = static_cast<pid_t>(rec->enginePid);
  // Collected before the stop, since a child is handed to another parent when the engine ends and
  // could no longer be found through it.
  const auto left = testing::childrenOf(engine);
  ASSERT_EQ(left.size(), 1u) << "the positive control: the engine left a process running";

  using Clock = std::chrono::steady_clock;
  std::string stopped;
  Clock::time_point stopAsked, stopAnswered;
  // The thread writes these variables and the test reads them after join, so they need no lock. No
  // ASSERT may stand in between: its early return would destroy a running thread and end the whole
  // test program.
  std::thread stopper([&] {
    stopAsked = Clock::now();
    stopped = app.send("stop");
    stopAnswered = Clock::now();
  });
  // Gives the stop a head start of 100 ms. The engine needs 1.2 s to end, so the status request
  // arrives well inside that time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto statusAsked = Clock::now();
  const std::string status = other.send("status");
  const auto statusAnswered = Clock::now();
  stopper.join();
  EXPECT_EQ(stateOf(stopped), "disconnected") << stopped;
  // The engine's own 1.2 s leaves 0.8 s for the rest, so waiting for the process that holds its
  // output open would break this limit.
  EXPECT_LT(stopAnswered - stopAsked, std::chrono::seconds(2));
  EXPECT_EQ(stateOf(status), "disconnected") << status;
  EXPECT_LT(statusAnswered - statusAsked, std::chrono::seconds(1));
  // The order of the answers shows that the status did not queue behind the stop, which a short
  // duration alone would not.
  EXPECT_LT(statusAnswered, stopAnswered) << "the status came during the stop";
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::cout << "[ figure ] stop with a process left behind: "
            << duration_cast<milliseconds>(stopAnswered - stopAsked).count()
            << " ms (the engine itself takes 1200 ms to end); a status during it: "
            << duration_cast<milliseconds>(statusAnswered - statusAsked).count() << " ms\n";
  EXPECT_TRUE(testing::ended(engine));
  // The engine must be gone by the time the stop is answered; the process it left gets up to one
  // more second.
  EXPECT_TRUE(testing::endsWithin(left[0], std::chrono::seconds(1)));
  EXPECT_FALSE(fs::exists(d.state / "session.json"));
}

TEST(DaemonRootTest, StartUpAndRefusals) {
  DaemonRun d;
  if (!d.net.ok) GTEST_SKIP() << "needs root, ip netns and ping";
  {
    SCOPED_TRACE("a regular file at the socket path: start-up fails");
    fs::create_directories(d.dir);
    std::ofstream(d.socket) << "x";
    EXPECT_FALSE(d.start());
    // The start has to fail with exit status 1 while something other than a socket occupies the
    // path. The file is removed afterwards so that the same DaemonRun can start normally.
    EXPECT_EQ(d.waitEnd(), 1);
    fs::remove(d.socket);
  }
  ASSERT_TRUE(d.start()) << slurpFile(d.log.string());
  // A client that is not the app is refused, with the reason in the log.
  int rc = platform::testing::Sh(std::string(HELPER_PEER_CLIENT) + " " + d.socket);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(d.waitLog("refused a connection: not the Tivane VPN app: "));
  {
    SCOPED_TRACE("the app with a user's library preloaded: refused; the plain app below passes");
    const std::string lib = (d.dir / "libpreload.so").string();
    // A real library is copied so that the loader accepts it and the app still runs; the refusal
    // then comes from the helper and not from a failed load.
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", lib);
    // The new owner is not root, so the library is one that an ordinary user could change.
    ASSERT_EQ(chown(lib.c_str(), 65534, 65534), 0);
    const std::string reply = (d.dir / "preloaded.reply").string();
    platform::testing::Sh("LD_PRELOAD=" + lib + " " + HELPER_APP_STUB + " " + d.socket +
                          " network >" + reply);
    EXPECT_EQ(slurpFile(reply), "{\"version\":3,\"ok\":false,\"error\":\"NOT_ALLOWED\"}\n");
    EXPECT_TRUE(d.waitLog(
        "refused a connection: the app runs code that is not installed for all users: " + lib))
        << slurpFile(d.log.string());
  }
  App app(d.socket);
  std::string net = app.send("network");
  // The scope joins the uplink, its gateway and sixteen hex digits. The digits are matched by
  // shape, the rest exactly.
  EXPECT_TRUE(std::regex_match(net, std::regex(R"(\{"networkScope":"eth0/10\.80\.0\.1/[0-9a-f]{16}","version":3,"ok":true\})")))
      << net;
  EXPECT_EQ(app.send("renew"), "{\"version\":3,\"ok\":false,\"error\":\"NOT_CONNECTED\"}");
  EXPECT_TRUE(d.waitLog("refused renew: NOT_CONNECTED"));
  {
    SCOPED_TRACE("a flood of refused requests: the log grows by a bounded amount");
    const std::size_t from = slurpFile(d.log.string()).size();
    for (int i = 0; i < 300; ++i)
      ASSERT_NE(app.send("renew").find("NOT_CONNECTED"), std::string::npos);
    const std::string added = slurpFile(d.log.string()).substr(from);
    std::size_t lines = 0;
    // Moving on by one character after each hit finds the next occurrence, so this counts log
    // entries and not requests.
    for (auto at = added.find("refused renew: "); at != std::string::npos;
         at = added.find("refused renew: ", at + 1))
      ++lines;
    // A window may end during the flood: two bursts at most.
    EXPECT_LE(lines, 2u * kLogBurst) << added;
    // The size is limited as well as the count, which also covers lines with other wording that
    // the count above would miss.
    EXPECT_LT(added.size(), 2048u) << added;
    std::cout << "[ figure ] 300 refused requests added " << added.size() << " bytes to the log in "
              << lines << " lines\n";
  }
  EXPECT_EQ(d.stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(d.socket));
  // The socket goes with the helper, but the salt file stays in the state folder after the stop.
  EXPECT_TRUE(fs::exists(d.state / "network-salt"));
}

}  // namespace
}  // namespace tivane::helper
