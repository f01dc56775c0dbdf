// TLS on the "tcp" transport against openssl's s_server and s_client.

#include <gtest/gtest.h>

#include <future>

#include "common/context/context.h"
#include "common/session/session.h"
#include "transport/internet/dialer.h"
#include "transport/internet/tcp/tcp.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/s_client.h"
#include "transport/internet/tls/tls_test_util.h"
#include "transport/internet/tls/uconn.h"

namespace korrin::transport::internet::tcp {
namespace {

using namespace std::chrono_literals;
using namespace tls::testing;

// Checks TLS on the TCP transport against openssl's programs: the dialing side against s_server,
// the listening side against s_client. WithTLS puts a TLS config into a copy of the default stream
// settings, under its protobuf type name; DialTLS hands the result to the transport's dialer and
// the last test hands it to ListenTCP. Each dial test starts one s_server and makes a connection
// per case, varying the fingerprint or the values in the context.
std::shared_ptr<MemoryStreamConfig> WithTLS(tls::Config c) {
  auto d = ToMemoryStreamConfig(nullptr);
  EXPECT_TRUE(d.ok());
  auto s = std::make_shared<MemoryStreamConfig>(**d);
  s->SecurityType = tls::Config::descriptor()->full_name();
  s->SecuritySettings = std::make_shared<tls::Config>(std::move(c));
  return s;
}

// The handshake is part of the dial, so a TLS failure comes back as this result's error. Values
// that a test put into the parent context stay visible to the TLS client through the derived one.
Result<std::shared_ptr<net::Conn>> DialTLS(std::uint16_t port, tls::Config c,
                                           const Context& parent = Context()) {
  Registered();
  auto [ctx, cancel] = common::context::WithTimeout(parent, 10s);
  auto conn = internet::Dial(ctx, {net::LoopbackIPv4(), net::Port(port), net::TCP}, WithTLS(std::move(c)));
  // The 10 seconds limit only the dial; callers go on using the connection after this.
  cancel();
  return conn;
}

struct ClientCase {
  const char* what;
  const char* fingerprint;  // "unsafe" has no preset: the plain client
  const char* alpn;         // empty: none configured
  const char* negotiated;   // for the fingerprinted client, whose hello offers h2
};

// The server lists h2 before http/1.1. The first row configures no protocol, so the preset's own
// offer leads to h2; the second narrows the offer to http/1.1, which is all the server can then
// agree to.
constexpr ClientCase kClients[] = {
    {"fingerprinted", "chrome", "", "h2"},
    // HTTP/1.1 alone: the websocket handshake keeps the preset's h2 out.
    {"fingerprinted, HTTP/1.1 only", "firefox", "http/1.1", "http/1.1"},
    {"plain", "unsafe", "", ""},
};

TEST(TCPTransportTLS, DialCarriesDataBothWaysWithEitherClient) {
  pt::TestPki pki;
  auto server = pt::SServer::Start(ServerArgs(pki, {"-tls1_3", "-alpn", "h2,http/1.1"}), pki.dir.path());
  for (const ClientCase& c : kClients) {
    SCOPED_TRACE(c.what);
    tls::Config config = TrustingConfig(pki);
    config.set_fingerprint(c.fingerprint);
    if (*c.alpn) config.add_next_protocol(c.alpn);
    auto conn = DialTLS(server->port(), config);
    ASSERT_TRUE(conn.ok()) << conn.err()->Error();
    const bool fingerprinted = dynamic_cast<tls::UConn*>((*conn).get()) != nullptr;
    // The connection's type tells which client dialed: a UConn for the presets, something else for
    // "unsafe".
    EXPECT_EQ(fingerprinted, std::string(c.fingerprint) != "unsafe");
    if (fingerprinted) {
      EXPECT_EQ(static_cast<tls::UConn&>(**conn).NegotiatedProtocol(), c.negotiated);
    }

    // The case's name makes each line unique, so WaitFor cannot be satisfied by what an earlier
    // case left in the shared server's output.
    const std::string up = std::string("up via ") + c.what + "\n";
    ASSERT_EQ((*conn)->Write(Bytes(up)).err, nullptr);
    EXPECT_TRUE(server->WaitFor(up));
    const std::string down = std::string("down via ") + c.what + "\n";
    server->Send(down);
    EXPECT_EQ(ReadUpTo(**conn, down.size()), down);
    (void)(*conn)->Close();
  }
}

TEST(TCPTransportTLS, WrongServerNameFailsTheDial) {
  pt::TestPki pki;
  auto server = pt::SServer::Start(ServerArgs(pki, {"-tls1_3"}), pki.dir.path());
  for (const char* fingerprint : {"chrome", "unsafe"}) {
    SCOPED_TRACE(fingerprint);
    // The CA is still trusted, so the name is the only thing wrong with the certificate. Both
    // clients are tried because each has to do this check.
    tls::Config config = TrustingConfig(pki, "other.example");
    config.set_fingerprint(fingerprint);
    auto conn = DialTLS(server->port(), config);
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(conn.err()->Error().find("hostname mismatch"), std::string::npos) << conn.err()->Error();
  }
}

// An intercepted connection: the name and protocols come from the context.
struct MitmCase {
  const char* what;
  const char* mitm_name;
  // True accepts http/1.1 as the agreed protocol; false expects h2, which this test's server does
  // not offer, so the last row fails after the protocol has been negotiated.
  bool alpn11;
  const char* error;  // empty: the dial succeeds
};

constexpr MitmCase kMitm[] = {
    {"name from the context", "localhost", true, ""},
    {"name the leaf lacks", "wrong.example", true,
     "MITM freedom RAW TLS: failed to verify Domain Fronting certificate from wrong.example"},
    {"h2 expected but not agreed", "localhost", false,
     "MITM freedom RAW TLS: unexpected Negotiated Protocol (http/1.1) with localhost"},
};

TEST(TCPTransportTLS, InterceptedConnectionTakesNameAndProtocolsFromContext) {
  pt::TestPki pki;
  auto server = pt::SServer::Start(ServerArgs(pki, {"-tls1_3", "-alpn", "http/1.1"}), pki.dir.path());
  for (const MitmCase& c : kMitm) {
    SCOPED_TRACE(c.what);
    // These three values are markers, not real names or protocols, and their letter case differs.
    // The dial can succeed with "localhost" only if the context's values take their place.
    tls::Config config = TrustingConfig(pki, "FromMitm");
    config.add_verify_peer_cert_by_name("frommitm");
    config.add_next_protocol("fromMITM");
    // Each call wraps the context it is given, so the name and the flag travel together in ctx.
    Context ctx = common::session::ContextWithMitmAlpn11(
        common::session::ContextWithMitmServerName(Context(), c.mitm_name), c.alpn11);
    auto conn = DialTLS(server->port(), config, ctx);
    if (!*c.error) {
      ASSERT_TRUE(conn.ok()) << conn.err()->Error();
      EXPECT_EQ(static_cast<tls::UConn&>(**conn).NegotiatedProtocol(), "http/1.1");
      (void)(*conn)->Close();
      continue;
    }
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(conn.err()->Error().find(c.error), std::string::npos) << conn.err()->Error();
  }
}

TEST(TCPTransportTLS, ListenServesSClientAndEchoes) {
  pt::TestPki pki;
  tls::Config config;
  tls::Certificate* cert = config.add_certificate();
  cert->set_certificate(pt::CertPem(pki.leaf.get()));
  cert->set_key(pt::KeyPem(pki.leaf_key.get()));
  config.add_next_protocol("http/1.1");

  // A promise can be set only once and a second set_value throws, so this listener is good for a
  // single connection, the one s_client makes.
  std::promise<std::shared_ptr<net::Conn>> accepted;
  auto got = accepted.get_future();
  std::uint16_t port = pt::FreePort();
  auto l = tcp::ListenTCP(Context(), net::LoopbackIPv4(), net::Port(port), WithTLS(config),
                     [&accepted](std::shared_ptr<net::Conn> c) { accepted.set_value(std::move(c)); });
  ASSERT_TRUE(l.ok()) << l.err()->Error();

  std::string ca = pki.dir.Write("ca.pem", pki.ca_pem);
  SClient client({"-connect", "127.0.0.1:" + std::to_string(port), "-CAfile", ca, "-servername", "localhost",
                  "-verify_return_error", "-tls1_3", "-alpn", "http/1.1", "-brief"},
                 pki.dir.path() + "/s_client.out");
  // Waiting with a limit first makes a client that never connects fail the test; get() alone would
  // block for good.
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  std::shared_ptr<net::Conn> conn = got.get();
  // Without ECH keys the listener serves through tls::Conn. The check also makes the static_cast
  // further down valid.
  ASSERT_NE(dynamic_cast<tls::Conn*>(conn.get()), nullptr);

  client.Send("echo me\n");
  // 8 is the length of "echo me" with its newline.
  std::string line = ReadUpTo(*conn, 8);
  EXPECT_EQ(line, "echo me\n");
  ASSERT_EQ(conn->Write(Bytes(line)).err, nullptr);
  // The echo can arrive only after the handshake, so once it is seen the verification line looked
  // for next should be in the output too.
  EXPECT_TRUE(client.WaitFor("echo me")) << client.Output();
  EXPECT_NE(client.Output().find("Verification: OK"), std::string::npos) << client.Output();
  EXPECT_EQ(static_cast<tls::Conn&>(*conn).NegotiatedProtocol(), "http/1.1");
  (void)conn->Close();
  EXPECT_EQ((*l)->Close(), nullptr);
}

}  // namespace
}  // namespace korrin::transport::internet::tcp
