// Our QUIC client against our server on loopback: raw bidirectional
// streams under an ALPN other than "h3" (what DNS over QUIC needs), and a
// handshake refused for want of a common ALPN.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/quic/connection.h"
#include "platform/tls/root_store.h"
#include "tls/testutil/pki.h"

namespace tivane::platform::quic {
namespace {

using namespace std::chrono_literals;
namespace tt = tls::testing;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Pair {
  tt::TestPki pki;
  std::unique_ptr<Listener> listener;
  explicit Pair(std::vector<std::string> alpn) {
    auto cert = tls::LoadServerCertificate(Slurp(pki.cert_path), Slurp(pki.key_path));
    auto cfg = std::make_shared<tls::ServerConfig>();
    cfg->alpn = std::move(alpn);
    cfg->certificate = *cert;
    ServerOptions so;
    so.local = *Address::Parse("127.0.0.1", 0);
    so.tls = cfg;
    listener = std::move(*Listener::Listen(so));
  }
  ClientOptions Client(std::vector<std::string> alpn) const {
    ClientOptions o;
    o.remote = listener->local();
    o.server_name = "localhost";
    o.alpn = std::move(alpn);
    o.verify.roots = *tls::RootStore::FromPem(pki.ca_pem);
    o.handshake_timeout = 5000ms;
    return o;
  }
};

Result<std::string> ReadAll(Connection& c, int64_t id) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.Read(id, buf, Clock::now() + 10s);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(QuicLoopback, RawStreamsCarryBothDirectionsUnderTheirOwnAlpn) {
  Pair p({"doq"});
  std::string big(1 << 20, 'q');  // past the writer's queue limit and the first windows
  std::thread server([&] {
    auto c = p.listener->Accept(Clock::now() + 10s);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ((*c)->alpn(), "doq");
    for (int i = 0; i < 2; ++i) {
      auto id = (*c)->AcceptStream(Clock::now() + 10s);
      ASSERT_TRUE(id.ok()) << id.error().message();
      auto got = ReadAll(**c, *id);
      ASSERT_TRUE(got.ok()) << got.error().message();
      std::string answer = "len=" + std::to_string(got->size());
      ASSERT_TRUE((*c)->Write(*id, {reinterpret_cast<const uint8_t*>(answer.data()), answer.size()}, true).ok());
    }
    // Stays until the client has read its answers and closes.
    auto end = (*c)->AcceptStream(Clock::now() + 10s);
    EXPECT_FALSE(end.ok());
  });
  auto conn = Dial(p.Client({"doq"}));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  for (const std::string& q : {std::string("small query"), big}) {
    auto id = (*conn)->OpenStream();
    ASSERT_TRUE(id.ok()) << id.error().message();
    ASSERT_TRUE((*conn)->Write(*id, {reinterpret_cast<const uint8_t*>(q.data()), q.size()}, true, Clock::now() + 10s).ok());
    auto answer = ReadAll(**conn, *id);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(*answer, "len=" + std::to_string(q.size()));
  }
  (*conn)->Close(0, "done");
  server.join();
}

TEST(QuicLoopback, HandshakeWithoutCommonAlpnIsRefusedWithTheAlert) {
  Pair p({"h3"});
  auto conn = Dial(p.Client({"doq"}));
  ASSERT_FALSE(conn.ok());
  // CRYPTO_ERROR 0x100 + no_application_protocol (120).
  EXPECT_NE(conn.error().message().find("the peer closed the connection (code 376"), std::string::npos)
      << conn.error().message();
}

}  // namespace
}  // namespace tivane::platform::quic
