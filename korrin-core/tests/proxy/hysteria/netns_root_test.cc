// Hysteria between two network namespaces: curl and iperf3 in the client
// namespace reach nginx and iperf3 in the peer namespace through the client
// core's Hysteria outbound and a server core in the peer namespace, with
// BBR, with Brutal and with ngtcp2's own CUBIC, also through a tbf
// bottleneck with nft-made loss. Beside each tunnelled iperf3 run, the same
// run without the tunnel.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "features/routing/dispatcher.h"
#include "test_role.h"
#include "tests/proxy/hysteria/hysteria_cores.h"
#include "testutil/flow_inbound.h"
#include "testutil/nginx_peer.h"
#include "transport/internet/netns_fixture.h"

namespace korrin {
namespace {

namespace net = common::net;
namespace tt = tivane::platform::tls::testing;
using testutil::NginxPeer;

constexpr uint16_t kHysteriaPort = 8443;
constexpr const char* kServerIp = "10.201.1.2";  // the peer's end of c1/p1
constexpr uint64_t kBrutalRate = 1250000;        // bytes per second: 10 Mbit/s

net::Destination At(const char* ip, int port, net::Network n) {
  return net::Destination{net::ParseAddress(ip), net::Port(static_cast<std::uint16_t>(port)), n};
}

// The server core in a child process that entered the peer namespace, so
// that every socket and thread of it lives there; killed when this goes. The
// child runs this program afresh in the "core" role: a plain fork of a process
// whose threads may hold the log's lock once hung there for ever.
class ServerProcess {
 public:
  ServerProcess(const std::string& ns, const tt::TestPki& pki, uint16_t port,
                const testutil::HysteriaSide& side) {
    std::string config;
    if (!testutil::HysteriaServerConfig(pki, kServerIp, port, side).SerializeToString(&config))
      return;
    const std::string path = pki.dir.Write("server-" + std::to_string(port) + ".pb", config);
    int ready[2];
    if (pipe(ready) != 0) return;
    // Made before the fork: the child calls nothing that allocates.
    const std::string netns = "/run/netns/" + ns;
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
    env_s.push_back("TIVANE_TEST_ROLE=core");
    env_s.push_back("TIVANE_CORE_CONFIG=" + path);
    env_s.push_back("TIVANE_CORE_READY_FD=" + std::to_string(ready[1]));
    std::vector<char*> env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(2);
      execve(exe, argv, env.data());
      _exit(127);
    }
    close(ready[1]);
    char ok = 0;
    ready_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The child's side: the core of the file, then one byte on the descriptor once
// it listens, then nothing until it is killed.
int RunCore() {
  const char* path = std::getenv("TIVANE_CORE_CONFIG");
  const char* fd = std::getenv("TIVANE_CORE_READY_FD");
  if (path == nullptr || fd == nullptr) return 2;
  core::Config c;
  if (!c.ParseFromString(transport::internet::hysteria::testing::Slurp(path))) {
    std::cerr << "core role: " << path << " is not a core configuration\n";
    return 3;
  }
  auto core = testutil::StartedInstance(c);
  if (!core) return 3;
  char ok = 1;
  if (write(std::atoi(fd), &ok, 1) != 1) return 4;
  for (;;) pause();
}

const bool kCoreRole = tivane::testing::AddRole("core", RunCore);

double Goodput(const std::string& iperf_json, std::string* why) {
  auto j = nlohmann::json::parse(iperf_json, nullptr, false);
  if (j.is_discarded() || j.contains("error") || !j.contains("end")) {
    *why = iperf_json;
    return 0;
  }
  return j["end"]["sum_received"]["bits_per_second"].get<double>();
}

struct Case {
  const char* name;
  testutil::HysteriaSide server, client;
};

Case Cases(int i) {
  testutil::HysteriaSide bbr{"pass", "", {}};
  bbr.quic.set_congestion("bbr");
  testutil::HysteriaSide brutal{"pass", "", {}};
  brutal.quic.set_congestion("force-brutal");
  brutal.quic.set_brutal_up(kBrutalRate);
  brutal.quic.set_brutal_down(kBrutalRate);
  testutil::HysteriaSide cubic{"pass", "", {}};
  cubic.quic.set_congestion("reno");  // the QUIC layer's own stays: ngtcp2's CUBIC
  const Case all[] = {
      {"bbr", bbr, bbr}, {"brutal", brutal, brutal}, {"ngtcp2 cubic", cubic, cubic}};
  return all[i];
}
constexpr int kCases = 3;

// iperf3's server takes one test at a time and may still be ending the last
// one (its peer's goodbye lost on the lossy link): asks again for a while.
template <typename Net>
std::string Iperf(Net& net, const std::string& cmd) {
  std::string out;
  for (int i = 0; i < 20; ++i) {
    out = net.ClientOutput(cmd);
    if (out.find("the server is busy running a test") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return out;
}

TEST(HysteriaNetnsRoot, CurlAndIperfThroughTheTunnelWithBbrAndBrutal) {
  NEED_NET(net);
  if (!net->Sh("command -v iperf3 tc >/dev/null")) GTEST_SKIP() << "iperf3 or tc is missing";
  NginxPeer nginx;
  if (!nginx.Start(*net, &why)) GTEST_SKIP() << why;
  ASSERT_TRUE(net->SpawnInPeer({"iperf3", "-s", "-B", NginxPeer::kServer, "-p", "5201"}));
  tt::TestPki pki;
  const std::string direct_url =
      "http://" + std::string(NginxPeer::kServer) + ":" + std::to_string(NginxPeer::kPort);
  const std::string want =
      net->ClientOutput("sh -c 'curl -s --max-time 20 " + direct_url + "/big | sha256sum'");
  ASSERT_EQ(want.size(), 68u) << want;

  // One server process per controller.
  std::vector<std::unique_ptr<ServerProcess>> servers;
  for (int i = 0; i < kCases; ++i) {
    servers.push_back(
        std::make_unique<ServerProcess>(net->peer(), pki, kHysteriaPort + i, Cases(i).server));
    ASSERT_TRUE(servers.back()->ready());
  }

  for (int lossy = 0; lossy < 2; ++lossy) {
    if (lossy) {
      // A 20 Mbit/s bottleneck from the peer towards the client, and 2% of
      // the peer's packets to the client dropped.
      ASSERT_TRUE(net->Sh("ip netns exec " + net->peer() +
                          " tc qdisc add dev p1 root tbf rate 20mbit burst 32kbit latency 100ms"));
      ASSERT_TRUE(net->Sh("ip netns exec " + net->peer() +
                          " nft 'add table inet loss; add chain inet loss out { type filter hook "
                          "output priority 0; }; "
                          "add rule inet loss out oifname \"p1\" numgen random mod 100 < 2 drop'"));
    }
    for (int i = 0; i < kCases; ++i) {
      Case k = Cases(i);
      SCOPED_TRACE(std::string(k.name) + (lossy ? ", lossy link" : ", clean link"));
      auto client = testutil::HysteriaClientCore(
          pki, kServerIp, static_cast<uint16_t>(kHysteriaPort + i), k.client);
      ASSERT_TRUE(client);
      auto d = client->GetFeature<features::routing::Dispatcher>();
      testutil::FlowInbound web(*d, At(NginxPeer::kServer, NginxPeer::kPort, net::TCP),
                                At(NginxPeer::kServer, 5201, net::UDP));
      ASSERT_TRUE(net->InClient([&] { return web.Start(); }));
      const std::string url = "http://127.0.0.1:" + std::to_string(web.TcpPort());
      EXPECT_EQ(net->ClientOutput("curl -s --max-time 20 " + url + "/small"), "hello");
      EXPECT_EQ(net->ClientOutput("sh -c 'curl -s --max-time 60 " + url + "/big | sha256sum'"),
                want);

      testutil::FlowInbound perf(*d, At(NginxPeer::kServer, 5201, net::TCP),
                                 At(NginxPeer::kServer, 5201, net::UDP));
      ASSERT_TRUE(net->InClient([&] { return perf.Start(); }));
      // iperf3 sends its UDP to the port of its control connection: in the
      // client namespace that port is turned to the test inbound's UDP port.
      const std::string tcp_port = std::to_string(perf.TcpPort()),
                        udp_port = std::to_string(perf.UdpPort());
      ASSERT_TRUE(net->InClientSh(
          "nft 'add table ip hyr; add chain ip hyr out { type nat hook output priority -100; }; "
          "flush chain ip hyr out; add rule ip hyr out ip daddr 127.0.0.1 udp dport " +
          tcp_port + " redirect to :" + udp_port + "'"));
      std::string err;
      double tunnel =
          Goodput(Iperf(*net, "iperf3 -J -R -t 4 -c 127.0.0.1 -p " + tcp_port), &err);
      EXPECT_GT(tunnel, 0) << err;
      double direct = Goodput(
          Iperf(*net, "iperf3 -J -R -t 4 -c " + std::string(NginxPeer::kServer) + " -p 5201"),
          &err);
      EXPECT_GT(direct, 0) << err;
      // On a loaded machine iperf3's own control connection through the lossy
      // link has once been cut; one more run tells that from a dead path.
      nlohmann::json u;
      for (int run = 0; run < 2; ++run) {
        u = nlohmann::json::parse(
            Iperf(*net, "iperf3 -J -u -R -b 4M -l 1200 -t 3 -c 127.0.0.1 -p " + tcp_port),
            nullptr, false);
        if (u.is_discarded() || !u.contains("error")) break;
        std::cout << "iperf3 -u through the tunnel: " << u["error"] << "\n";
      }
      ASSERT_FALSE(u.is_discarded());
      ASSERT_FALSE(u.contains("error")) << u["error"];
      const auto& usum = u["end"]["sum"];
      EXPECT_GT(usum["packets"].get<double>(), 0);
      EXPECT_LT(usum["lost_percent"].get<double>(), 50);
      std::cout << "goodput " << k.name << (lossy ? " lossy" : " clean") << ": hysteria "
                << tunnel / 1e6 << " Mbit/s, kernel TCP without the tunnel " << direct / 1e6
                << " Mbit/s, iperf3 -u loss " << usum["lost_percent"].get<double>() << "%\n";
      RecordProperty(std::string(k.name) + (lossy ? "_lossy" : "_clean") + "_mbps",
                     std::to_string(tunnel / 1e6));
      perf.Stop();
      web.Stop();
      (void)client->Close();
    }
  }
}

}  // namespace
}  // namespace korrin
