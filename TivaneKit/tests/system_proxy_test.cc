/*
 * Checks how proxy settings from a dictionary, from environment variables and from GNOME's
 * gsettings become one settings value, and what follows from it: whether the browser bypasses the
 * tunnel, which local port the proxy uses, which app owns that port and what the user is told.
 * Most tests are plain tables of input and wanted result. The last two run gsettings, socat and ss
 * for real and are skipped where those programs are missing. The chosen language is shared by the
 * whole process, so the test that sets it also resets it.
 */
#include "TivaneKit/system_proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "TivaneKit/l10n.h"
#include "TivaneKit/process_runner.h"
#include "testutil/nginx.h"

namespace tivane::kit {
namespace {

using S = SystemProxySettings;
using P = S::Proxy;

TEST(SystemProxy, ReadsTheSystemDictionary) {
  struct Case {
    const char* name;
    ProxyDictionary d;
    S want;
  };
  // The wanted value lists the HTTP, HTTPS and SOCKS proxies, the PAC address and auto-discovery,
  // in that order. A proxy counts only with a numeric flag that is on, a host that isn't empty and
  // a port other than zero. Port 1080.7 is cut to 1080. 1e300 is held at INT64_MAX, because
  // converting a double that doesn't fit into an integer is undefined behaviour.
  const Case cases[] = {
      {"http proxy",
       {{"HTTPEnable", 1.0}, {"HTTPProxy", std::string("10.0.0.1")}, {"HTTPPort", 3128.0}},
       S{P{"10.0.0.1", 3128}, std::nullopt, std::nullopt, std::nullopt, false}},
      {"port zero", {{"HTTPEnable", 1.0}, {"HTTPProxy", std::string("h")}, {"HTTPPort", 0.0}}, S{}},
      {"port missing", {{"HTTPEnable", 1.0}, {"HTTPProxy", std::string("h")}}, S{}},
      {"empty host",
       {{"HTTPEnable", 1.0}, {"HTTPProxy", std::string("")}, {"HTTPPort", 80.0}},
       S{}},
      {"flag off", {{"HTTPEnable", 0.0}, {"HTTPProxy", std::string("h")}, {"HTTPPort", 80.0}}, S{}},
      {"flag as text",
       {{"HTTPEnable", std::string("1")}, {"HTTPProxy", std::string("h")}, {"HTTPPort", 80.0}},
       S{}},
      {"fractional port",
       {{"SOCKSEnable", 1.0}, {"SOCKSProxy", std::string("h")}, {"SOCKSPort", 1080.7}},
       S{std::nullopt, std::nullopt, P{"h", 1080}, std::nullopt, false}},
      {"huge port",
       {{"SOCKSEnable", 1.0}, {"SOCKSProxy", std::string("h")}, {"SOCKSPort", 1e300}},
       S{std::nullopt, std::nullopt, P{"h", INT64_MAX}, std::nullopt, false}},
      {"pac empty",
       {{"ProxyAutoConfigEnable", 1.0}, {"ProxyAutoConfigURLString", std::string("")}},
       S{}},
      {"pac",
       {{"ProxyAutoConfigEnable", 1.0},
        {"ProxyAutoConfigURLString", std::string("http://x/p.pac")}},
       S{std::nullopt, std::nullopt, std::nullopt, "http://x/p.pac", false}},
      {"discovery",
       {{"ProxyAutoDiscoveryEnable", 1.0}, {"ExceptionsList", std::monostate{}}},
       S{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(S(c.d), c.want) << c.name;
}

TEST(SystemProxy, LoopbackHosts) {
  // Letter case, leading zeros and the brackets around an IPv6 address make no difference, and the
  // block counts up to 127.255.255.255.
  for (const char* h :
       {"127.0.0.1", "127.000.0.1", "LOCALHOST", "[::1]", "::1", "127.255.255.255"}) {
    EXPECT_TRUE(SystemProxy::isLoopback(h)) << h;
  }
  // Only the plain spellings count: the short form 127.1, a trailing dot and the IPv4-mapped
  // address are all refused, as is an octet outside 0 to 255.
  for (const char* h : {"127.1", "127.0.0.256", "127.0.0.1.", "10.0.0.1", "::ffff:127.0.0.1", "",
                        "[]", "127.0.0.-1", "localhost.", "128.0.0.1"}) {
    EXPECT_FALSE(SystemProxy::isLoopback(h)) << h;
  }
}

TEST(SystemProxy, SkipsAndLocalPort) {
  struct Case {
    const char* name;
    S s;
    bool skips;
    std::optional<int64_t> port;
  };
  auto pac = [](const char* url) {
    return S{std::nullopt, std::nullopt, std::nullopt, std::string(url), false};
  };
  // A manual proxy bypasses the tunnel even when it is remote, but a PAC address does so only when
  // its host is loopback. The port is that of a loopback proxy: a remote HTTP proxy is passed over
  // for local SOCKS on 7891, and HTTPS on 7892 wins over HTTP on 7890. A PAC address without a
  // port gives 443 for https and 80 for http or no scheme.
  const Case cases[] = {
      {"remote http", S{P{"proxy.corp", 3128}, std::nullopt, std::nullopt, std::nullopt, false},
       true, std::nullopt},
      {"remote http, local socks",
       S{P{"proxy.corp", 3128}, std::nullopt, P{"127.0.0.1", 7891}, std::nullopt, false}, true,
       7891},
      {"https before http",
       S{P{"127.0.0.1", 7890}, P{"localhost", 7892}, std::nullopt, std::nullopt, false}, true,
       7892},
      {"pac with port", pac("http://127.0.0.1:7890/proxy.pac"), true, 7890},
      {"pac https no port", pac("https://localhost/proxy.pac"), true, 443},
      {"pac http on [::1]", pac("HTTP://[::1]/p.pac"), true, 80},
      {"pac without scheme", pac("//127.0.0.1/p.pac"), true, 80},
      {"pac remote", pac("http://wpad.corp/wpad.dat"), false, std::nullopt},
      {"pac unparsable", pac("not a url"), false, std::nullopt},
      {"discovery only", S{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true}, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemProxy::skipsTivane(c.s), c.skips) << c.name;
    EXPECT_EQ(SystemProxy::localPort(c.s), c.port) << c.name;
  }
}

TEST(SystemProxy, KnownAppsLookupCacheAndNote) {
  // Pins the size of the table, so adding or removing an app means changing this number.
  EXPECT_EQ(SystemProxy::knownApps().size(), 24u);
  // Process names differ from the app's display name in letter case or altogether; the lookup
  // returns the display name.
  EXPECT_EQ(SystemProxy::knownApp("ClashX PRO"), "ClashX");
  EXPECT_EQ(SystemProxy::knownApp("verge-mihomo-alpha"), "Clash Verge");
  EXPECT_EQ(SystemProxy::knownApp("firefox"), std::nullopt);

  int scans = 0;
  // Takes the place of the process search and counts its calls, which is how the checks below tell
  // a cached answer from a fresh one.
  ProxyAppLookup lookup([&](int64_t port) -> std::optional<std::string> {
    ++scans;
    return port == 7890 ? std::optional<std::string>("ClashX Pro") : std::nullopt;
  });
  // The answer found at 1000 still serves at 1059 but not at 1060: an entry lives for less than 60
  // seconds.
  EXPECT_EQ(lookup.app(7890, Date{1000}), "ClashX");
  EXPECT_EQ(lookup.app(7890, Date{1059}), "ClashX");
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(lookup.app(7890, Date{1060}), "ClashX");
  EXPECT_EQ(scans, 2);
  // The entry was stored at 1060, so 1000 lies before it and forces a new scan. Otherwise an entry
  // from the "future" could outlive its minute.
  EXPECT_EQ(lookup.app(7890, Date{1000}), "ClashX") << "the clock went back";
  EXPECT_EQ(scans, 3);
  // Port 1080 needs its own scan, the fourth; 30 seconds later the stored nullopt answers.
  EXPECT_EQ(lookup.app(1080, Date{1000}), std::nullopt);
  EXPECT_EQ(lookup.app(1080, Date{1030}), std::nullopt);
  EXPECT_EQ(scans, 4) << "an absent answer is cached too";

  L10n::setChosenLanguage(std::string("en"));
  EXPECT_EQ(SystemProxy::note("ClashX"),
            "ClashX is routing your browser around Tivane. Turn off System Proxy in ClashX.");
  EXPECT_EQ(SystemProxy::note(std::nullopt),
            "A system proxy is routing your browser around Tivane. Turn it off in your network "
            "settings.");
  L10n::setChosenLanguage(std::string("id"));
  EXPECT_EQ(SystemProxy::note("Surge"),
            "Surge mengalihkan browser Anda di luar Tivane. Matikan System Proxy di Surge.");
  // Back to no chosen language, or later tests in this process would get Indonesian texts.
  L10n::setChosenLanguage(std::nullopt);
}

TEST(SystemProxySource, EnvironmentVariables) {
  struct Case {
    SystemProxySource::Environment env;
    S want;
  };
  const Case cases[] = {
      {{{"http_proxy", "http://127.0.0.1:7890"}, {"HTTP_PROXY", "http://ignored:1"}},
       S{P{"127.0.0.1", 7890}, std::nullopt, std::nullopt, std::nullopt, false}},
      {{{"HTTPS_PROXY", "proxy.corp:3128"}},
       S{std::nullopt, P{"proxy.corp", 3128}, std::nullopt, std::nullopt, false}},
      {{{"all_proxy", "socks5h://user:pw@[::1]:1086"}},
       S{std::nullopt, std::nullopt, P{"::1", 1086}, std::nullopt, false}},
      {{{"all_proxy", "socks5://localhost"}},
       S{std::nullopt, std::nullopt, P{"localhost", 1080}, std::nullopt, false}},
      {{{"http_proxy", "http://h"}},
       S{P{"h", 80}, std::nullopt, std::nullopt, std::nullopt, false}},
      {{{"http_proxy", "http://:99"}, {"no_proxy", "*"}}, S{}},
      {{}, S{}},
  };
  for (const auto& c : cases) EXPECT_EQ(S(SystemProxySource::fromEnvironment(c.env)), c.want);
}

// GNOME's settings through the real gsettings, kept in a key file of our own.
TEST(SystemProxySource, GnomeSettingsThroughGsettings) {
  if (access("/usr/bin/gsettings", X_OK) != 0) GTEST_SKIP() << "no gsettings";
  // The process id keeps test runs at the same time out of each other's directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("tivane-gsettings-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The keyfile backend with its directory under our own path keeps the user's real desktop
  // settings out of the test. http_proxy is there to show when the environment is used and when
  // GNOME's settings replace it.
  SystemProxySource::Environment env{{"GSETTINGS_BACKEND", "keyfile"},
                                     {"XDG_CONFIG_HOME", dir.string()},
                                     {"HOME", dir.string()},
                                     {"http_proxy", "http://10.9.9.9:1"}};
  // The same variables go to gsettings as KEY=value strings and to read() as a map, so both work
  // on one key file.
  std::vector<std::string> envList;
  for (const auto& [k, v] : env) envList.push_back(k + "=" + v);
  auto set = [&](const char* schema, const char* key, const char* value) {
    auto r = ProcessRunner::run({"/usr/bin/gsettings", "set", schema, key, value}, envList);
    ASSERT_TRUE(r && r->status == 0) << schema << " " << key;
  };
  // Mode none: the environment speaks.
  EXPECT_EQ(S(SystemProxySource::read(env)),
            (S{P{"10.9.9.9", 1}, std::nullopt, std::nullopt, std::nullopt, false}));

  set("org.gnome.system.proxy", "mode", "manual");
  set("org.gnome.system.proxy.socks", "host", "127.0.0.1");
  set("org.gnome.system.proxy.socks", "port", "7891");
  set("org.gnome.system.proxy.http", "host", "it's.corp");
  // No HTTP port was set, so 8080 is the schema's default. The apostrophe makes gsettings print
  // the host in double quotes instead of single ones, which the reader must also unwrap. The proxy
  // from the environment no longer appears.
  S manual(SystemProxySource::read(env));
  EXPECT_EQ(manual,
            (S{P{"it's.corp", 8080}, std::nullopt, P{"127.0.0.1", 7891}, std::nullopt, false}));
  EXPECT_EQ(SystemProxy::localPort(manual), 7891);

  set("org.gnome.system.proxy", "mode", "auto");
  // The manual hosts are still stored, but the mode decides. Auto without an address means
  // discovery; once an address is set, the next read gives a PAC address.
  S discovery(SystemProxySource::read(env));
  EXPECT_TRUE(discovery.autoDiscovery);
  EXPECT_FALSE(SystemProxy::skipsTivane(discovery));
  set("org.gnome.system.proxy", "autoconfig-url", "http://127.0.0.1:7890/proxy.pac");
  S pac(SystemProxySource::read(env));
  EXPECT_EQ(pac.autoConfigURL, "http://127.0.0.1:7890/proxy.pac");
  EXPECT_EQ(SystemProxy::localPort(pac), 7890);
  std::filesystem::remove_all(dir);
}

// socat under a renamed copy whose name is in the table, found as ss finds it.
TEST(SystemProxy, ListeningProcessAgreesWithSs) {
  if (access("/usr/bin/socat", X_OK) != 0 || access("/usr/bin/ss", X_OK) != 0)
    GTEST_SKIP() << "no socat or ss";
  auto dir =
      std::filesystem::temp_directory_path() / ("tivane-proxyapp-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto exe = dir / "verge-mihomo-alpha";  // longer than the kernel's 15-character comm
  // A renamed copy gives the process a name from the app table without needing the app itself.
  std::filesystem::copy_file("/usr/bin/socat", exe,
                             std::filesystem::copy_options::overwrite_existing);
  int port = testing::freePort();
  // With fork, socat goes on listening after a connection instead of ending with it.
  std::string listen = "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
  std::vector<std::string> args{exe.string(), listen, "SYSTEM:true"};
  // posix_spawn wants a list ended by a null pointer. The entries point into the strings of args,
  // which must therefore stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), nullptr), 0);
  // Set up right after the spawn, so a failed ASSERT further down still ends the child. It waits
  // for the exit before deleting the directory that holds the running program, and the wait also
  // leaves no zombie.
  struct Reap {
    pid_t pid;
    std::filesystem::path dir;
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      std::filesystem::remove_all(dir);
    }
  } reap{pid, dir};

  std::string ss;
  // The spawn returns before socat has its socket, so ss is asked up to 100 times with 20 ms
  // between tries, at least two seconds in all.
  for (int i = 0; i < 100; ++i) {
    auto r = ProcessRunner::run({"/usr/bin/ss", "-Hltnp", "sport = :" + std::to_string(port)});
    if (r && r->output.find("pid=") != std::string::npos) {
      ss = r->output;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(ss.empty()) << "socat did not listen";
  std::smatch m;
  // ss writes the owner as (("name",pid=123,...; the first group takes the name, the second the
  // process id.
  ASSERT_TRUE(std::regex_search(ss, m, std::regex("\\(\\(\"([^\"]+)\",pid=([0-9]+)")));
  EXPECT_EQ(std::stol(m[2]), pid);
  EXPECT_EQ(m[1].str(), "verge-mihomo-al") << "ss shows the cut comm";

  // Unlike ss, the lookup must return all 18 characters of the name.
  auto name = SystemProxy::listeningProcessName(port);
  EXPECT_EQ(name, "verge-mihomo-alpha");
  EXPECT_EQ(SystemProxy::knownApp(*name), "Clash Verge");
  // Nothing listens on a free port, so there is no name.
  EXPECT_EQ(SystemProxy::listeningProcessName(testing::freePort()), std::nullopt);
}

}  // namespace
}  // namespace tivane::kit
