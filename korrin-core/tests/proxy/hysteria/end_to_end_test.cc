// The Hysteria outbound and inbound in two cores on loopback: a test
// inbound's flows go through the client core's Hysteria outbound, the
// transport, the server core's Hysteria inbound and its direct outbound to
// echo servers, and come back.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "features/routing/dispatcher.h"
#include "s_server.h"
#include "tests/proxy/hysteria/hysteria_cores.h"
#include "testutil/flow_inbound.h"

namespace korrin {
namespace {

namespace net = common::net;
namespace tt = tivane::platform::tls::testing;

// TCP and UDP echo on 127.0.0.1, each on its own thread until destruction.
class Echo {
 public:
  Echo() {
    tcp_ = Bound(SOCK_STREAM, &tcp_port_);
    udp_ = Bound(SOCK_DGRAM, &udp_port_);
    // Listening starts before the accept thread, so a client that connects at once waits in the
    // backlog instead of being refused.
    listen(tcp_, 16);
    threads_.emplace_back([this] {
      for (;;) {
        int c = accept(tcp_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        threads_conns_.emplace_back([c] {
          char b[65536];
          for (;;) {
            ssize_t n = read(c, b, sizeof b);
            if (n <= 0 || write(c, b, static_cast<size_t>(n)) != n) break;
          }
          close(c);
        });
      }
    });
    threads_.emplace_back([this] {
      char b[65536];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(udp_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        // This is the destructor's wake-up datagram. It is not echoed, so a test cannot use "stop"
        // as a payload.
        if (n == 4 && std::string(b, 4) == "stop") return;
        sendto(udp_, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  // The first two threads block in system calls, so they are woken before they are joined:
  // shutdown makes accept fail and a datagram ends recvfrom. The accept thread is joined before
  // threads_conns_ is walked because it adds to that list. A connection thread ends when its peer
  // closes, so flows still open here would hold up the join. The sockets close last, when no
  // thread uses them.
  ~Echo() {
    shutdown(tcp_, SHUT_RDWR);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(udp_port_);
    sendto(s, "stop", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
    for (auto& t : threads_) t.join();
    for (auto& t : threads_conns_) t.join();
    close(tcp_);
    close(udp_);
  }
  net::Destination Tcp() const {
    return {net::ParseAddress("127.0.0.1"), net::Port(tcp_port_), net::TCP};
  }
  net::Destination Udp() const {
    return {net::ParseAddress("127.0.0.1"), net::Port(udp_port_), net::UDP};
  }
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

 private:
  static int Bound(int type, uint16_t* port) {
    int s = socket(AF_INET, type, 0);
    sockaddr_in a = Loopback(0);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
  }
  int tcp_ = -1, udp_ = -1;
  uint16_t tcp_port_ = 0, udp_port_ = 0;
  std::mutex mu_;
  std::vector<std::thread> threads_, threads_conns_;
};

// Sends data to the port and reads until as many bytes came back, the peer
// ended or 10 s passed.
std::string TcpRoundTrip(uint16_t port, const std::string& data) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Echo::Loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return "";
  }
  // Writing and reading run side by side: the echo answers while data is still going out, and 2
  // MiB written whole before the first read could fill the buffers both ways and stall.
  std::thread writer([&] {
    size_t at = 0;
    while (at < data.size()) {
      ssize_t n = write(s, data.data() + at, data.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  });
  std::string got;
  char b[65536];
  while (got.size() < data.size()) {
    pollfd p{s, POLLIN, 0};
    // The 10 s apply to each wait, not to the whole transfer.
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = read(s, b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  // Shutdown wakes a writer still blocked after an early break; without it the join could hang.
  shutdown(s, SHUT_RDWR);
  writer.join();
  close(s);
  return got;
}

// One datagram to the port and its answer (empty after 5 s).
std::string UdpRoundTrip(uint16_t port, const std::string& data) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Echo::Loopback(port);
  std::string got;
  // A datagram may be lost, so it is sent up to three times with a 5 s wait each, and complete
  // silence takes about 15 s. The payload is the same each time, so a late echo of an earlier try
  // counts too.
  for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) {
    sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) continue;
    char b[65536];
    ssize_t n = recv(s, b, sizeof b, 0);
    if (n > 0) got.assign(b, static_cast<size_t>(n));
  }
  close(s);
  return got;
}

// pki and port are initialised before the constructor body, which hands them to both cores. The
// server starts first and closes last. Either pointer may be null after a failed start, so the
// tests check both before use.
struct Cores {
  tt::TestPki pki;
  uint16_t port = tt::FreePort();
  std::shared_ptr<core::Instance> server, client;
  Cores(const testutil::HysteriaSide& server_side, const testutil::HysteriaSide& client_side) {
    server = testutil::HysteriaServerCore(pki, "127.0.0.1", port, server_side);
    client = testutil::HysteriaClientCore(pki, "127.0.0.1", port, client_side);
  }
  ~Cores() {
    if (client) (void)client->Close();
    if (server) (void)server->Close();
  }
};

TEST(HysteriaEndToEnd, TcpAndUdpFlowsCrossBothCores) {
  struct Case {
    const char* name;
    testutil::HysteriaSide server, client;
  };
  testutil::HysteriaSide shared{"pass", "", {}},
      users{"", "5a3c1d9e-8f2b-4c71-9e0d-1f2a3b4c5d6e", {}};
  testutil::HysteriaSide bbr = shared, brutal = users;
  bbr.quic.set_congestion("bbr");
  brutal.quic.set_congestion("force-brutal");
  brutal.quic.set_brutal_up(50000000);
  // The client sends what is in auth, so the user's text is copied there; the server keeps it in
  // user_auth, which becomes a user entry.
  brutal.auth = users.user_auth;
  testutil::HysteriaSide brutal_server = users;
  brutal_server.quic = brutal.quic;
  const Case cases[] = {
      {"shared secret, bbr", shared, bbr},
      {"a user's auth, brutal", brutal_server, brutal},
  };
  // It outlives the Cores of each round, so they are closed before its destructor joins the
  // connection threads.
  Echo echo;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cores cores(k.server, k.client);
    ASSERT_TRUE(cores.server && cores.client);
    auto d = cores.client->GetFeature<features::routing::Dispatcher>();
    testutil::FlowInbound in(*d, echo.Tcp(), echo.Udp());
    ASSERT_TRUE(in.Start());
    std::string big(2 << 20, 0);
    // i * 7 alone repeats every 256 bytes; i / 4093 shifts the pattern so that a lost or moved
    // block shows. Bytes 0 and 256 are both 0, but byte 4096 is 1.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4093);
    const std::string back = TcpRoundTrip(in.TcpPort(), big);
    EXPECT_EQ(back.size(), big.size());
    EXPECT_TRUE(back == big);
    EXPECT_EQ(TcpRoundTrip(in.TcpPort(), "second flow, same connection"),
              "second flow, same connection");
    // A datagram larger than a QUIC datagram crosses as fragments, both ways.
    for (size_t size : {1u, 1000u, 3000u}) {
      // Each size gets its own letter: 1 gives b, 1000 gives m and 3000 gives k.
      std::string dgram(size, static_cast<char>('a' + size % 26));
      EXPECT_EQ(UdpRoundTrip(in.UdpPort(), dgram), dgram) << size;
    }
    in.Stop();
  }
}

TEST(HysteriaEndToEnd, AWrongSecretCarriesNothing) {
  Echo echo;
  Cores cores({"pass", "", {}}, {"wrong", "", {}});
  ASSERT_TRUE(cores.server && cores.client);
  auto d = cores.client->GetFeature<features::routing::Dispatcher>();
  testutil::FlowInbound in(*d, echo.Tcp(), echo.Udp());
  ASSERT_TRUE(in.Start());
  // An empty text stands for a failed connect as well as for a flow that returned no byte.
  EXPECT_EQ(TcpRoundTrip(in.TcpPort(), "hello"), "");
  in.Stop();
}

}  // namespace
}  // namespace korrin
