// The client's dial under its flow's context and with the stream settings'
// socket options: a flow that gives up while another one's connect hangs, or
// while its own does, ends at once; the UDP socket carries the interface
// binding and mark, which keep it on the uplink when a tunnel holds the
// default route.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "files.h"
#include "pki.h"
#include "platform/tls/root_store.h"
#include "testutil/log_capture.h"
#include "transport/internet/hysteria/client.h"
#include "transport/internet/hysteria/hub.h"
#include "transport/internet/test_util.h"

namespace korrin::transport::internet::hysteria {
namespace {

using namespace std::chrono_literals;
namespace tt = tivane::platform::tls::testing;
using Clock = std::chrono::steady_clock;

using testing::Slurp;

// A UDP socket on loopback that takes every datagram and answers none: a
// QUIC handshake with it hangs until its time-out.
struct SilentServer {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  quic::Address address;
  std::atomic<int> received{0};
  std::jthread drain;
  SilentServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    address = *quic::Address::Parse("127.0.0.1", ntohs(a.sin_port));
    timeval tv{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    drain = std::jthread([this](std::stop_token stop) {
      char buf[2048];
      while (!stop.stop_requested()) {
        if (recv(fd, buf, sizeof buf, 0) > 0) ++received;
      }
    });
  }
  ~SilentServer() {
    drain = {};
    close(fd);
  }
  bool WaitReceived(std::chrono::milliseconds wait) {
    auto until = Clock::now() + wait;
    while (received == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return received > 0;
  }
};

// A hub on ip, any port, that takes the secret "secret" and drops what it is handed.
Result<std::unique_ptr<Hub>> HubOn(const tt::TestPki& pki, const std::string& ip) {
  auto cert =
      tivane::platform::tls::LoadServerCertificate(Slurp(pki.cert_path), Slurp(pki.key_path));
  auto tls = std::make_shared<tivane::platform::tls::ServerConfig>();
  tls->certificate = *cert;
  HubOptions o;
  o.local = *quic::Address::Parse(ip, 0);
  o.tls = tls;
  o.config.set_auth("secret");
  o.add_conn = [](std::shared_ptr<net::Conn>) {};
  return Hub::Listen(std::move(o));
}

ClientOptions To(const quic::Address& server) {
  ClientOptions c;
  c.server = server;
  c.server_name = "localhost";
  return c;
}

// Two flows on one client while the server never answers: whichever gives
// up, the flow waiting behind the other's connect or the one connecting,
// ends at once with its context's error; a deadline ends a flow at it.
TEST(HysteriaClientDial, AFlowThatGivesUpEndsAtOnce) {
  SilentServer server;
  struct Case {
    const char* what;
    bool cancel_connecting;  // else the one waiting for the lock
  } cases[] = {{"waiting behind another flow's connect", false}, {"in its own connect", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.received = 0;
    hysteria::Client client(To(server.address));
    auto [first_ctx, cancel_first] = common::context::WithCancel(Context());
    auto first =
        std::async(std::launch::async, [&, ctx = first_ctx] { return client.Stream(ctx); });
    ASSERT_TRUE(server.WaitReceived(5s)) << "the first flow's Initial never came";
    auto [second_ctx, cancel_second] = common::context::WithCancel(Context());
    auto second =
        std::async(std::launch::async, [&, ctx = second_ctx] { return client.Stream(ctx); });
    std::this_thread::sleep_for(50ms);  // the second is waiting for the first's connect
    auto& gives_up = c.cancel_connecting ? first : second;
    auto& stays = c.cancel_connecting ? second : first;
    const auto cancelled_at = Clock::now();
    (c.cancel_connecting ? cancel_first : cancel_second)();
    ASSERT_EQ(gives_up.wait_for(100ms), std::future_status::ready)
        << "the flow outlived its context by 100 ms";
    auto ended = gives_up.get();
    EXPECT_LT(Clock::now() - cancelled_at, 100ms);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.err()->Error(), "context canceled");
    // The other flow still runs its own attempt, until its own context ends.
    EXPECT_EQ(stays.wait_for(50ms), std::future_status::timeout);
    cancel_first();
    cancel_second();
    ASSERT_EQ(stays.wait_for(1s), std::future_status::ready);
    auto other = stays.get();
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.err()->Error(), "context canceled");
    EXPECT_EQ(client.status(), 0) << "a given-up attempt left a connection";
  }

  hysteria::Client client(To(server.address));
  auto [ctx, cancel] = common::context::WithTimeout(Context(), 300ms);
  const auto start = Clock::now();
  auto udp = client.Udp(ctx);
  cancel();
  ASSERT_FALSE(udp.ok());
  EXPECT_EQ(udp.err()->Error(), "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 2s) << "the deadline did not bound the connect";
}

// An authenticated connection says at Debug whether its hello was taken
// encrypted.
TEST(HysteriaClientDial, AuthenticationLogsWhetherEncryptedHelloWasAccepted) {
  tt::TestPki pki;
  auto hub = HubOn(pki, "127.0.0.1");
  ASSERT_TRUE(hub.ok()) << hub.err()->Error();
  ClientOptions c = To((*hub)->local());
  c.verify.roots = *tivane::platform::tls::RootStore::FromPem(pki.ca_pem);
  c.config.set_auth("secret");
  hysteria::Client client(c);
  testutil::LogCapture log(common::log::Debug);
  auto s = client.Stream();
  ASSERT_TRUE(s.ok()) << s.err()->Error();
  int lines = 0;
  for (const auto& l : log.Lines()) lines += l.find("ECHAccepted false") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

// Two namespaces: the client's uplink enp0s3 to the server's, and a tunnel
// device holding the client's default route ahead of the uplink's. Removed
// with the object, also when a test fails half-way.
class UplinkAndTunnel {
 public:
  static constexpr const char* kServer = "10.203.5.1";

  static std::unique_ptr<UplinkAndTunnel> Make(std::string* why) {
    if (geteuid() != 0) {
      *why = "needs root";
      return nullptr;
    }
    std::unique_ptr<UplinkAndTunnel> n(new UplinkAndTunnel());
    const std::string c = "ip -n " + n->client_ + " ", p = "ip -n " + n->server_ + " ";
    for (const std::string& step : {
             "ip netns add " + n->client_,
             "ip netns add " + n->server_,
             "ip link add enp0s3 netns " + n->client_ + " type veth peer name eth0 netns " +
                 n->server_,
             c + "addr add 10.203.1.1/24 dev enp0s3",
             p + "addr add 10.203.1.2/24 dev eth0",
             p + "addr add " + kServer + "/32 dev lo",
             // A TUN device no process reads: what goes into it is lost.
             "ip -n " + n->client_ + " tuntap add dev tun0 mode tun",
             c + "addr add 10.203.9.1/24 dev tun0",
             c + "link set lo up",
             c + "link set enp0s3 up",
             c + "link set tun0 up",
             p + "link set lo up",
             p + "link set eth0 up",
             c + "route add default dev tun0 metric 100",
             c + "route add default via 10.203.1.2 dev enp0s3 metric 200",
         }) {
      if (internet::testing::RunProgram({"sh", "-c", step + " 2>/dev/null"}) != 0) {
        *why = "could not run: " + step;
        return nullptr;
      }
    }
    return n;
  }
  ~UplinkAndTunnel() {
    internet::testing::RunProgram({"sh", "-c", "ip netns del " + client_ + " 2>/dev/null"});
    internet::testing::RunProgram({"sh", "-c", "ip netns del " + server_ + " 2>/dev/null"});
  }

  // Runs fn on a thread that has entered the namespace; sockets it makes live there.
  template <class F>
  auto In(const std::string& ns, F fn) -> decltype(fn()) {
    return std::async(std::launch::async,
                      [&] {
                        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                        EXPECT_TRUE(fd >= 0 && setns(fd, CLONE_NEWNET) == 0) << "setns into " << ns;
                        if (fd >= 0) close(fd);
                        return fn();
                      })
        .get();
  }
  const std::string& client() const { return client_; }
  const std::string& server() const { return server_; }

 private:
  UplinkAndTunnel() {
    const std::string base = "hyst-" + std::to_string(getpid());
    client_ = base + "-c";
    server_ = base + "-s";
  }
  std::string client_, server_;
};

// The UDP socket of this process bound to the given local port.
int UdpSocketOnPort(uint16_t port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    struct stat st;
    int type = 0;
    socklen_t len = sizeof type;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_storage a{};
    len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    uint16_t p = a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    if (p == port) return fd;
  }
  return -1;
}

// With the socket settings' interface and mark, the client's UDP socket is
// bound to the uplink and marked, and its connection reaches the server past
// the tunnel's default route; without them it goes into the tunnel.
TEST(HysteriaClientSocketRoot, SocketSettingsBindAndMarkTheClientsSocket) {
  std::string why;
  auto net = UplinkAndTunnel::Make(&why);
  if (!net) GTEST_SKIP() << why;
  tt::TestPki pki;
  auto hub = net->In(net->server(), [&] { return HubOn(pki, UplinkAndTunnel::kServer); });
  ASSERT_TRUE(hub.ok()) << hub.err()->Error();
  auto options = [&](bool bound) {
    ClientOptions c = To((*hub)->local());
    c.verify.roots = *tivane::platform::tls::RootStore::FromPem(pki.ca_pem);
    c.config.set_auth("secret");
    if (bound) {
      auto s = std::make_shared<SocketConfig>();
      s->set_interface("enp0s3");
      s->set_mark(0x2a51);
      c.socket = s;
    }
    return c;
  };

  hysteria::Client bound(options(true));
  auto stream = net->In(net->client(), [&] { return bound.Stream(); });
  ASSERT_TRUE(stream.ok()) << stream.err()->Error();
  const quic::Address local = bound.connection()->local();
  const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_port);
  const int fd = UdpSocketOnPort(port);
  ASSERT_GE(fd, 0) << "no UDP socket on port " << port;
  int mark = 0;
  socklen_t len = sizeof mark;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len), 0) << strerror(errno);
  EXPECT_EQ(mark, 0x2a51);
  char device[IFNAMSIZ] = {};
  len = sizeof device;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, &len), 0) << strerror(errno);
  EXPECT_STREQ(device, "enp0s3");
  int index = 0;
  len = sizeof index;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len), 0) << strerror(errno);
  const int uplink =
      net->In(net->client(), [] { return static_cast<int>(if_nametoindex("enp0s3")); });
  EXPECT_EQ(index, uplink);

  hysteria::Client unbound(options(false));
  auto [ctx, cancel] = common::context::WithTimeout(Context(), 1s);
  auto lost = net->In(net->client(), [&, ctx = ctx] { return unbound.Stream(ctx); });
  cancel();
  EXPECT_FALSE(lost.ok()) << "an unbound socket reached the server past the tunnel's route";
  (*hub)->Close();
}

}  // namespace
}  // namespace korrin::transport::internet::hysteria
