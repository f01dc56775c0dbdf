// Our core with the VLESS outbound against the test gateway on loopback:
// curl's TLS 1.3 through Vision leaves the outer layer on both ends; bad ids
// and commands are counted and closed; what REALITY does not authenticate
// reaches the camouflage site.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <string>

#include "common/context/context.h"
#include "pki.h"
#include "proxy/vless/gateway_peer.h"
#include "s_server.h"
#include "testutil/flow_inbound.h"
#include "transport/internet/reality/uconn.h"

namespace korrin::proxy::vless {
namespace {

namespace net = common::net;
namespace pt = tivane::platform::tls::testing;

std::string Shell(const std::string& cmd) { return testutil::RunCommand(cmd); }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct Loopback {
  pt::TestPki pki;
  testutil::TempFolder dir;
  std::unique_ptr<pt::SServer> camouflage, origin;
  std::unique_ptr<testutil::GatewayProcess> gateway;
  std::uint16_t gatewayPort = 0;

  bool Start(std::size_t fileBytes) {
    // The origin serves files of its folder (-WWW); the camouflage site a status page.
    Shell("head -c " + std::to_string(fileBytes) + " /dev/urandom > " + dir.path() + "/file");
    origin = pt::SServer::Start({"-cert", pki.cert_path, "-key", pki.key_path, "-tls1_3", "-WWW"},
                                dir.path());
    camouflage = pt::SServer::Start({"-cert", pki.cert_path, "-key", pki.key_path, "-www"}, dir.path());
    gatewayPort = pt::FreePort();
    gateway = std::make_unique<testutil::GatewayProcess>(
        dir, "127.0.0.1", gatewayPort, "127.0.0.1:" + std::to_string(camouflage->port()));
    return gateway->WaitReady();
  }
};

TEST(TestGateway, CurlTls13GoesRawOnBothEnds) {
  Loopback lb;
  constexpr std::size_t kBytes = 8 << 20;
  ASSERT_TRUE(lb.Start(kBytes));
  auto client = testutil::GatewayClientCore(lb.gateway->publicKey, "127.0.0.1", lb.gatewayPort,
                                            testutil::kGatewayUser, std::string(VISION));
  ASSERT_TRUE(client.ok()) << client.err()->Error();
  auto d = (*client)->GetFeature<features::routing::Dispatcher>();
  const net::Destination origin{net::LoopbackIPv4(), net::Port(lb.origin->port()), net::TCP};
  testutil::FlowInbound in(*d, origin, {net::LoopbackIPv4(), net::Port(9), net::UDP});
  ASSERT_TRUE(in.Start());

  const std::string out = lb.dir.path() + "/got";
  const std::string code = Trim(Shell("curl -sS --tlsv1.3 -k -o " + out + " -w '%{http_code}' https://localhost:" +
                                      std::to_string(in.TcpPort()) + "/file 2>&1"));
  EXPECT_EQ(code, "200");
  EXPECT_EQ(Trim(Shell("sha256sum < " + out)), Trim(Shell("sha256sum < " + lb.dir.path() + "/file")));
  in.Stop();
  (void)(*client)->Close();
  ASSERT_EQ(WEXITSTATUS(lb.gateway->Stop()), 0);

  auto conns = lb.gateway->Events("conn");
  ASSERT_EQ(conns.size(), 1u);
  const auto& c = conns[0];
  EXPECT_TRUE(c["vision"].get<bool>());
  EXPECT_TRUE(c["direct_copy"].get<bool>());
  EXPECT_EQ(c["up_command"].get<int>(), 2);
  // The uplink left the outer layer after curl's first request record.
  EXPECT_LT(c["up_decrypted"].get<std::int64_t>(), 64 << 10) << c.dump();
  // The downlink leaves it only at a read that ends on a record boundary,
  // which s_server's writes on loopback give by chance; nginx gives it in the
  // namespace test, which checks the downlink's counts.
  EXPECT_NE(c["down_command"].get<int>(), 1) << c.dump();
}

// A UDP echo server on loopback.
struct UdpEcho {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  std::thread loop;
  UdpEcho() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    loop = std::thread([this] {
      char b[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;
        if (std::string(b, static_cast<std::size_t>(n)) == "quit") return;
        sendto(fd, b, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sendto(s, "quit", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
    loop.join();
    close(fd);
  }
};

TEST(TestGateway, VisionUdpGoesAsXudpThroughTheMuxServer) {
  Loopback lb;
  ASSERT_TRUE(lb.Start(1024));
  UdpEcho echo;
  auto client = testutil::GatewayClientCore(lb.gateway->publicKey, "127.0.0.1", lb.gatewayPort,
                                            testutil::kGatewayUser, std::string(VISION));
  ASSERT_TRUE(client.ok()) << client.err()->Error();
  auto d = (*client)->GetFeature<features::routing::Dispatcher>();
  testutil::FlowInbound in(*d, {net::LoopbackIPv4(), net::Port(9), net::TCP},
                           {net::LoopbackIPv4(), net::Port(echo.port), net::UDP});
  ASSERT_TRUE(in.Start());
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(in.UdpPort());
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (const std::string& q : std::vector<std::string>{"one", "two", std::string(1200, 'x')}) {
    ASSERT_EQ(sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(q.size()));
    char b[2048];
    ssize_t n = recv(s, b, sizeof b, 0);
    ASSERT_GT(n, 0) << q.substr(0, 10);
    EXPECT_EQ(std::string(b, static_cast<std::size_t>(n)), q);
  }
  close(s);
  in.Stop();
  (void)(*client)->Close();
  ASSERT_EQ(WEXITSTATUS(lb.gateway->Stop()), 0);
  auto conns = lb.gateway->Events("conn");
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]["command"].get<std::string>(), "mux");
  EXPECT_TRUE(conns[0]["vision"].get<bool>());
  EXPECT_FALSE(conns[0]["direct_copy"].get<bool>());
}

// Raw VLESS headers over an authenticated REALITY connection.
TEST(TestGateway, UnknownIdsAndCommandsAreClosedAndCounted) {
  Loopback lb;
  ASSERT_TRUE(lb.Start(1024));
  auto idBytes = [](const char* text) {
    std::string s;
    for (const char* p = text; *p; ++p) {
      if (*p == '-') continue;
      s.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
      ++p;
    }
    return s;
  };
  const std::string good = idBytes(testutil::kGatewayUser);
  struct Case {
    const char* name;
    std::string header;
    const char* counter;
  } cases[] = {
      {"unknown id", std::string(1, '\0') + std::string(16, '\x42') + std::string("\0\x01\x00\x50\x01\x7f\x00\x00\x01", 9),
       "user"},
      {"unknown command", std::string(1, '\0') + good + std::string("\0\x07", 2), "command"},
      {"version 1", std::string(1, '\x01') + good + std::string("\0\x01", 2), "other"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = testutil::ConnectLoopback(lb.gatewayPort);
    ASSERT_TRUE(raw);
    auto u = transport::internet::reality::UClient(
        raw, testutil::RealityClientConfig(lb.gateway->publicKey, testutil::kGatewayShortId, testutil::kGatewayName),
        common::context::Background(), testutil::LoopbackDest(lb.gatewayPort));
    ASSERT_TRUE(u.ok()) << u.err()->Error();
    ASSERT_EQ((*u)->Write({reinterpret_cast<const std::uint8_t*>(c.header.data()), c.header.size()}).err, nullptr);
    // The gateway closes without a response header.
    std::uint8_t b[64];
    auto r = (*u)->Read(b);
    EXPECT_EQ(r.n, 0u);
    EXPECT_NE(r.err, nullptr);
    (void)(*u)->Close();
  }
  ASSERT_EQ(WEXITSTATUS(lb.gateway->Stop()), 0);
  auto rej = lb.gateway->Events("rejected");
  ASSERT_FALSE(rej.empty());
  EXPECT_EQ(rej.back()["user"].get<int>(), 1) << rej.back().dump();
  EXPECT_EQ(rej.back()["command"].get<int>(), 1);
  EXPECT_EQ(rej.back()["other"].get<int>(), 1);
  EXPECT_TRUE(lb.gateway->Events("conn").empty());
}

TEST(TestGateway, UnauthenticatedClientsGetTheCamouflageSite) {
  Loopback lb;
  ASSERT_TRUE(lb.Start(1024));
  // A plain TLS client holds no REALITY key: it is relayed to s_server -www,
  // whose page names the cipher it negotiated.
  const std::string page = Shell("curl -sk --max-time 10 https://localhost:" + std::to_string(lb.gatewayPort) + "/");
  EXPECT_NE(page.find("Ciphers supported in s_server binary"), std::string::npos) << page.substr(0, 200);
  ASSERT_EQ(WEXITSTATUS(lb.gateway->Stop()), 0);
  EXPECT_TRUE(lb.gateway->Events("conn").empty());
}

}  // namespace
}  // namespace korrin::proxy::vless
