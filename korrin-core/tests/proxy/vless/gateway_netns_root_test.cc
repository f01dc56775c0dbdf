// Client -> gateway -> origin across three network namespaces: our core with
// the VLESS outbound in the client's, the test gateway in the middle, nginx
// and dnsmasq at the origin, which only the gateway can reach.
//
//   client: c0 10.202.1.1/24 ---- g0 10.202.1.2/24 :gateway (REALITY on 443)
//                                 g1 10.202.2.1/24 ---- o0 10.202.2.2/24 :origin
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "pki.h"
#include "proxy/vless/gateway_peer.h"
#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/session/session.h"
#include "common/task/pool.h"
#include "testutil/flow_inbound.h"
#include "transport/internet/socket_conn.h"
#include "transport/pipe/pipe.h"

namespace korrin::proxy::vless {
namespace {

namespace net = common::net;
namespace pt = tivane::platform::tls::testing;
using namespace std::chrono_literals;

constexpr const char* kGatewayIP = "10.202.1.2";
constexpr const char* kOriginIP = "10.202.2.2";

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
std::string Out(const std::string& cmd) { return testutil::RunCommand(cmd); }
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class ThreeNet {
 public:
  ThreeNet() {
    static int counter = 0;
    const std::string base = "tgw-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    c_ = base + "-c";
    g_ = base + "-g";
    o_ = base + "-o";
  }
  ~ThreeNet() {
    for (const auto& n : {c_, g_, o_}) {
      // Whatever still runs in a namespace goes with it.
      Sh("ip netns pids " + n + " | xargs -r kill -9");
      Sh("ip netns del " + n);
    }
  }
  bool Setup() {
    const std::string c = "ip -n " + c_ + " ", g = "ip -n " + g_ + " ", o = "ip -n " + o_ + " ";
    for (const std::string& s : std::vector<std::string>{
             "ip netns add " + c_, "ip netns add " + g_, "ip netns add " + o_,
             "ip link add c0 netns " + c_ + " type veth peer name g0 netns " + g_,
             "ip link add g1 netns " + g_ + " type veth peer name o0 netns " + o_,
             c + "addr add 10.202.1.1/24 dev c0", g + "addr add 10.202.1.2/24 dev g0",
             g + "addr add 10.202.2.1/24 dev g1", o + "addr add 10.202.2.2/24 dev o0",
             c + "link set lo up", c + "link set c0 up", g + "link set lo up", g + "link set g0 up",
             g + "link set g1 up", o + "link set lo up", o + "link set o0 up"}) {
      if (!Sh(s)) {
        ADD_FAILURE() << "failed: " << s;
        return false;
      }
    }
    return true;
  }
  std::string In(const std::string& ns) const { return "ip netns exec " + ns + " "; }
  const std::string& c() const { return c_; }
  const std::string& g() const { return g_; }
  const std::string& o() const { return o_; }

  // fn on a thread of its own inside the client namespace.
  template <class F>
  auto InClient(F fn) -> decltype(fn()) {
    return std::async(std::launch::async, [&] {
             int fd = open(("/run/netns/" + c_).c_str(), O_RDONLY | O_CLOEXEC);
             bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
             if (fd >= 0) close(fd);
             EXPECT_TRUE(entered);
             return fn();
           })
        .get();
  }

 private:
  std::string c_, g_, o_;
};

// Everything of one run: the namespaces, nginx and dnsmasq at the origin,
// the camouflage site and the gateway in the middle, and the client core.
struct Net {
  ThreeNet ns;
  pt::TestPki pki;
  testutil::TempFolder dir;
  std::unique_ptr<testutil::GatewayProcess> gateway;
  std::shared_ptr<core::Instance> client;

  bool Start(std::size_t bigBytes, std::int32_t muxConcurrency = 0) {
    if (!ns.Setup()) return false;
    // A sparse file is read as fast as the page cache goes; its hash is still checked.
    Out("truncate -s " + std::to_string(bigBytes) + " " + dir.path() + "/big");
    Out("head -c 1048576 /dev/urandom > " + dir.path() + "/small");
    const std::string d = dir.path();
    std::ofstream(d + "/nginx.conf")
        << "user root;\nworker_processes 1;\ndaemon on;\npid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/nginx.err;\nevents { worker_connections 256; }\n"
        << "http {\n access_log off;\n client_body_temp_path " << d << ";\n proxy_temp_path " << d
        << ";\n fastcgi_temp_path " << d << ";\n uwsgi_temp_path " << d << ";\n scgi_temp_path " << d
        << ";\n sendfile on;\n"
        << " server { listen " << kOriginIP << ":443 ssl; ssl_protocols TLSv1.3; ssl_certificate "
        << pki.cert_path << "; ssl_certificate_key " << pki.key_path << "; root " << d << "; }\n"
        << " server { listen " << kOriginIP << ":8442 ssl; ssl_protocols TLSv1.2; ssl_certificate "
        << pki.cert_path << "; ssl_certificate_key " << pki.key_path << "; root " << d << "; }\n}\n";
    if (!Sh(ns.In(ns.o()) + "/usr/sbin/nginx -p " + d + " -c " + d + "/nginx.conf")) {
      ADD_FAILURE() << "nginx did not start";
      return false;
    }
    if (!Sh(ns.In(ns.o()) + "dnsmasq --no-resolv --no-hosts --listen-address=" + kOriginIP +
            " --bind-interfaces --address=/gateway.test/10.9.8.7 --pid-file=" + d + "/dnsmasq.pid")) {
      ADD_FAILURE() << "dnsmasq did not start";
      return false;
    }
    // The camouflage site, for clients REALITY does not authenticate.
    Sh(ns.In(ns.g()) + "sh -c 'openssl s_server -accept 127.0.0.1:8443 -cert " + pki.cert_path + " -key " +
       pki.key_path + " -www </dev/null >/dev/null 2>&1 &'");
    gateway = std::make_unique<testutil::GatewayProcess>(dir, kGatewayIP, 443, "127.0.0.1:8443",
                                                         ns.In(ns.g()), 100);
    if (!gateway->WaitReady()) {
      ADD_FAILURE() << "gateway not ready: " << dir.Read("gateway.err");
      return false;
    }
    auto c = ns.InClient([&] {
      return testutil::GatewayClientCore(gateway->publicKey, kGatewayIP, 443, testutil::kGatewayUser,
                                         std::string(VISION), 0, muxConcurrency);
    });
    if (!c.ok()) {
      ADD_FAILURE() << c.err()->Error();
      return false;
    }
    client = *c;
    return true;
  }
  ~Net() {
    if (client) (void)client->Close();
    gateway.reset();
    Sh("kill $(cat " + dir.path() + "/nginx.pid) $(cat " + dir.path() + "/dnsmasq.pid)");
  }
  // A client-side inbound toward the origin, started in the client namespace.
  std::unique_ptr<testutil::FlowInbound> Inbound(std::uint16_t tcpPort, std::uint16_t udpPort) {
    auto d = client->GetFeature<features::routing::Dispatcher>();
    net::Address origin = net::ParseAddress(kOriginIP);
    auto in = std::make_unique<testutil::FlowInbound>(*d, net::Destination{origin, net::Port(tcpPort), net::TCP},
                                                      net::Destination{origin, net::Port(udpPort), net::UDP});
    bool ok = ns.InClient([&] { return in->Start(); });
    EXPECT_TRUE(ok);
    return in;
  }
};

// One TCP client toward a fixed destination through pipes, as the TUN stack
// hands flows over: the outbound can interrupt its end, and the client's
// socket is closed once the answer ends. Threads are made by the thread that
// starts it, so they stay in its namespace.
class PipeInbound {
 public:
  PipeInbound(features::routing::Dispatcher& d, net::Destination dest) : d_(d), dest_(std::move(dest)) {}
  ~PipeInbound() {
    shutdown(fd_, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    if (flow_.joinable()) flow_.join();
    close(fd_);
  }
  std::uint16_t Start() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    accept_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      flow_ = std::thread([this, c] { Serve(c); });
    });
    return ntohs(a.sin_port);
  }
  void Join() {
    if (accept_.joinable()) accept_.join();
    if (flow_.joinable()) flow_.join();
  }
  // When the outbound's Process returned.
  std::chrono::steady_clock::time_point ended;

 private:
  void Serve(int c) {
    auto conn = *transport::internet::SocketConn::New(c, net::SocketAddr::Kind::TCP);
    // Bounded as a stack connection's buffers are: with no limit the outbound
    // drains the gateway as fast as it sends, and a whole download can sit in
    // the pipe before the gateway dies.
    auto upPipe = transport::pipe::New({transport::pipe::WithSizeLimit(kPipeLimit)});
    auto downPipe = transport::pipe::New({transport::pipe::WithSizeLimit(kPipeLimit)});
    auto upR = upPipe.first;
    auto upW = upPipe.second;
    auto downR = downPipe.first;
    auto downW = downPipe.second;
    std::thread up([&] {
      (void)common::buf::Copy(*common::buf::NewReader(conn), *upW);
      (void)upW->Close();
    });
    std::thread down([&] {
      (void)common::buf::Copy(*downR, *common::buf::NewWriter(conn));
      // The client learns at once that the answer ended; the reader wakes.
      shutdown(c, SHUT_RDWR);
    });
    auto in = std::make_shared<common::session::Inbound>();
    in->Tag = "pipe-in";
    (void)d_.DispatchLink(common::session::ContextWithInbound(Context(), in), dest_,
                          transport::Link{upR, downW});
    ended = std::chrono::steady_clock::now();
    down.join();
    (void)conn->Close();
    up.join();
  }

  static constexpr std::int32_t kPipeLimit = 512 << 10;
  features::routing::Dispatcher& d_;
  net::Destination dest_;
  int fd_ = -1;
  std::thread accept_, flow_;
};

#define NEED_ROOT()                                             \
  if (geteuid() != 0) GTEST_SKIP() << "needs root";             \
  if (!Sh("command -v nginx dnsmasq curl dig"))                 \
    GTEST_SKIP() << "nginx, dnsmasq, curl or dig is missing"

// 200 MB under ASan stays well inside a minute on this machine once both
// ends copy raw; the count that matters is the outer layer's, which must
// not follow the file's size.
constexpr std::size_t kBig = 200u << 20;

TEST(GatewayNetns, Curl200MBOverTls13LeavesTheOuterLayerAfterCommand2) {
  NEED_ROOT();
  Net n;
  ASSERT_TRUE(n.Start(kBig));
  auto in = n.Inbound(443, 53);
  const std::string out = n.dir.path() + "/got";
  auto curl = std::async(std::launch::async, [&] {
    return Trim(Out(n.ns.In(n.ns.c()) + "curl -sS --tlsv1.3 -k --max-time 120 --limit-rate 100M -o " + out +
                    " -w '%{http_code}' https://127.0.0.1:" + std::to_string(in->TcpPort()) + "/big 2>&1"));
  });
  // While the file flows: once a direction's command-2 block went, that
  // direction's outer-layer count never grows again. (The downlink switches
  // at the first read that ends on a record boundary, which may come late.)
  struct Direction {
    const char* command;
    const char* outer;
    std::int64_t at = -1;  // the outer count when command 2 was first seen
    bool grew = false;
    void See(const nlohmann::json& line) {
      if (line[command].get<int>() != 2) return;
      const auto v = line[outer].get<std::int64_t>();
      if (at < 0) at = v;
      if (v != at) grew = true;
    }
  } up{"up_command", "up_decrypted"}, down{"down_command", "down_encrypted"};
  std::size_t seen = 0;
  auto follow = [&] {
    auto open = n.gateway->Events("open");
    for (; seen < open.size(); ++seen) {
      up.See(open[seen]);
      down.See(open[seen]);
    }
  };
  while (curl.wait_for(100ms) != std::future_status::ready) follow();
  EXPECT_EQ(curl.get(), "200");
  EXPECT_EQ(Trim(Out("sha256sum < " + out)), Trim(Out("sha256sum < " + n.dir.path() + "/big")));
  in->Stop();
  ASSERT_EQ(WEXITSTATUS(n.gateway->Stop()), 0);
  follow();
  auto conns = n.gateway->Events("conn");
  ASSERT_EQ(conns.size(), 1u);
  const auto& c = conns[0];
  up.See(c);
  down.See(c);
  EXPECT_TRUE(c["direct_copy"].get<bool>());
  // The uplink is the client's own writer: it must switch.
  EXPECT_EQ(c["up_command"].get<int>(), 2) << c.dump();
  EXPECT_FALSE(up.grew) << "decrypted bytes after the uplink's command 2: " << c.dump();
  EXPECT_LT(c["up_decrypted"].get<std::int64_t>(), 64 << 10) << c.dump();
  EXPECT_GT(c["down_raw"].get<std::int64_t>() + c["down_encrypted"].get<std::int64_t>(),
            static_cast<std::int64_t>(kBig))
      << c.dump();
  // The downlink is the gateway's writer, which switches only at a read of
  // the origin that ends on a record boundary; with the origin streaming
  // without pause, about one run in four has none in 200 MB. When it did
  // switch, the client read raw from then on and the outer count stopped.
  if (c["down_command"].get<int>() == 2) {
    EXPECT_FALSE(down.grew) << "encrypted bytes after the downlink's command 2: " << c.dump();
    EXPECT_GT(c["down_raw"].get<std::int64_t>(), 0) << c.dump();
  } else {
    EXPECT_EQ(c["down_command"].get<int>(), 0) << c.dump();
    RecordProperty("downlink", "stayed padded: no read ended on a record boundary");
  }
}

TEST(GatewayNetns, Tls12OriginStaysPaddedThenEndsWithCommand1) {
  NEED_ROOT();
  Net n;
  ASSERT_TRUE(n.Start(1 << 20));
  auto in = n.Inbound(8442, 53);
  const std::string out = n.dir.path() + "/got";
  EXPECT_EQ(Trim(Out(n.ns.In(n.ns.c()) + "curl -sS --tlsv1.2 --tls-max 1.2 -k --max-time 60 -o " + out +
                     " -w '%{http_code}' https://127.0.0.1:" + std::to_string(in->TcpPort()) + "/small 2>&1")),
            "200");
  EXPECT_EQ(Trim(Out("sha256sum < " + out)), Trim(Out("sha256sum < " + n.dir.path() + "/small")));
  in->Stop();
  ASSERT_EQ(WEXITSTATUS(n.gateway->Stop()), 0);
  auto conns = n.gateway->Events("conn");
  ASSERT_EQ(conns.size(), 1u);
  const auto& c = conns[0];
  EXPECT_FALSE(c["direct_copy"].get<bool>());
  // The client's request is one whole record: its padding ends with
  // command 1. The answer's records reach the writer cut in buffers, so it
  // stays padded, never command 2.
  EXPECT_EQ(c["up_command"].get<int>(), 1) << c.dump();
  EXPECT_NE(c["down_command"].get<int>(), 2) << c.dump();
  EXPECT_EQ(c["down_raw"].get<std::int64_t>(), 0);
  // Encrypted twice all the way: the whole file went through the outer layer.
  EXPECT_GT(c["down_encrypted"].get<std::int64_t>(), 1 << 20) << c.dump();
}

TEST(GatewayNetns, DnsGoesAsXudpAndUdp443IsRefused) {
  NEED_ROOT();
  Net n;
  ASSERT_TRUE(n.Start(1024));
  auto dns = n.Inbound(443, 53);
  const std::string answer = Trim(Out(n.ns.In(n.ns.c()) + "dig +short +time=5 +tries=1 @127.0.0.1 -p " +
                                      std::to_string(dns->UdpPort()) + " gateway.test A"));
  EXPECT_EQ(answer, "10.9.8.7");
  auto quic = n.Inbound(443, 443);
  // No answer ever comes: the flow is refused before anything is dialled.
  const std::string none = Trim(Out(n.ns.In(n.ns.c()) + "dig +short +time=2 +tries=1 @127.0.0.1 -p " +
                                    std::to_string(quic->UdpPort()) + " gateway.test A"));
  EXPECT_EQ(none.find("10.9.8.7"), std::string::npos);
  dns->Stop();
  quic->Stop();
  ASSERT_EQ(WEXITSTATUS(n.gateway->Stop()), 0);
  auto conns = n.gateway->Events("conn");
  ASSERT_EQ(conns.size(), 1u) << "only the DNS flow reached the gateway";
  EXPECT_EQ(conns[0]["command"].get<std::string>(), "mux");
}

TEST(GatewayNetns, Iperf3UdpGoesAsXudp) {
  NEED_ROOT();
  if (!Sh("command -v iperf3")) GTEST_SKIP() << "iperf3 is missing";
  Net n;
  ASSERT_TRUE(n.Start(1024));
  ASSERT_TRUE(Sh(n.ns.In(n.ns.o()) + "iperf3 -s -D -p 5201 -B " + kOriginIP));
  // iperf3 needs its control connection and its datagrams on one port: the
  // client program listens on both.
  const std::string clientOut = n.dir.path() + "/client.out";
  const std::string cmd = "exec " + n.ns.In(n.ns.c()) + testutil::GatewayBinary() + "-client --server " + kGatewayIP +
                          ":443 --id " + testutil::kGatewayUser + " --pbk " +
                          testutil::GatewayProcess::Base64URLText(n.gateway->publicKey) +
                          " --sid 0a1b2c3d --sni " + testutil::kGatewayName + " --listen 5301 --to " + kOriginIP +
                          ":5201 --udp on > " + clientOut + " 2>&1";
  const pid_t client = fork();
  if (client == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(client, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  } reap{client};
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    ready = n.dir.Read("client.out").find("ready") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready) << n.dir.Read("client.out");
  // A rate the sanitizer-built relays keep up with beside other tests on two
  // cores: this shows the datagrams cross as XUDP, the benchmarks measure speed.
  const std::string json =
      Out(n.ns.In(n.ns.c()) + "iperf3 -u -c 127.0.0.1 -p 5301 -b 8M -l 1200 -t 2 -J");
  auto j = nlohmann::json::parse(json, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << json;
  ASSERT_TRUE(j.contains("end")) << json;
  const auto& sum = j["end"]["sum"];
  EXPECT_GT(sum.value("bytes", 0), 1 << 20) << sum.dump();
  EXPECT_LT(sum.value("lost_percent", 100.0), 20.0) << sum.dump();
  ASSERT_EQ(WEXITSTATUS(n.gateway->Stop()), 0);
  bool sawXudp = false;
  for (const auto& c : n.gateway->Events("conn")) sawXudp = sawXudp || c["command"].get<std::string>() == "mux";
  for (const auto& c : n.gateway->Events("open")) sawXudp = sawXudp || c["command"].get<std::string>() == "mux";
  EXPECT_TRUE(sawXudp);
}

TEST(GatewayNetns, GatewayKilledMidDownloadEndsTheFlowAndLeavesNothing) {
  NEED_ROOT();
  Net n;
  ASSERT_TRUE(n.Start(kBig));
  const int threads = testutil::ThreadCount(), fds = testutil::FdCount();
  {
    auto d = n.client->GetFeature<features::routing::Dispatcher>();
    auto in = std::make_unique<PipeInbound>(*d, net::Destination{net::ParseAddress(kOriginIP), net::Port(443), net::TCP});
    const std::uint16_t port = n.ns.InClient([&] { return in->Start(); });
    // Slow the client down so that the download still runs when the gateway dies.
    auto curl = std::async(std::launch::async, [&] {
      return Trim(Out(n.ns.In(n.ns.c()) + "curl -sS --tlsv1.3 -k --max-time 60 --limit-rate 20M -o /dev/null " +
                      "-w '%{http_code}' https://127.0.0.1:" + std::to_string(port) + "/big 2>&1"));
    });
    for (int i = 0; i < 100 && n.gateway->Events("open").empty(); ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    const auto killed = std::chrono::steady_clock::now();
    n.gateway->Kill(SIGKILL);
    const std::string result = curl.get();
    // curl sees the transfer cut short; the flow ended within the uplink-only
    // bound (1 s) of the policy after the gateway's socket closed.
    EXPECT_NE(result.find("curl: (18)"), std::string::npos) << result;
    in->Join();
    EXPECT_LT(in->ended - killed, 5s);
    in.reset();
  }
  (void)n.client->Close();
  n.client.reset();
  for (int i = 0; i < 100 && (testutil::ThreadCount() > threads || testutil::FdCount() > fds); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(testutil::FdCount(), fds);
  EXPECT_LE(testutil::ThreadCount(), threads + static_cast<int>(common::task::kMaxIdleThreads))
      << "beyond the pool's parked threads";
}

// 200 downloads at once over mux at 8 sub-streams a connection: exactly
// 200 / 8 connections reach the gateway, and every download arrives whole.
TEST(GatewayNetns, Curl200ParallelOverMuxAtConcurrency8) {
  NEED_ROOT();
  Net n;
  ASSERT_TRUE(n.Start(1024, 8));
  auto in = n.Inbound(443, 53);
  std::string args;
  for (int i = 0; i < 200; ++i) {
    args += " -o " + n.dir.path() + "/got" + std::to_string(i) + " https://127.0.0.1:" +
            std::to_string(in->TcpPort()) + "/small";
  }
  // Slow enough that all 200 are open at one moment.
  auto curl = std::async(std::launch::async, [&] {
    return Out(n.ns.In(n.ns.c()) + "curl -sS -k -Z --parallel-immediate --parallel-max 200 --max-time 120 "
               "--limit-rate 200k -w '%{http_code}\\n'" + args + " 2>/dev/null");
  });
  int peak = 0;
  const std::string ss = n.ns.In(n.ns.g()) + "ss -Htn state established src " + kGatewayIP + ":443 | wc -l";
  while (curl.wait_for(100ms) != std::future_status::ready) peak = std::max(peak, std::stoi(Trim(Out(ss))));
  const std::string codes = curl.get();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), 200) << codes;
  std::size_t ok = 0;
  for (std::size_t at = codes.find("200"); at != std::string::npos; at = codes.find("200", at + 3)) ++ok;
  EXPECT_EQ(ok, 200u) << codes;
  const std::string want = Trim(Out("sha256sum < " + n.dir.path() + "/small"));
  int whole = 0;
  for (int i = 0; i < 200; ++i) {
    whole += Trim(Out("sha256sum < " + n.dir.path() + "/got" + std::to_string(i))) == want;
  }
  EXPECT_EQ(whole, 200);
  EXPECT_EQ(peak, 25);
  in->Stop();
  ASSERT_EQ(WEXITSTATUS(n.gateway->Stop()), 0);
  auto conns = n.gateway->Events("conn");
  EXPECT_EQ(conns.size(), 25u);
  for (const auto& c : conns) EXPECT_EQ(c["command"].get<std::string>(), "mux") << c.dump();
}

// The gateway opens flows back into the client's side through the client's
// reverse connections: they reach an nginx that only the client's namespace
// has, and the bridge finds the gateway again after it restarts.
TEST(GatewayNetns, ReverseFlowsReachALocalNginxAndSurviveAGatewayRestart) {
  NEED_ROOT();
  ThreeNet ns;
  ASSERT_TRUE(ns.Setup());
  pt::TestPki pki;
  testutil::TempFolder dir, dir2;
  const std::string d = dir.path();
  Out("head -c 200000 /dev/urandom > " + d + "/page");
  std::ofstream(d + "/nginx.conf") << "user root;\nworker_processes 1;\ndaemon on;\npid " << d << "/nginx.pid;\n"
                                   << "error_log " << d << "/nginx.err;\nevents { worker_connections 64; }\n"
                                   << "http {\n access_log off;\n client_body_temp_path " << d
                                   << ";\n proxy_temp_path " << d << ";\n fastcgi_temp_path " << d
                                   << ";\n uwsgi_temp_path " << d << ";\n scgi_temp_path " << d
                                   << ";\n server { listen 127.0.0.1:8080; root " << d << "; }\n}\n";
  ASSERT_TRUE(Sh(ns.In(ns.c()) + "/usr/sbin/nginx -p " + d + " -c " + d + "/nginx.conf"));
  struct StopNginx {
    std::string pid;
    ~StopNginx() { Sh("kill $(cat " + pid + ")"); }
  } stopNginx{d + "/nginx.pid"};
  const nlohmann::json reverse = {{"reverse", {{"listen", std::string(kGatewayIP) + ":8088"}, {"to", "127.0.0.1:8080"}}}};
  auto gateway = std::make_unique<testutil::GatewayProcess>(dir, kGatewayIP, 443, "127.0.0.1:8443", ns.In(ns.g()),
                                                            100, reverse);
  ASSERT_TRUE(gateway->WaitReady()) << dir.Read("gateway.err");
  const auto keys = gateway->keyPair;

  const std::string cmd = "exec " + ns.In(ns.c()) + testutil::GatewayBinary() + "-client --server " + kGatewayIP +
                          ":443 --id " + testutil::kGatewayUser + " --pbk " +
                          testutil::GatewayProcess::Base64URLText(keys.second) + " --sid 0a1b2c3d --sni " +
                          testutil::kGatewayName + " --listen 5303 --to 127.0.0.1:9 --reverse bridge --log info > " + d +
                          "/client.out 2>&1";
  const pid_t client = fork();
  if (client == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(client, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  } reap{client};
  auto live = [](testutil::GatewayProcess& g, std::chrono::seconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = g.Events("reverse");
      if (!ev.empty() && ev.back()["live"].get<int>() > 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  const std::string want = Trim(Out("sha256sum < " + d + "/page"));
  auto fetch = [&](const std::string& out) {
    const std::string code = Trim(Out(ns.In(ns.g()) + "curl -sS --max-time 20 -o " + out + " -w '%{http_code}' http://" +
                                      kGatewayIP + ":8088/page 2>&1"));
    EXPECT_EQ(code, "200");
    return Trim(Out("sha256sum < " + out));
  };
  // The bridge's first monitor runs 2 s after start.
  ASSERT_TRUE(live(*gateway, 10s)) << dir.Read("client.out");
  EXPECT_EQ(fetch(d + "/got1"), want);

  ASSERT_EQ(WEXITSTATUS(gateway->Stop()), 0);
  gateway = std::make_unique<testutil::GatewayProcess>(dir2, kGatewayIP, 443, "127.0.0.1:8443", ns.In(ns.g()), 100,
                                                       reverse, keys);
  ASSERT_TRUE(gateway->WaitReady()) << dir2.Read("gateway.err");
  ASSERT_TRUE(live(*gateway, 15s)) << dir.Read("client.out");
  EXPECT_EQ(fetch(d + "/got2"), want) << dir.Read("client.out") << dir2.Read("gateway.stats");
  auto conns = gateway->Events("conn");
  ASSERT_EQ(WEXITSTATUS(gateway->Stop()), 0);
  conns = gateway->Events("conn");
  ASSERT_FALSE(conns.empty());
  EXPECT_EQ(conns[0]["command"].get<std::string>(), "reverse") << conns[0].dump();
}

// VLESS encryption between our client and the gateway's server, seen on the
// client's wire: the first connection's hello leaves as the settings ask (the
// first piece with 100 bytes of padding, then 400 more after 300 ms); the
// second resumes with the ticket and sends no padding at all.
TEST(GatewayNetns, EncryptedFlightIsPaddedAndPacedThenResumed) {
  NEED_ROOT();
  if (!Sh("command -v tcpdump tshark")) GTEST_SKIP() << "tcpdump or tshark is missing";
  ThreeNet ns;
  ASSERT_TRUE(ns.Setup());
  pt::TestPki pki;
  testutil::TempFolder dir;
  const std::string d = dir.path();
  Out("head -c 300000 /dev/urandom > " + d + "/small");
  std::ofstream(d + "/nginx.conf") << "user root;\nworker_processes 1;\ndaemon on;\npid " << d << "/nginx.pid;\n"
                                   << "error_log " << d << "/nginx.err;\nevents { worker_connections 64; }\n"
                                   << "http {\n access_log off;\n client_body_temp_path " << d
                                   << ";\n proxy_temp_path " << d << ";\n fastcgi_temp_path " << d
                                   << ";\n uwsgi_temp_path " << d << ";\n scgi_temp_path " << d
                                   << ";\n server { listen " << kOriginIP << ":80; root " << d << "; }\n}\n";
  ASSERT_TRUE(Sh(ns.In(ns.o()) + "/usr/sbin/nginx -p " + d + " -c " + d + "/nginx.conf"));
  struct StopNginx {
    std::string pid;
    ~StopNginx() { Sh("kill $(cat " + pid + ")"); }
  } stopNginx{d + "/nginx.pid"};
  auto [priv, pub] = testutil::KeyPair();
  const nlohmann::json enc = {{"encryption",
                               {{"keys", {testutil::GatewayProcess::Base64URLText(priv)}},
                                {"xor_mode", 2},
                                {"ticket_seconds", 600}}}};
  testutil::GatewayProcess gateway(dir, kGatewayIP, 443, "127.0.0.1:8443", ns.In(ns.g()), 0, enc);
  ASSERT_TRUE(gateway.WaitReady()) << dir.Read("gateway.err");
  const std::string text = gateway.Events("ready").at(0)["encryption"].get<std::string>();
  EXPECT_EQ(text, testutil::GatewayProcess::Base64URLText(pub));

  const std::string cap = d + "/wire.pcap";
  Sh(ns.In(ns.c()) + "sh -c 'tcpdump -i c0 -U -s 200 -w " + cap + " tcp port 443 >/dev/null 2>&1 & echo $! > " + d +
     "/tcpdump.pid'");
  struct StopDump {
    std::string pid;
    ~StopDump() { Sh("kill $(cat " + pid + ")"); }
  } stopDump{d + "/tcpdump.pid"};
  std::this_thread::sleep_for(500ms);
  auto client = ns.InClient([&] {
    return testutil::GatewayClientCore(gateway.publicKey, kGatewayIP, 443, "00000000-0000-4000-8000-0000000000aa", "",
                                       0, 0, [&](Account& a) {
                                         a.set_encryption(text);
                                         a.set_xormode(2);
                                         a.set_seconds(600);
                                         a.set_padding("100-100-100.100-300-300.100-400-400");
                                       });
  });
  ASSERT_TRUE(client.ok()) << client.err()->Error();
  auto dispatcher = (*client)->GetFeature<features::routing::Dispatcher>();
  testutil::FlowInbound in(*dispatcher, net::Destination{net::ParseAddress(kOriginIP), net::Port(80), net::TCP},
                           net::Destination{net::ParseAddress(kOriginIP), net::Port(53), net::UDP});
  ASSERT_TRUE(ns.InClient([&] { return in.Start(); }));
  const std::string want = Trim(Out("sha256sum < " + d + "/small"));
  for (const char* out : {"/got1", "/got2"}) {
    EXPECT_EQ(Trim(Out(ns.In(ns.c()) + "curl -sS --max-time 20 -o " + d + out + " -w '%{http_code}' http://127.0.0.1:" +
                       std::to_string(in.TcpPort()) + "/small 2>&1")),
              "200");
    EXPECT_EQ(Trim(Out("sha256sum < " + d + out)), want);
  }
  in.Stop();
  (void)(*client)->Close();
  std::this_thread::sleep_for(500ms);
  Sh("kill $(cat " + d + "/tcpdump.pid)");
  std::this_thread::sleep_for(300ms);
  // The client's segments that carry data, per connection.
  struct Seg {
    double t;
    long len;
  };
  std::map<int, std::vector<Seg>> streams;
  std::istringstream rows(Out("tshark -r " + cap + " -T fields -e tcp.stream -e frame.time_relative -e tcp.len -Y "
                              "'tcp.dstport==443 && tcp.len>0' 2>/dev/null"));
  for (std::string line; std::getline(rows, line);) {
    std::istringstream f(line);
    int stream = 0;
    Seg s{};
    if (f >> stream >> s.t >> s.len) streams[stream].push_back(s);
  }
  ASSERT_EQ(streams.size(), 2u) << Out("tshark -r " + cap + " 2>&1 | head -40");
  // Each piece is one TLS record of REALITY: 22 bytes around the piece.
  constexpr long kFirst = 16 + 32 + 1250 + 100 + 22, kSecond = 400 + 22;
  auto paced = [&](const std::vector<Seg>& segs) {
    for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
      if (segs[i].len == kFirst && segs[i + 1].len == kSecond && segs[i + 1].t - segs[i].t >= 0.29) return true;
    }
    return false;
  };
  std::string dump;
  for (auto& [id, segs] : streams) {
    dump += "stream " + std::to_string(id) + ":";
    for (auto& s : segs) dump += " " + std::to_string(s.len) + "@" + std::to_string(s.t);
    dump += "\n";
  }
  auto it = streams.begin();
  EXPECT_TRUE(paced(it->second)) << dump;
  ++it;
  EXPECT_FALSE(paced(it->second)) << dump;
  for (const auto& s : it->second) EXPECT_NE(s.len, kFirst) << "the resumed connection sent a full hello\n" << dump;
}

}  // namespace
}  // namespace korrin::proxy::vless
