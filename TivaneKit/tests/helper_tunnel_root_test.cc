// The app's tunnel control end to end: the real controller on the helper's
// real socket, the project's helper daemon starting the engine in a client
// namespace, the engine reaching the test gateway, which reaches an origin
// (nginx, dnsmasq) standing in for the health probe's hosts. The
// namespaces, the gateway and the engine's account are the demo's
// (testutil/tunnel_net.sh); nothing leaves them. Then the whole model over
// that tunnel, with tools/service-standin handing out 20-second leases: curl
// through it while leases renew and move to a second gateway, the gateway
// killed, the uplink taken down and up, and a sleep announced on a private
// bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <thread>

#include "TivaneKit/helper_tunnel_controller.h"
#include "TivaneKit/json_coding.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/app_model_session_power.h"
#include "TivaneKit/model/settings_store.h"
#include "TivaneKit/network_path.h"
#include "TivaneKit/tunnel_parameters.h"
#include "platform/async/offload.h"
#include "testutil/fake_helper.h"
#include "testutil/openssl_signer.h"
#include "testutil/real_loop.h"
#include "testutil/standin.h"
#include "testutil/test_dir.h"
#include "tools/logind-standin/private_bus.h"

namespace tivane::kit {
namespace {

namespace async = tivane::platform::async;
namespace fs = std::filesystem;

const fs::path& buildDir() {
  static const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  return dir;
}

std::string shellWord(const std::string& s) { return "'" + s + "'"; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// KEY=VALUE lines of the gateway's client values.
std::map<std::string, std::string> keyValues(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The Unix sockets `pid` holds in this network namespace.
std::vector<std::string> socketsOf(pid_t pid) {
  auto out = testing::runCommand("ss -xapH");
  std::vector<std::string> lines;
  std::istringstream in(out);
  const std::string mark = "pid=" + std::to_string(pid) + ",";
  for (std::string line; std::getline(in, line);) {
    if (line.find(mark) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Connected sockets in namespace `ns` on the socket file `path`.
std::vector<std::string> connectedOn(const std::string& ns, const std::string& path) {
  auto out = testing::runCommand("ip netns exec " + ns + " ss -xH");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(path) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

class HelperTunnelRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "namespaces and the helper need root";
    const std::pair<const char*, fs::path> binaries[] = {
        {"helper daemon", buildDir() / "helper" / "com.tivanevpn.helper"},
        {"engine", buildDir() / "engine" / "cmd" / "tivane-engine" / "tivane-engine"},
        {"test gateway", buildDir() / "tools" / "test-gateway" / "test-gateway"},
    };
    for (const auto& [what, path] : binaries) {
      if (!fs::exists(path)) GTEST_SKIP() << "no " << what << " built at " << path;
    }
    for (const char* tool : {"nginx", "dnsmasq", "openssl", "nft", "ss", "unshare"}) {
      if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    helper_ = binaries[0].second.string();
    script_ = (fs::path(TIVANE_SOURCE_DIR) / "TivaneKit" / "tests" / "testutil" / "tunnel_net.sh")
                  .string();
    tag_ = "tvat" + std::to_string(::getpid());
    netUp_ = true;
    std::string out = testing::runCommand(shellWord(script_) + " up " + tag_ + " " +
                                          shellWord(binaries[2].second.string()) + " " +
                                          shellWord(binaries[1].second.string()));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    dir_ = out;
    ASSERT_TRUE(!dir_.empty() && fs::is_directory(dir_))
        << "the namespaces did not come up: " << out;
    ns_ = tag_ + "c";
    path_ = dir_ + "/helper.socket";
    state_ = dir_ + "/state";
  }

  void TearDown() override {
    if (controller_) {
      controller_.reset();
      loop_.runUntil([] { return false; }, 0.2);
    }
    daemon_.reset();
    if (HasFailure() && !dir_.empty()) {
      std::cerr << "helper log:\n" << slurp(dir_ + "/helper.log");
    }
    if (netUp_) std::system((shellWord(script_) + " down " + tag_ + " " + shellWord(dir_)).c_str());
  }

  // The helper in the client namespace with its own mounts: the engine's
  // account, a resolv.conf of the run, the demo's CA as the only trust. The
  // app it answers is this test program.
  void startHelper() {
    const std::string d = dir_;
    std::string inner = "mount --bind " + d + "/passwd /etc/passwd && mount --bind " + d +
                        "/group /etc/group && mount --bind " + d +
                        "/resolv.conf /etc/resolv.conf && mount --bind " + d +
                        "/origin/ca.pem /etc/ssl/certs/ca-certificates.crt && exec " + helper_ +
                        " -socket " + path_ + " -state " + state_ + " -app " +
                        fs::read_symlink("/proc/self/exe").string() + " -engine " + d +
                        "/tivane-engine 2>>" + d + "/helper.log";
    daemon_ = std::make_unique<testing::Child>(
        std::vector<std::string>{"ip", "netns", "exec", ns_, "unshare", "-m", "sh", "-c", inner});
    ASSERT_TRUE(testing::waitForUnixSocket(path_)) << slurp(dir_ + "/helper.log");
  }

  // The gateway's client values as the app's settings.
  VlessSettings gatewaySettings(const std::string& paramsFile) {
    auto v = keyValues(slurp(paramsFile));
    VlessSettings s;
    s.address = v["ADDRESS"];
    s.port = std::stoll(v["PORT"]);
    s.id = v["ID"];
    s.flow = "VISION";
    s.security = "reality";
    s.serverName = v["SNI"];
    s.publicKey = v["PBK"];
    s.shortId = v["SID"];
    s.fingerprint = v["FP"];
    s.dns = std::vector<std::string>{v["DNS"]};
    return s;
  }
  // The app's own text for the gateway's client values.
  std::string appParams() {
    VlessSettings s = gatewaySettings(dir_ + "/params.txt");
    return VlessParams::build(s, s.address, RoutingMode::all, true);
  }

  // Runs `task` on the loop for at most `limit` seconds.
  template <class T>
  std::optional<TivaneError> run(Task<T> task, double limit, T* out = nullptr) {
    auto h = async::spawn(loop_, std::move(task));
    if (!loop_.runUntil([&] { return h.done(); }, limit)) {
      h.cancel();
      loop_.runUntil([&] { return h.done(); }, 40);
      ADD_FAILURE() << "the request took longer than " << limit << " s";
    }
    try {
      auto value = h.get();
      if constexpr (!std::is_void_v<T>) {
        if (out) *out = value;
      }
    } catch (const TivaneError& e) {
      return e;
    }
    return std::nullopt;
  }

  std::string helperStatus() {
    return HelperSocket::exchange(HelperRequest{"status"}.line(), path_, true, 5);
  }

  pid_t enginePid() {
    std::smatch m;
    std::string session = slurp(state_ + "/session.json");
    if (!std::regex_search(session, m, std::regex("\"enginePid\":([0-9]+)"))) return -1;
    return static_cast<pid_t>(std::stol(m[1]));
  }

  std::string helper_, script_, tag_, dir_, ns_, path_, state_;
  bool netUp_ = false;
  testing::RealLoop loop_;
  async::OffloadPool pool_{2};
  std::unique_ptr<testing::Child> daemon_;
  std::shared_ptr<HelperTunnelController> controller_;
};

TEST_F(HelperTunnelRoot, StartVerifyEngineDeathStop) {
  ASSERT_NO_FATAL_FAILURE(startHelper());
  const auto socketsBefore = socketsOf(::getpid());

  HelperTunnelController::Options o;
  o.socketPath = path_;
  o.pollInterval = 0.5;
  controller_ = HelperTunnelController::make(o, loop_, pool_);
  int drops = 0;  // the loop's thread only
  controller_->setUnexpectedStopHandler([&drops] { ++drops; });

  auto expiry = Date{static_cast<double>(::time(nullptr))} + 90;
  ASSERT_EQ(
      run(controller_->start(appParams(), expiry, LeaseTarget::location("gw"), std::nullopt), 40),
      std::nullopt);
  auto name = controller_->interfaceName();
  ASSERT_TRUE(name.has_value());
  EXPECT_TRUE(HelperTunnelController::isTunnelInterface(*name)) << *name;
  EXPECT_NE(testing::runCommand("ip -n " + ns_ + " link show").find(*name), std::string::npos);

  // The health probe went through the tunnel to the origin.
  ASSERT_EQ(run(controller_->verifyConnection(), 45), std::nullopt);
  EXPECT_TRUE(controller_->monitorRunning());
  EXPECT_EQ(drops, 0);

  // The engine dies: the helper holds the traffic, and the monitor reports
  // the drop once and ends.
  pid_t engine = enginePid();
  ASSERT_GT(engine, 1);
  ASSERT_EQ(::kill(engine, SIGKILL), 0);
  loop_.runUntil([&] { return drops > 0; }, 15);
  EXPECT_EQ(drops, 1);
  EXPECT_NE(helperStatus().find("\"state\":\"holding\""), std::string::npos);
  loop_.runUntil([] { return false; }, 2);  // four more poll intervals
  EXPECT_EQ(drops, 1);
  EXPECT_FALSE(controller_->monitorRunning());

  // The stop releases the hold; nothing is left on either end of the socket.
  ASSERT_EQ(run(controller_->stop(), 35), std::nullopt);
  EXPECT_FALSE(controller_->interfaceName().has_value());
  EXPECT_NE(helperStatus().find("\"state\":\"disconnected\""), std::string::npos);
  EXPECT_TRUE(testing::runCommand("ip -n " + ns_ + " link show").find(*name) == std::string::npos);
  loop_.runUntil([] { return false; }, 0.3);
  EXPECT_EQ(socketsOf(::getpid()), socketsBefore);
  EXPECT_EQ(connectedOn(ns_, path_), std::vector<std::string>{});
  EXPECT_EQ(drops, 1);
}

// The whole model over the real helper, signed in against the service
// stand-in, whose 60-second leases are renewed every 30 seconds: a renewal's
// apply took up to 26 s in a sanitizer run on a loaded two-core machine.
class ModelTunnelRoot : public HelperTunnelRoot {
 protected:
  using Phase = ConnectionStatus::Phase;
  struct Shown {
    Phase phase;
    std::optional<std::string> message;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  static constexpr const char* kOrigin = "192.0.0.100";
  static constexpr const char* kLost = "Connection lost. Reconnecting…";

  void SetUp() override {
    HelperTunnelRoot::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"curl", "tcpdump"}) {
      if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    ASSERT_NO_FATAL_FAILURE(startHelper());
    standin_ =
        std::make_unique<testing::StandIn>(testing::StandIn::Options{"session-token", 0, 20});
    ASSERT_TRUE(standin_->running());
    ASSERT_NO_FATAL_FAILURE(leaseOn("gw-1", gatewaySettings(dir_ + "/params.txt"), "192.0.0.97"));
    files_ = testing::freshTestDir("model-root-");
    defaults_ = std::make_unique<SettingsStore>(files_ / "settings.json");
    session_ = std::make_unique<HttpSession>(HttpSessionOptions{12, 12, standin_->caFile()});
    HelperTunnelController::Options o;
    o.socketPath = path_;
    o.pollInterval = 0.5;
    controller_ = HelperTunnelController::make(o, loop_, pool_);
    APIClient::Options api;
    api.healthy = [](HttpSession&, const std::string&) { return true; };
    model_ = std::make_unique<AppModel>(AppModel::Collaborators{
        loop_, ServiceConfiguration{standin_->url("/v1"), true}, store_, *controller_, "macos",
        "Test Mac", std::nullopt, *session_, *defaults_, std::move(api)});
    model_->updateChecks = false;
    model_->networkUpdates = false;
    model_->proxyUpdates = false;
    model_->changed = [this] {
      Shown now{model_->connection().phase, model_->connection().message()};
      if (shown_.empty() || !(shown_.back() == now)) shown_.push_back(now);
    };
  }

  void TearDown() override {
    pathWatch_ = {};
    sleep_.reset();
    if (model_) {
      model_->changed = nullptr;
      auto h = async::spawn(loop_, model_->connectionPart().disconnect(std::nullopt));
      loop_.runUntil([&] { return h.done(); }, 40);
      model_.reset();
      loop_.runUntil([] { return false; }, 0.5);
    }
    standin_.reset();
    gateway_.reset();
    if (!files_.empty()) fs::remove_all(files_);
    HelperTunnelRoot::TearDown();
  }

  void control(const std::string& route, const Json& body) {
    const std::string cmd = "curl -sf --cacert '" + standin_->caFile() +
                            "' -H 'Content-Type: application/json' -d '" + body.dump() + "' '" +
                            standin_->url("/stand-in/" + route) + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The leases that follow go to this gateway.
  void leaseOn(const std::string& id, const VlessSettings& settings, const std::string& exitIp) {
    control("lease-shape", Json{{"vless", parseJson(encodeJson(settings))},
                                {"gatewayId", id},
                                {"exitIp", exitIp},
                                {"seconds", 60}});
  }

  bool waitFor(const std::function<bool()>& done, double seconds) {
    return loop_.runUntil(done, seconds);
  }
  bool connected() const { return model_->connection().phase == Phase::connected; }

  void connectNow() {
    {
      auto h = async::spawn(
          loop_, model_->accountPart().signIn("ana@example.com", "correct horse battery"));
      ASSERT_TRUE(waitFor([&] { return h.done(); }, 30));
    }
    ASSERT_EQ(model_->phase(), AppPhase::signedIn);
    model_->setSelectedLocationId("sg");
    auto h = async::spawn(loop_, model_->connectionPart().connect(std::nullopt));
    ASSERT_TRUE(waitFor([&] { return h.done(); }, 90));
    ASSERT_TRUE(connected()) << model_->connection().message().value_or("no message")
                             << "\nhelper log:\n"
                             << slurp(dir_ + "/helper.log");
    ASSERT_TRUE(controller_->interfaceName());
    tunnelName_ = *controller_->interfaceName();
  }

  // One request through the client namespace's tunnel; the address the
  // origin saw it from, or none when it failed.
  std::optional<std::string> fetch(int n, double seconds = 4) {
    const std::string path = "/?probe=" + std::to_string(n) + "-" + std::to_string(::getpid());
    const std::string code = testing::runCommand(
        "ip netns exec " + ns_ + " curl -s -o /dev/null -w '%{http_code}' --max-time " +
        std::to_string(seconds) + " 'http://" + kOrigin + path + "' || true");
    if (code != "200") return std::nullopt;
    std::istringstream log(slurp(dir_ + "/origin/access.log"));
    for (std::string line; std::getline(log, line);) {
      if (line.find("GET " + path + " ") != std::string::npos)
        return line.substr(0, line.find(' '));
    }
    return "";
  }
  // fetch() run on a thread while the loop turns.
  std::optional<std::string> fetchNow(int n) {
    std::optional<std::string> seen;
    std::atomic<bool> done = false;
    std::thread t([&] {
      seen = fetch(n);
      done = true;
    });
    loop_.runUntil([&] { return done.load(); }, 10);
    t.join();
    return seen;
  }
  std::string helperState() {
    try {
      std::smatch m;
      const std::string status = helperStatus();
      if (std::regex_search(status, m, std::regex("\"state\":\"([a-z]+)\""))) return m[1];
    } catch (const std::exception&) {
    }
    return "";
  }
  bool shownEver(const Shown& s) const {
    return std::find(shown_.begin(), shown_.end(), s) != shown_.end();
  }

  // The client namespace's network path, as the app's path watch would
  // report it, handed to the model on the loop.
  void watchPath() {
    const std::string netns = "/var/run/netns/" + ns_;
    const std::string tunnel = tunnelName_;
    pathWatch_ = std::jthread([this, netns, tunnel](std::stop_token stop) {
      const int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
      ::close(fd);
      std::optional<bool> last;
      while (!stop.stop_requested()) {
        const bool up = NetworkPath::current(tunnel).satisfied;
        if (up != last) {
          last = up;
          loop_.postFromThread([this, up] { model_->networkChanged(up); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }

  // A second gateway, seen by the origin from another address.
  VlessSettings secondGateway() {
    const std::string gateway = (buildDir() / "tools" / "test-gateway" / "test-gateway").string();
    std::string params = testing::runCommand(shellWord(script_) + " second " + tag_ + " " +
                                             shellWord(dir_) + " " + shellWord(gateway));
    while (!params.empty() && params.back() == '\n') params.pop_back();
    return gatewaySettings(params);
  }

  fs::path files_;
  MemoryStore store_;
  std::unique_ptr<testing::StandIn> standin_;
  std::unique_ptr<SettingsStore> defaults_;
  std::unique_ptr<HttpSession> session_;
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<SleepWatch> sleep_;
  std::unique_ptr<testing::Child> gateway_;
  std::vector<Shown> shown_;
  std::string tunnelName_;
  std::jthread pathWatch_;
};

TEST_F(ModelTunnelRoot, CurlNeverFailsAcrossRenewalsAndAMoveChangesTheExitAddress) {
  ASSERT_NO_FATAL_FAILURE(connectNow());
  // Every 5 s for 3 minutes, from a thread, while the loop renews leases.
  std::vector<std::string> failures;
  int holds = 0;
  std::atomic<bool> done = false;
  std::thread curl([&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 36; ++i) {
      if (!fetch(i)) failures.push_back("request " + std::to_string(i));
      if (helperState() == "holding") ++holds;
      std::this_thread::sleep_until(start + std::chrono::seconds(5 * (i + 1)));
    }
    done = true;
  });
  loop_.runUntil([&] { return done.load(); }, 200);
  curl.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(holds, 0);
  ASSERT_TRUE(connected());
  ASSERT_TRUE(model_->connectionPart().lifecycle().renewer);
  EXPECT_GE(model_->connectionPart().lifecycle().renewer->renewals(), 4);
  EXPECT_EQ(model_->connectionPart().lifecycle().renewer->failedRenewals(), 0);
  EXPECT_EQ(fetchNow(100), "192.0.0.97") << "the first gateway's address toward the origin";

  // The next lease names another gateway: the renewal moves the tunnel.
  const VlessSettings second = secondGateway();
  ASSERT_NO_FATAL_FAILURE(leaseOn("gw-2", second, "198.51.100.2"));
  shown_.clear();
  const std::string moved =
      "Moved to another server in this location because the previous one became unavailable. "
      "Your IP address changed.";
  ASSERT_TRUE(waitFor([&] { return connected() && model_->connection().message() == moved; }, 120))
      << model_->connection().message().value_or("no message");
  EXPECT_TRUE(shownEver({Phase::connecting, "Checking the connection to Singapore…"}));
  EXPECT_EQ(model_->connection().serverId, "gw-2");
  EXPECT_EQ(model_->exitIp("sg"), "198.51.100.2");
  EXPECT_EQ(fetchNow(101), "198.51.100.2");
}

TEST_F(ModelTunnelRoot, DropHoldsOnlyAllowedTrafficNoInternetWaitsAndSleepHoldsUntilWake) {
  ASSERT_NO_FATAL_FAILURE(connectNow());
  watchPath();
  ASSERT_TRUE(fetchNow(1));

  // The gateway dies: a drop, the traffic held, a reconnect series.
  const std::string gatewayPid = slurp(dir_ + "/gateway/gateway.pid");
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(gatewayPid)), SIGKILL), 0);
  ASSERT_TRUE(waitFor(
      [&] {
        return model_->connection().phase == Phase::connecting &&
               model_->connection().message() == kLost;
      },
      90))
      << model_->connection().message().value_or("no message");
  EXPECT_EQ(model_->connectionPart().lifecycle().tunnelIntent, TunnelIntent::held);
  EXPECT_EQ(helperState(), "holding");
  // What leaves on the uplink while held: the tries toward the gateway only.
  {
    const std::string capture = dir_ + "/uplink.txt";
    testing::Child dump({"ip", "netns", "exec", ns_, "sh", "-c",
                         "exec tcpdump -n -l -i c0 ip > " + capture + " 2>/dev/null"});
    loop_.runUntil([] { return false; }, 1);
    std::atomic<bool> done = false;
    std::thread t([&] {
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(fetch(10 + i, 1)) << "through the hold";
      // The gateway's address stays allowed: this one is on the wire.
      testing::runCommand("ip netns exec " + ns_ +
                          " curl -s -o /dev/null --max-time 1 http://192.0.2.1:443/ || true");
      done = true;
    });
    loop_.runUntil([&] { return done.load(); }, 20);
    t.join();
    loop_.runUntil([] { return false; }, 1);
    const std::string captured = slurp(capture);
    EXPECT_NE(captured.find("192.0.2.2."), std::string::npos) << "the capture saw nothing";
    std::istringstream lines(captured);
    const std::regex address(R"((\d+\.\d+\.\d+\.\d+)(\.\d+)?[ :])");
    for (std::string line; std::getline(lines, line);) {
      for (std::sregex_iterator it(line.begin(), line.end(), address), end; it != end; ++it) {
        const std::string a = (*it)[1];
        EXPECT_TRUE(a == "192.0.2.2" || a == "192.0.2.1") << line;
      }
    }
  }

  // The uplink goes: the series waits for a network.
  ASSERT_EQ(std::system(("ip -n " + ns_ + " link set c0 down").c_str()), 0);
  const char* noInternet = "No internet connection. Tivane VPN connects again when it is back.";
  ASSERT_TRUE(waitFor([&] { return model_->connection().message() == noInternet; }, 40))
      << model_->connection().message().value_or("no message");
  EXPECT_FALSE(model_->connectionPart().lifecycle().online);
  EXPECT_TRUE(model_->connectionPart().lifecycle().waitingForNetwork);
  gateway_ = std::make_unique<testing::Child>(
      std::vector<std::string>{"ip", "netns", "exec", tag_ + "g",
                               (buildDir() / "tools" / "test-gateway" / "test-gateway").string(),
                               "--config", dir_ + "/gateway/settings.json"});
  loop_.runUntil([] { return false; }, 1);
  // Back: the next try no sooner than 10 s after the last one began.
  const Date lastTry = model_->connectionPart().lifecycle().lastReconnectAttempt;
  const double before = model_->clock().seconds;
  ASSERT_EQ(std::system(("ip -n " + ns_ + " link set c0 up && ip -n " + ns_ +
                         " route replace default via 192.0.2.1 dev c0 metric 500")
                            .c_str()),
            0);
  ASSERT_TRUE(waitFor([&] { return model_->connectionPart().lifecycle().online; }, 10));
  const double after = model_->clock().seconds;
  EXPECT_EQ(model_->connection().message(), kLost);
  // Due 10 s after the last try began, or at once when that has passed.
  ASSERT_TRUE(model_->connectionPart().lifecycle().reconnectAt);
  EXPECT_GE(model_->connectionPart().lifecycle().reconnectAt->seconds,
            std::max(lastTry.seconds + 10, before) - 0.01);
  EXPECT_LE(model_->connectionPart().lifecycle().reconnectAt->seconds,
            std::max(lastTry.seconds + 10, after) + 0.01);
  ASSERT_TRUE(waitFor([&] { return connected(); }, 90))
      << model_->connection().message().value_or("no message");
  EXPECT_GE(model_->connectionPart().lifecycle().lastReconnectAttempt.seconds,
            lastTry.seconds + 10 - 0.01);
  EXPECT_TRUE(fetchNow(20));

  // Sleep, as logind announces it on a bus of our own with a 5 s delay.
  tivane::testing::PrivateBus bus(5);
  ASSERT_TRUE(bus.started()) << "needs dbus-daemon and python3-gi";
  sleep_ = std::make_unique<SleepWatch>(*model_, bus.address());
  auto says = [&](const std::string& prefix, double seconds) -> std::optional<std::string> {
    std::optional<std::string> got;
    loop_.runUntil(
        [&] {
          auto l = bus.logind().line(0.01);
          if (l && l->rfind(prefix, 0) == 0) got = l;
          return got.has_value();
        },
        seconds);
    return got;
  };
  ASSERT_TRUE(says("inhibit sleep:shutdown", 10));
  bus.logind().say("sleep");
  auto released = says("released", 10);
  ASSERT_TRUE(released) << "the hold was not in force within the inhibitor's delay";
  EXPECT_LT(std::stod(released->substr(9)), 5.0);
  EXPECT_EQ(helperState(), "holding");
  EXPECT_EQ(model_->connection().message(), "Reconnecting after your computer woke up…");
  loop_.runUntil([] { return false; }, 2);
  bus.logind().say("wake");
  const double woke = static_cast<double>(::time(nullptr));
  ASSERT_TRUE(waitFor([&] { return connected(); }, 60))
      << model_->connection().message().value_or("no message");
  EXPECT_GE(model_->connectionPart().lifecycle().lastReconnectAttempt.seconds, woke + 3 - 1.01);
  EXPECT_TRUE(fetchNow(30));
  sleep_.reset();
}

}  // namespace
}  // namespace tivane::kit
