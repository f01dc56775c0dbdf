/*
 * Runs LinuxSystem against the real kernel and compares its answers with what ip, nft and the
 * files on disk show. The commands it is given have the macOS form (route, ifconfig, pfctl,
 * scutil), and the tests check their effect on Linux. Network tests build an UplinkNet and work
 * inside its client's namespace, and each test keeps its state in a scratch Folder. The route,
 * nftables and resolver tests take a snapshot, apply, undo and compare as text. Folder and Logs
 * are declared before the system that uses them, so that they outlive it.
 */
#include "helper/system/linux_system.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "helper/pf/anchor.h"
#include "testutil/error_text.h"
#include "testutil/uplink_net.h"

namespace tivane::helper {
namespace {
namespace fs = std::filesystem;
using testing::output;
using testing::text;
using testing::UplinkNet;

struct Folder {
  fs::path dir;
  explicit Folder(const std::string& stem) {
    dir = fs::temp_directory_path() / (stem + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Folder() { fs::remove_all(dir); }
  std::string operator/(const std::string& name) const { return (dir / name).string(); }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
  bool has(const std::string& l) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  }
};

LinuxSystem::Config config(const Folder& state, Logs& logs) {
  LinuxSystem::Config c;
  c.engine = "/nonesuch/engine";
  c.stateDir = state.dir.string();
  c.log = logs.sink();
  c.resolvConf = state / "resolv.conf";  // never the machine's own
  return c;
}

#define NEED_NET(net)     \
  UplinkNet net;          \
  if (!net.ok) GTEST_SKIP() << "needs root, ip netns and ping"

const Uplink kEth0{"10.80.0.1", "eth0"};

TEST(LinuxSystemRootTest, RoutesOfASessionAppliedAndRemoved) {
  NEED_NET(net);
  Folder state("helper-sys");
  Logs logs;
  const std::string before4 = net.client.output("ip route show"), before6 = net.client.output("ip -6 route show");
  net.client.run([&] {
    LinuxSystem sys(config(state, logs));
    EXPECT_EQ(sys.uplink().value(), kEth0);
    auto tun = sys.createTun();
    ASSERT_TRUE(tun.ok()) << tun.err();
    const std::string name = (*tun)->name();
    EXPECT_TRUE(std::regex_match(name, std::regex("utun[0-9]{1,4}")));
    EXPECT_EQ(text(sys.run({"/sbin/ifconfig", name, "inet", "172.19.0.2", "172.19.0.1", "netmask",
                            "255.255.255.252", "mtu", "1500", "up"})),
              "");
    EXPECT_EQ(
        text(sys.run({"/sbin/ifconfig", name, "inet6", "fd4f:7262:6973::2", "prefixlen", "64"})),
        "");
    // Read back with ip, not through sys, so that a wrong translation cannot confirm itself.
    std::string addr = net.client.output("ip addr show " + name);
    EXPECT_NE(addr.find("inet 172.19.0.2 peer 172.19.0.1/30"), std::string::npos) << addr;
    EXPECT_NE(addr.find("inet6 fd4f:7262:6973::2/64"), std::string::npos) << addr;
    EXPECT_NE(addr.find("mtu 1500"), std::string::npos) << addr;
    // Multi-queue, so that the engine reads it on every worker; owned from the
    // start, since any account may attach to an interface that has no owner.
    const std::string link = net.client.output("ip -d link show " + name);
    EXPECT_NE(link.find(" multi_queue "), std::string::npos) << link;
    EXPECT_NE(link.find(" user root "), std::string::npos) << link;

    auto server = serverRoute("203.0.113.1", kEth0.gateway, kEth0.interface);
    EXPECT_EQ(text(sys.run(server.add)), "");
    // A duplicate fails with the status and the text of the BSD route tool, and changes nothing:
    // one remove is enough later.
    EXPECT_EQ(text(sys.run(server.add)), "exit status 1");
    EXPECT_TRUE(logs.has("/sbin/route -n add -host 203.0.113.1 10.80.0.1: exit status 1: "
                         "route: writing to routing socket: File exists"));
    std::vector<Args> removes;
    for (const char* p : {"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4", "32.0.0.0/3",
                          "64.0.0.0/2", "128.0.0.0/1"}) {
      EXPECT_EQ(text(sys.run({"/sbin/route", "-n", "add", "-net", p, "-interface", name})), "")
          << p;
      removes.push_back({"/sbin/route", "-n", "delete", "-net", p, "-interface", name});
    }
    for (const char* p : {"2000::/3", "8000::/1"}) {
      EXPECT_EQ(text(sys.run({"/sbin/route", "-n", "add", "-inet6", p, "-interface", name})), "")
          << p;
      removes.push_back({"/sbin/route", "-n", "delete", "-inet6", p, "-interface", name});
    }
    std::string routes = net.client.output("ip route show");
    EXPECT_NE(routes.find("128.0.0.0/1 dev " + name), std::string::npos) << routes;
    EXPECT_NE(routes.find("203.0.113.1 via 10.80.0.1 dev eth0"), std::string::npos) << routes;

    // The internet goes through the tunnel; the uplink's own default route stays.
    EXPECT_EQ(sys.publicRouteInterfaces(), (std::vector<std::string>{name, name}));
    EXPECT_EQ(sys.uplink().value(), kEth0);
    EXPECT_EQ(sys.scopedRouteInterface("eth0", kProbeResolver), "eth0");
    EXPECT_EQ(sys.physicalUplink("eth0").value(), kEth0);
    EXPECT_EQ(sys.physicalUplink("").value(), kEth0);
    EXPECT_EQ(sys.physicalUplink(name).value(), kEth0);  // the netstat table decides
    EXPECT_TRUE(sys.physicalUplink("eth1").ok());        // no default of its own: the table's
    EXPECT_EQ(sys.interfaceIndex(name).value_or(0), if_nametoindex(name.c_str()));

    // Undone while the interface is still open: the kernel drops an interface's routes along with
    // it, and the deletes would then have nothing to find.
    for (const auto& r : removes) EXPECT_EQ(text(sys.run(r)), "");
    EXPECT_EQ(text(sys.run(server.remove)), "");
    (*tun)->close();
  });
  EXPECT_EQ(net.client.output("ip route show"), before4);
  EXPECT_EQ(net.client.output("ip -6 route show"), before6);

  // Without a default route there is no internet.
  ASSERT_EQ(net.client.sh("ip route del default"), 0);
  net.client.run([&] {
    LinuxSystem sys(config(state, logs));
    EXPECT_EQ(sys.uplink().err().code, "NO_INTERNET");
    EXPECT_EQ(sys.physicalUplink("eth0").err().code, "NO_INTERNET");
    // Neither a gateway nor an interface is given, so this is a usage error, 64. A program it does
    // not stand in for gets 127, the shell's status for a command not found, and an empty command
    // counts as success.
    EXPECT_EQ(text(sys.run({"/sbin/route", "-n", "add", "-net", "10.0.0.0/8"})), "exit status 64");
    EXPECT_EQ(text(sys.run({"/bin/sh", "-c", "true"})), "exit status 127");
    EXPECT_EQ(text(sys.run({})), "");
  });
}

TEST(LinuxSystemRootTest, HoldRulesInNftablesPassOnlyWhatTheyShould) {
  NEED_NET(net);
  Folder state("helper-nft");
  Logs logs;
  const std::string before = net.client.output("nft list ruleset");
  ASSERT_TRUE(net.reaches("203.0.113.1"));  // the probe would see a leak
  net.client.run([&] {
    LinuxSystem sys(config(state, logs));
    // An unknown command and rules it cannot translate both fail, and neither may leave a
    // half-made table: the listing below must equal the first one.
    EXPECT_EQ(text(sys.pfctl({"pfctl", "-s", "rules"}, "")), "not pfctl");
    EXPECT_EQ(text(sys.pfctl(pfctl::loadAnchor(), "pass all\n")), "exit status 1");
    EXPECT_EQ(net.client.output("nft list ruleset"), before);
    auto rules = anchorRules("", {"198.51.100.1"}, 270);
    EXPECT_EQ(text(sys.pfctl(pfctl::loadAnchor(), rules)), "");
    // The answers have the form that pf would print, since hasAppleAnchor and parsePFToken read
    // them as such; the rules themselves are in nftables.
    EXPECT_EQ(output(sys.pfctl(pfctl::showAnchorRules(), "")), "block drop quick all\n");
    EXPECT_TRUE(hasAppleAnchor(output(sys.pfctl(pfctl::showRules(), ""))));
    EXPECT_TRUE(parsePFToken(output(sys.pfctl(pfctl::enable(), ""))).has_value());
  });
  // The system that loaded the rules is already destroyed: the hold lives in the kernel until a
  // flush.
  EXPECT_FALSE(net.reaches("203.0.113.1"));  // the internet is held
  EXPECT_TRUE(net.reaches("198.51.100.1"));  // the allow table passes
  EXPECT_TRUE(net.reaches("10.80.0.1"));     // so does the local network
  // Loading again replaces the table as a whole.
  net.client.run([&] {
    LinuxSystem sys(config(state, logs));
    EXPECT_EQ(text(sys.pfctl(pfctl::loadAnchor(), anchorRules("", {}, 270))), "");
  });
  EXPECT_FALSE(net.reaches("198.51.100.1"));
  net.client.run([&] {
    LinuxSystem sys(config(state, logs));
    EXPECT_EQ(text(sys.pfctl(pfctl::flushAnchor(), "")), "");
    EXPECT_EQ(output(sys.pfctl(pfctl::showAnchorRules(), "")), "");
    EXPECT_EQ(text(sys.pfctl(pfctl::flushAnchor(), "")),
              "");  // flushing an empty anchor is fine
  });
  // Equal to the very first listing, so the flush removed the table itself and not just its rules.
  EXPECT_EQ(net.client.output("nft list ruleset"), before);
  EXPECT_TRUE(net.reaches("203.0.113.1"));
}

TEST(LinuxSystemRootTest, ResolverRewrittenRepairedAndRestored) {
  Folder state("helper-dns");
  Logs logs;
  const std::string conf = state / "resolv.conf";
  const std::string run = state / "run";  // stands for /run
  const std::string original = "# the machine's own\nnameserver 10.255.255.53\noptions edns0\n";
  const std::string ours =
      "# Tivane VPN: names resolve through the tunnel while it is connected\nnameserver "
      "172.19.0.1\n";
  // True when the answers name the tunnel's service and its resolver. An answer that does not
  // parse gives false, and so does a missing key, for which [] yields an empty list.
  auto primary = [](LinuxSystem& sys) {
    auto ipv4 = parseScutil(output(sys.scutil("show State:/Network/Global/IPv4\n")));
    auto dns = parseScutil(output(sys.scutil("show State:/Network/Global/DNS\n")));
    return ipv4 && dns && (*ipv4)["PrimaryService"] == std::vector<std::string>{std::string(kTunnelServiceID)} &&
           (*dns)["ServerAddresses"] == std::vector<std::string>{"172.19.0.1"};
  };
  const std::string publish = std::get<std::string>(tunnelServiceScript("utun7"));
  // What the folder holds, links by their text, files by their contents.
  auto tree = [&] {
    // The kept original is left out, as the test checks it by itself. is_symlink comes first,
    // because is_directory follows links and a dangling one would read as an empty file.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(state.dir)) {
      std::string name = e.path().lexically_relative(state.dir).string();
      if (name.starts_with(kResolvOriginal)) continue;
      out[name] = e.is_symlink()     ? "-> " + fs::read_symlink(e.path()).string()
                  : e.is_directory() ? "/"
                                     : slurp(e.path());
    }
    return out;
  };
  // The mode is set by chmod, since the umask would take bits from 01777. The target may be
  // missing, which is how the dangling row is made.
  auto linkTo = [&](const std::string& target, const std::string& folder, mode_t mode) {
    fs::create_directories(state / folder);
    ::chmod((state / folder).c_str(), mode);
    fs::create_symlink(target, conf);
  };
  struct Row {
    const char* name;
    std::function<void()> make;
    std::string written;  // where ours goes: the file itself or the link's target
  };
  // The written field tells whether a link was followed. For a link under one of the configured
  // roots, in a folder others cannot write, ours goes to the target and the link stays; otherwise
  // resolv.conf itself is replaced.
  Row rows[] = {
      {"a file", [&] { std::ofstream(conf) << original; }, "resolv.conf"},
      {"a link into /run",
       [&] {
         linkTo(run + "/resolvconf/resolv.conf", "run/resolvconf", 0755);
         std::ofstream(run + "/resolvconf/resolv.conf") << original;
       },
       "run/resolvconf/resolv.conf"},
      // A stopped systemd-resolved: the link's folder is gone too.
      {"a dangling relative link",
       [&] { linkTo("run/systemd/resolve/stub-resolv.conf", "run", 0755); },
       "run/systemd/resolve/stub-resolv.conf"},
      // Not followed: replaced, and the link put back.
      {"a link into a folder others may write",
       [&] {
         linkTo(run + "/user/resolv.conf", "run/user", 01777);
         std::ofstream(run + "/user/resolv.conf") << original;
       },
       "resolv.conf"},
      {"a link outside /run and /etc",
       [&] {
         std::ofstream(state / "stub.conf") << original;
         fs::create_symlink(state / "stub.conf", conf);
       },
       "resolv.conf"},
      {"nothing", [] {}, "resolv.conf"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.make();
    const auto before = tree();
    auto c = config(state, logs);
    c.resolvLinkRoots = {run, "/etc"};
    {
      // This system ends without restoring, so the one built later has nothing but the files on
      // disk to go by.
      LinuxSystem sys(c);
      EXPECT_FALSE(primary(sys));
      EXPECT_EQ(text(sys.scutil(publish)), "");
      EXPECT_TRUE(primary(sys));
      auto now = tree();
      EXPECT_EQ(now[r.written], ours);
      if (r.written != "resolv.conf") {
        EXPECT_EQ(now["resolv.conf"], before.at("resolv.conf"));
      }
      // Someone else rewrites it: no longer primary; publishing again repairs
      // it and keeps the first original.
      std::ofstream(state / r.written, std::ios::trunc) << "nameserver 8.8.8.8\n";
      EXPECT_FALSE(primary(sys));
      EXPECT_EQ(text(sys.scutil(publish)), "");
      EXPECT_TRUE(primary(sys));
    }
    // A later run of the helper (after a crash or a reboot) puts it back.
    LinuxSystem again(c);
    EXPECT_EQ(text(again.scutil(tunnelServiceRemoveScript())), "");
    EXPECT_EQ(tree(), before);
    EXPECT_FALSE(fs::exists(state / kResolvOriginal));
    EXPECT_EQ(text(again.scutil(tunnelServiceRemoveScript())),
              "");  // nothing kept: nothing to do
    EXPECT_EQ(tree(), before);
    fs::remove_all(state.dir);
    fs::create_directories(state.dir);
  }
}

// resolv.conf already holds the tunnel's text and nothing is kept (an earlier
// run's original lost): that text is never kept as the original, and the
// restore says that it has nothing to put back instead of passing in silence.
TEST(LinuxSystemRootTest, ResolverNeverKeepsItsOwnTextAsTheOriginal) {
  Folder state("helper-dns-ours");
  const std::string ours =
      "# Tivane VPN: names resolve through the tunnel while it is connected\nnameserver "
      "172.19.0.1\n";
  const std::string publish = std::get<std::string>(tunnelServiceScript("utun7"));
  struct Row {
    const char* name;
    std::string written;  // the file the system reads, relative to the folder
    bool link;
  };
  for (const Row& r :
       {Row{"a file", "resolv.conf", false}, Row{"a link into /run", "run/resolv.conf", true}}) {
    SCOPED_TRACE(r.name);
    fs::create_directories(state / "run");
    std::ofstream(state / r.written) << ours;
    if (r.link) fs::create_symlink(state / r.written, state / "resolv.conf");
    Logs logs;
    auto c = config(state, logs);
    c.resolvLinkRoots = {state / "run"};
    LinuxSystem sys(c);
    // Publishing succeeds, as the file already has the wanted text, but it must not create the
    // kept copy: a later restore would put back the tunnel's own resolver.
    EXPECT_EQ(text(sys.scutil(publish)), "");
    EXPECT_EQ(slurp(state / r.written), ours);
    EXPECT_FALSE(fs::exists(state / kResolvOriginal));
    EXPECT_TRUE(logs.has("DNS: " + (state / r.written) +
                         " already names the tunnel's resolver; it is not kept as the original"));
    EXPECT_NE(text(sys.scutil(tunnelServiceRemoveScript())), "");
    EXPECT_EQ(slurp(state / r.written), ours);
    EXPECT_TRUE(logs.has("DNS: " + (state / r.written) +
                         " names the tunnel's resolver and no original was kept to put back"));
    fs::remove_all(state.dir);
    fs::create_directories(state.dir);
  }
}

// Parallel runs share /etc, each behind its own mount namespace, and so do
// the files they leave beside resolv.conf for a moment: another run's
// temporary file neither stops a rewrite nor is touched by it, whether the
// folder is writable or read-only around a writable resolv.conf (the unit's
// sandbox, where such a name answers "exists" instead of "read-only").
TEST(LinuxSystemRootTest, ResolverWritesPastAnotherRunsTemporaryFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string original = "nameserver 192.0.2.53\n";
  const std::string ours =
      "# Tivane VPN: names resolve through the tunnel while it is connected\nnameserver "
      "172.19.0.1\n";
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "a read-only folder" : "a writable folder");
    Folder top("helper-dns-tmp");
    const std::string etc = top / "etc", conf = etc + "/resolv.conf", theirs = conf + ".tmp";
    fs::create_directories(etc);
    fs::create_directories(top / "state");
    std::ofstream(conf) << original;
    std::ofstream(theirs) << "another run's\n";
    // The child reports through a pipe, because a gtest failure noted in a forked child would not
    // reach this process.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      std::string report;
      // Without MS_PRIVATE, mounts made here could propagate back to the machine where / is
      // shared.
      bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
      // Order matters. Binding etc onto itself makes it a mount whose flags can change;
      // resolv.conf is then bound on top, as a bind of etc made later would hide it. The last call
      // turns just the folder's mount read-only and leaves the file's writable.
      if (ok && readOnly)
        ok = ::mount(etc.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
             ::mount(conf.c_str(), conf.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
             ::mount(nullptr, etc.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
      if (!ok) {
        report = std::string("mount: ") + std::strerror(errno);
      } else {
        Resolver::Paths paths;
        paths.resolvConf = conf;
        paths.stateDir = top / "state";
        Resolver r(paths);
        // The report has four parts: publish's error, the file, restore's error, the file. Without
        // errors the first and third are empty. A read-only folder lets no file be made or renamed
        // there, so the text has to be written in place.
        report = r.publish({"172.19.0.1"}, "utun0") + "|" + slurp(conf);
        report += "|" + r.restore() + "|" + slurp(conf);
      }
      (void)!::write(pipeFds[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buf[512];
    // Ends when the child's write end closes, which is why the parent closes its own first.
    // Reading comes before waitpid, as a child blocked on a full pipe would not exit.
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
      report.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(report, "|" + ours + "||" + original);
    EXPECT_EQ(slurp(theirs), "another run's\n");
    std::vector<std::string> left;
    // The child's binds showed this same folder, so a temporary file it forgot would be seen here.
    // The order of iteration is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(etc)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"resolv.conf", "resolv.conf.tmp"}));
    EXPECT_FALSE(fs::exists(top / ("state/" + std::string(kResolvOriginal))));
  }
}

TEST(LinuxSystemRootTest, RouteEventsWakeTheWatchOnlyForNetworkChanges) {
  NEED_NET(net);
  Folder state("helper-ev");
  Logs logs;
  net.client.run([&] {
    LinuxSystem sys(config(state, logs));
    OneSlot& events = sys.networkEvents();
    EXPECT_EQ(&events, &sys.networkEvents());
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    // The namespace's own set-up can still be arriving: IPv6 addresses leave
    // their tentative state (an address event) a second or more after the
    // link came up, later on a loaded machine. Start once they all have and
    // nothing has come for a second.
    for (int i = 0; i < 100 && net.client.sh("ip -6 addr show tentative | grep -q .") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (events.takeWithin(std::chrono::seconds(1))) {
    }
    // A host route is what serverRoute adds for the tunnel's server, and that must not count as a
    // change of network.
    ASSERT_EQ(net.client.sh("ip route add 203.0.113.1 via 10.80.0.1"), 0);
    settle();
    EXPECT_FALSE(events.take()) << "a host route woke the watch";
    ASSERT_EQ(net.client.sh("ip route replace default via 10.81.0.1 dev eth1"), 0);
    EXPECT_TRUE(events.takeWithin(std::chrono::seconds(2)));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(net.client.sh("ip route add 10.9" + std::to_string(i / 10) + "." +
                                                         std::to_string(i % 10) + ".0/24 via 10.80.0.1"),
                                           0);
    // The whole batch must have arrived before the first take, or a late one would fill the slot
    // again and break the second check.
    settle();
    EXPECT_TRUE(events.take());
    EXPECT_FALSE(events.take()) << "fifty changes, one signal";
    ASSERT_EQ(net.client.sh("ip link set eth1 down"), 0);
    EXPECT_TRUE(events.takeWithin(std::chrono::seconds(2)));
  });
}

TEST(LinuxSystemRootTest, ProcessesAccountsRecords) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Folder state("helper-proc");
  Logs logs;
  LinuxSystem sys(config(state, logs));
  EXPECT_TRUE(std::regex_match(sys.bootID(), std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
  auto me = sys.processStart(getpid());
  ASSERT_TRUE(me);
  // The same value on each read, so a PID with its start time names one process even after the PID
  // is reused.
  EXPECT_EQ(sys.processStart(getpid()), me);
  // 67,108,863 lies above the largest PID Linux gives out (4,194,304), so no process has it.
  EXPECT_FALSE(sys.processStart(0x3ffffff));
  {
    SCOPED_TRACE("on the boot clock, which setting the wall clock leaves alone");
    auto boot = [] {
      timespec t{};
      clock_gettime(CLOCK_BOOTTIME, &t);
      return std::int64_t{t.tv_sec} * 1'000'000 + t.tv_nsec / 1000;
    };
    const std::int64_t before = boot();
    pid_t child = fork();
    if (child == 0) {
      pause();
      _exit(0);
    }
    const std::int64_t after = boot();
    auto start = sys.processStart(child);
    // Killed and reaped before the assertion, which would return and leave the child paused.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(start);
    // The kernel counts in clock ticks: a tick either side.
    const std::int64_t tick = 1'000'000 / sysconf(_SC_CLK_TCK);
    // With 100 ticks a second a tick is 10,000 microseconds. A start rounded down to its tick can
    // lie before the reading taken ahead of the fork.
    EXPECT_GE(*start, before - tick);
    EXPECT_LE(*start, after + tick);
  }

  // A process that is not the engine gets no signal, whatever its start time.
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sleep", "sleep", "30", nullptr);
    _exit(1);
  }
  // Gives the child time to get through exec; until then it still runs the test's own program.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = sys.processStart(child);
  ASSERT_TRUE(start);
  // The first call has a wrong start time, the second the right one but a program other than the
  // configured engine; neither may signal it.
  sys.stopRecordedEngine(child, *start + 1);
  sys.stopRecordedEngine(child, *start);
  EXPECT_EQ(kill(child, 0), 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  {
    SCOPED_TRACE("the recorded engine itself: ended by its pidfd");
    auto c = config(state, logs);
    // The copy lies at the very path the configuration names, so the running program counts as the
    // engine; sleep has no handler, so SIGTERM ends it.
    c.engine = state / "tivane-engine";
    fs::copy_file("/bin/sleep", c.engine);
    fs::permissions(c.engine, fs::perms(0755));
    LinuxSystem withEngine(c);
    pid_t engine = fork();
    if (engine == 0) {
      execl(c.engine.c_str(), "tivane-engine", "30", nullptr);
      _exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto at = withEngine.processStart(engine);
    ASSERT_TRUE(at);
    withEngine.stopRecordedEngine(engine, *at);
    int status = 0;
    ASSERT_EQ(waitpid(engine, &status, 0), engine);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  }

  auto c = config(state, logs);
  c.engineAccount = "tivane-nonesuch";
  EXPECT_FALSE(LinuxSystem(c).engineUser());
  // This account exists, but ID 0 is refused, and the log says so; the unknown account above gives
  // no user either.
  c.engineAccount = "root";
  EXPECT_FALSE(LinuxSystem(c).engineUser());
  EXPECT_TRUE(logs.has("engine user root: unusable IDs 0:0"));

  Record r;
  r.owner = 400;
  r.ownerStart = 11;
  r.pf = PFRecord{"5550123", "boot", "utun3", {"203.0.113.7"}, 270};
  // Without a file there is no record; text that is not JSON counts the same, and a remove with
  // nothing there is harmless.
  EXPECT_FALSE(sys.loadRecord());
  EXPECT_EQ(text(sys.saveRecord(r)), "");
  struct stat st {};
  ASSERT_EQ(stat((state / "session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sys.loadRecord(), r);
  std::ofstream(state / "session.json", std::ios::trunc) << "{not json";
  EXPECT_FALSE(sys.loadRecord());
  sys.removeRecord();
  EXPECT_FALSE(fs::exists(state / "session.json"));
  sys.removeRecord();

  auto salt = sys.networkSalt();
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 32u);
  EXPECT_EQ(sys.networkSalt().value(), *salt);
}

TEST(LinuxSystemRootTest, RouterIdentityFromTheNeighbourTable) {
  NEED_NET(net);
  Folder state("helper-arp");
  Logs logs;
  // The address is taken from the router's own end of the link, so it does not depend on the table
  // under test. The newline that sysfs adds is cut off.
  std::string mac = net.router.output("cat /sys/class/net/eth0/address");
  mac = mac.substr(0, mac.find('\n'));
  net.client.run([&] {
    LinuxSystem sys(config(state, logs));
    auto info = sys.router(kEth0);
    ASSERT_TRUE(info);
    char text[32];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", info->mac[0], info->mac[1], info->mac[2],
                  info->mac[3], info->mac[4], info->mac[5]);
    EXPECT_EQ(text, mac);
    EXPECT_EQ(info->kind, "other");  // a veth is no hardware port
    // No neighbour has this address; the next line has the right address but on the wrong
    // interface. Both must give nothing instead of a wrong identity.
    EXPECT_FALSE(sys.router({"10.80.0.99", "eth0"}));
    EXPECT_FALSE(sys.router({"10.80.0.1", "eth1"}));
  });
}

}  // namespace
}  // namespace tivane::helper
