// Our core with the VLESS outbound against the test gateway on loopback:
// curl's TLS 1.3 through Vision leaves the outer layer on both ends, over
// REALITY, over TLS and under VLESS encryption; an outer TLS 1.2 is refused; bad ids
// and commands are counted and closed; what REALITY does not authenticate
// reaches the camouflage site.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <string>

#include "app/proxyman/outbound/outbound.h"
#include "common/buf/timeout_reader.h"
#include "common/context/context.h"
#include "common/session/session.h"
#include "features/outbound/outbound.h"
#include "pki.h"
#include "proxy/vless/gateway_peer.h"
#include "s_server.h"
#include "testutil/buf_util.h"
#include "testutil/flow_inbound.h"
#include "transport/internet/reality/uconn.h"

namespace korrin::proxy::vless {
namespace {

namespace net = common::net;
namespace pt = tivane::platform::tls::testing;

std::string Shell(const std::string& cmd) { return testutil::RunCommand(cmd); }

common::buf::MultiBuffer MB(const std::string& s) {
  common::buf::MultiBuffer mb;
  common::buf::MergeBytes(mb, testutil::AsBytes(s));
  return mb;
}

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

  // extra: gateway settings over the defaults (a "tls" listener, "encryption").
  bool Start(std::size_t fileBytes, const nlohmann::json& extra = nlohmann::json::object()) {
    // The origin serves files of its folder (-WWW); the camouflage site a status page.
    Shell("head -c " + std::to_string(fileBytes) + " /dev/urandom > " + dir.path() + "/file");
    origin = pt::SServer::Start({"-cert", pki.cert_path, "-key", pki.key_path, "-tls1_3", "-WWW"},
                                dir.path());
    camouflage = pt::SServer::Start({"-cert", pki.cert_path, "-key", pki.key_path, "-www"}, dir.path());
    gatewayPort = pt::FreePort();
    gateway = std::make_unique<testutil::GatewayProcess>(
        dir, "127.0.0.1", gatewayPort, "127.0.0.1:" + std::to_string(camouflage->port()), "", 0,
        extra);
    return gateway->WaitReady();
  }

  // curl's TLS 1.3 download of the origin's file through the client core;
  // the gateway's report of the one connection it carried, once both ended.
  nlohmann::json Download(core::Instance& client) {
    auto d = client.GetFeature<features::routing::Dispatcher>();
    const net::Destination to{net::LoopbackIPv4(), net::Port(origin->port()), net::TCP};
    testutil::FlowInbound in(*d, to, {net::LoopbackIPv4(), net::Port(9), net::UDP});
    EXPECT_TRUE(in.Start());
    const std::string out = dir.path() + "/got";
    const std::string code =
        Trim(Shell("curl -sS --tlsv1.3 -k -o " + out + " -w '%{http_code}' https://localhost:" +
                   std::to_string(in.TcpPort()) + "/file 2>&1"));
    EXPECT_EQ(code, "200");
    EXPECT_EQ(Trim(Shell("sha256sum < " + out)),
              Trim(Shell("sha256sum < " + dir.path() + "/file")));
    in.Stop();
    (void)client.Close();
    EXPECT_EQ(WEXITSTATUS(gateway->Stop()), 0);
    auto conns = gateway->Events("conn");
    EXPECT_EQ(conns.size(), 1u) << dir.Read("gateway.err");
    return conns.empty() ? nlohmann::json::object() : conns[0];
  }
};

// Both ends left the outer layer: the client sent command 2 and wrote the
// rest of its uplink on the bare socket, where the gateway read it.
void ExpectUplinkWentRaw(const nlohmann::json& c) {
  ASSERT_TRUE(c.contains("vision")) << c.dump();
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

TEST(TestGateway, CurlTls13GoesRawOnBothEnds) {
  Loopback lb;
  ASSERT_TRUE(lb.Start(8 << 20));
  auto client = testutil::GatewayClientCore(lb.gateway->publicKey, "127.0.0.1", lb.gatewayPort,
                                            testutil::kGatewayUser, std::string(VISION));
  ASSERT_TRUE(client.ok()) << client.err()->Error();
  ExpectUplinkWentRaw(lb.Download(**client));
}

// The gateway serves TLS with a certificate of a CA made here, which is all
// the client trusts; Vision leaves that layer as it leaves REALITY's.
TEST(TestGateway, VisionOverTheTlsTransportGoesRawOnBothEnds) {
  struct Case {
    const char* name;
    const char* fingerprint;
  } cases[] = {{"standard tls client", ""}, {"fingerprinted tls client", "chrome"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb;
    ASSERT_TRUE(
        lb.Start(8 << 20, {{"tls", {{"certificate", lb.pki.cert_path}, {"key", lb.pki.key_path}}}}))
        << lb.dir.Read("gateway.err");
    EXPECT_EQ(lb.gateway->Events("ready").at(0)["security"], "tls");
    const auto tls = testutil::GatewayTlsClientConfig(lb.pki.ca_pem, c.fingerprint);
    auto client =
        testutil::GatewayClientCore({}, "127.0.0.1", lb.gatewayPort, testutil::kGatewayUser,
                                    std::string(VISION), 0, 0, {}, &tls);
    ASSERT_TRUE(client.ok()) << client.err()->Error();
    ExpectUplinkWentRaw(lb.Download(**client));
  }
}

// With VLESS encryption under VLESS, the switch stops at the encryption
// layer: the inner records then travel on REALITY (and its header masking,
// when on) on both ends.
TEST(TestGateway, VisionUnderVlessEncryptionGoesRawOnBothEnds) {
  struct Case {
    const char* name;
    std::uint32_t xorMode;
  } cases[] = {{"encrypted records", 0}, {"masked record headers", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb;
    auto [priv, pub] = testutil::KeyPair();
    ASSERT_TRUE(lb.Start(8 << 20, {{"encryption",
                                    {{"keys", {testutil::GatewayProcess::Base64URLText(priv)}},
                                     {"xor_mode", c.xorMode}}}}))
        << lb.dir.Read("gateway.err");
    const std::string text = lb.gateway->Events("ready").at(0)["encryption"].get<std::string>();
    auto client = testutil::GatewayClientCore(lb.gateway->publicKey, "127.0.0.1", lb.gatewayPort,
                                              testutil::kGatewayUser, std::string(VISION), 0, 0,
                                              [&](Account& a) {
                                                a.set_encryption(text);
                                                a.set_xormode(c.xorMode);
                                              });
    ASSERT_TRUE(client.ok()) << client.err()->Error();
    ExpectUplinkWentRaw(lb.Download(**client));
  }
}

// A server that answers TLS 1.2: Vision's switch would leave the inner
// records under a weaker outer layer, so the flow fails once its header and
// first payload are out.
TEST(TestGateway, VisionRefusesAnOuterTls12Connection) {
  pt::TestPki pki;
  testutil::TempFolder dir;
  auto server =
      pt::SServer::Start({"-cert", pki.cert_path, "-key", pki.key_path, "-tls1_2"}, dir.path());
  const auto tls = testutil::GatewayTlsClientConfig(pki.ca_pem);
  auto client = testutil::GatewayClientCore({}, "127.0.0.1", server->port(), testutil::kGatewayUser,
                                            std::string(VISION), 0, 0, {}, &tls);
  ASSERT_TRUE(client.ok()) << client.err()->Error();
  auto om = (*client)->GetFeature<features::outbound::Manager>();
  auto handler =
      std::dynamic_pointer_cast<app::proxyman::outbound::Handler>(om->GetHandler("proxy"));
  ASSERT_NE(handler, nullptr);
  auto ob = std::make_shared<common::session::Outbound>();
  ob->Target = {net::LoopbackIPv4(), net::Port(80), net::TCP};
  const Context ctx = common::session::ContextWithOutbounds(Context(), {ob});
  auto reader = std::make_shared<testutil::ScriptReader>();
  reader->Add(MB("GET /first-payload HTTP/1.1\r\n"));
  // Timed, as the dispatcher's link is: the first payload joins the header.
  auto timed = std::make_shared<common::buf::TimeoutWrapperReader>(reader);
  error e = handler->GetOutbound()->Process(
      ctx, transport::Link{timed, std::make_shared<testutil::CollectWriter>()}, *handler);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(
      e->Error().find("failed to use " + std::string(VISION) + ", found outer tls version 771"),
      std::string::npos)
      << e->Error();
  // The header and the first payload went out before the check.
  EXPECT_TRUE(server->WaitFor("GET /first-payload")) << server->Output();
  (void)(*client)->Close();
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
