// The app's tunnel control end to end: the real controller on the helper's
// real socket, the project's helper daemon starting the engine in a client
// namespace, the engine reaching the test gateway, which reaches an origin
// (nginx, dnsmasq) standing in for the health probe's hosts. The
// namespaces, the gateway and the engine's account are the demo's
// (testutil/tunnel_net.sh); nothing leaves them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "TivaneKit/helper_tunnel_controller.h"
#include "TivaneKit/tunnel_parameters.h"
#include "platform/async/offload.h"
#include "testutil/fake_helper.h"
#include "testutil/openssl_signer.h"
#include "testutil/real_loop.h"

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

  // The app's own text for the gateway's client values.
  std::string appParams() {
    auto v = keyValues(slurp(dir_ + "/params.txt"));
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
    return VlessParams::build(s, v["ADDRESS"], RoutingMode::all, true);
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

}  // namespace
}  // namespace tivane::kit
