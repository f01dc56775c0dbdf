// The REALITY client against our REALITY server, `openssl s_server`, nginx
// and a Python opener of its session id.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/context/context.h"
#include "common/session/session.h"
#include "platform/tls/reality_server.h"
#include "platform/tls/server_key_exchange.h"
#include "testutil/log_capture.h"
#include "testutil/reality_peers.h"
#include "testutil/socket_conn.h"
#include "transport/internet/reality/uconn.h"

namespace korrin::transport::internet::reality {
namespace {

namespace ptls = tivane::platform::tls;
using testutil::KeyPair;
using testutil::RunCommand;
using testutil::TempFolder;

// Dials the REALITY client over loopback and checks both ends of the handshake. The tests that
// expect success run a Gateway on its own thread, because UClient returns only after the handshake
// and so needs a server answering meanwhile. What that thread collects is compared only after it
// is joined. The refusal test has no gateway: it holds the accepted socket itself and watches what
// arrives there.
constexpr ptls::ShortId kShortId = {0xa1, 0xb2, 0xc3, 0xd4, 0, 0, 0, 9};
constexpr const char* kSite = "www.example.com";

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Config ClientConfig(const std::array<uint8_t, 32>& pub, const std::string& fingerprint = "") {
  return testutil::RealityClientConfig(pub, kShortId, kSite, fingerprint);
}

common::net::Destination Loopback(uint16_t port) { return testutil::LoopbackDest(port); }

std::shared_ptr<common::net::Conn> Connect(uint16_t port) { return testutil::ConnectLoopback(port); }

// Our REALITY server on a loopback port, serving one connection per Serve call.
struct Gateway {
  // Only short_ids and dest keep what the caller set; the server name, private key and time window
  // are overwritten. A failed Create throws, so no test goes on with a null server.
  explicit Gateway(ptls::RealityServerConfig cfg = {}) {
    std::tie(priv, pub) = KeyPair();
    cfg.server_names = {kSite};
    cfg.private_key = priv;
    if (cfg.short_ids.empty()) cfg.short_ids = {kShortId};
    cfg.max_time_diff = std::chrono::seconds(90);
    if (cfg.dest.empty()) cfg.dest = "127.0.0.1:9";
    auto s = ptls::RealityServer::Create(std::move(cfg));
    if (!s.ok()) throw std::runtime_error(s.err().ToString());
    server = *s;
  }
  // Accepts one client and runs the server handshake on it. A failed handshake gives null, with
  // the reason in *status when the caller passed one, so callers must test the result before using
  // it.
  std::unique_ptr<ptls::RealityConn> ServeOne(ptls::Status* status = nullptr) {
    int fd = listener.AcceptFd();
    auto c = server->Serve(std::make_unique<ptls::SocketTransport>(fd));
    if (status) *status = c.ok() ? ptls::Ok() : c.err();
    return c.ok() ? std::move(*c) : nullptr;
  }
  std::array<uint8_t, 32> priv, pub;
  std::shared_ptr<ptls::RealityServer> server;
  testutil::TcpListener listener;
};

std::vector<uint8_t> Sha256(const std::vector<uint8_t>& b) {
  std::vector<uint8_t> d(32);
  SHA256(b.data(), b.size(), d.data());
  return d;
}

TEST(RealityDial, VerifiedAndCarriesBulkBothWays) {
  Gateway g;
  // The fixed seed gives the same bytes on each run. Both buffers draw from one sequence, so up
  // and down differ and an echo could not pass for the real data.
  std::mt19937 rng(11);
  std::vector<uint8_t> up(4 << 20), down(4 << 20);
  for (auto& b : up) b = static_cast<uint8_t>(rng());
  for (auto& b : down) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> got_up;
  std::jthread server([&] {
    auto conn = g.ServeOne();
    if (!conn) return;
    // Both ends send 4 MiB at the same time, so each writes on a thread of its own while it reads.
    // If both wrote first, they could fill the socket buffers and wait on each other forever.
    std::jthread w([&] { (void)conn->tls().Write(down); });
    uint8_t buf[16384];
    // A read error ends the loop early; the short got_up then shows up as a digest mismatch below.
    while (got_up.size() < up.size()) {
      auto n = conn->tls().Read(buf);
      if (!n.ok()) break;
      got_up.insert(got_up.end(), buf, buf + *n);
    }
    // The download must be fully written before Close, or the client's ReadFull could come up
    // short.
    w.join();
    (void)conn->tls().Close();
  });
  auto u = UClient(Connect(g.listener.port()), ClientConfig(g.pub), Context(), Loopback(g.listener.port()));
  ASSERT_TRUE(u.ok()) << u.err()->Error();
  EXPECT_TRUE((*u)->Verified);
  EXPECT_EQ((*u)->ServerName, kSite);
  std::jthread w([&] { EXPECT_FALSE((*u)->Write(up).err); });
  std::vector<uint8_t> got_down(down.size());
  auto r = io::ReadFull(**u, got_down);
  EXPECT_FALSE(r.err);
  w.join();
  server.join();
  EXPECT_EQ(Sha256(got_down), Sha256(down));
  EXPECT_EQ(Sha256(got_up), Sha256(up));
  EXPECT_FALSE((*u)->Close());
}

// python3-cryptography opens the session id of a hello our client sent.
TEST(RealityDial, PythonOpensTheSessionId) {
  // The id is fitted to eight bytes: an empty one becomes zeros, and of the sixteen characters
  // only "01234567" (hex 30 to 37) remains. The first case passes its length explicitly, because
  // its zero bytes would otherwise end the string after four.
  struct Case {
    const char* name;
    std::string short_id;
    std::string want_hex;
  } cases[] = {
      {"eight bytes", std::string("\xa1\xb2\xc3\xd4\x00\x00\x00\x09", 8), "a1b2c3d400000009"},
      {"empty", "", "0000000000000000"},
      {"longer", "0123456789abcdef", "3031323334353637"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ptls::RealityServerConfig sc;
    // The gateway has to list the ids in their fitted, eight-byte form, one for each case.
    sc.short_ids = {kShortId, ptls::ShortId{}, ptls::ShortId{'0', '1', '2', '3', '4', '5', '6', '7'}};
    Gateway g(sc);
    // The hello as the gateway received it: the client keeps none once verified.
    std::vector<uint8_t> hello;
    std::jthread server([&] {
      auto conn = g.ServeOne();
      if (!conn) return;
      ptls::ByteSpan got = conn->tls().client_hello();
      // Copied out because conn is destroyed when this lambda returns.
      hello.assign(got.begin(), got.end());
    });
    Config cfg = ClientConfig(g.pub);
    cfg.set_short_id(c.short_id);
    auto u = UClient(Connect(g.listener.port()), cfg, Context(), Loopback(g.listener.port()));
    // Joined before hello is looked at, since the server thread writes it.
    server.join();
    ASSERT_TRUE(u.ok()) << u.err()->Error();
    EXPECT_TRUE((*u)->tls().sent_client_hello().empty());
    ASSERT_FALSE(hello.empty());
    // The script works from the gateway's private key, while the auth_key it must match below is
    // the client's own.
    std::string out = RunCommand("python3 " + testutil::DataPath("open_session_id.py") + " " + testutil::Hex(hello) +
                                 " " + testutil::Hex({g.priv.begin(), g.priv.end()}));
    EXPECT_NE(out.find("\"version\": [26, 10, 31]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"zero\": 0"), std::string::npos) << out;
    EXPECT_NE(out.find("\"short_id\": \"" + c.want_hex + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"auth_key\": \"" + testutil::Hex({(*u)->AuthKey.begin(), (*u)->AuthKey.end()}) + "\""),
              std::string::npos) << out;
    auto at = out.find("\"unix_time\": ");
    ASSERT_NE(at, std::string::npos) << out;
    // The searched text is 13 characters long, so at + 13 is the first digit, and stoll stops at
    // whatever follows the number. The 5 seconds allow for the time the script takes to run.
    EXPECT_NEAR(std::stoll(out.substr(at + 13)), UnixNow(), 5);
  }
}


// Refusals before the hello leaves: the dial's own texts, and a pre-connection
// dial closes the connection without sending a byte.
TEST(RealityDialFailures, RefusedBeforeTheHelloIsSent) {
  const auto pub = KeyPair().second;
  struct Case {
    const char* name;
    std::string fingerprint;
    std::string public_key;
    std::string want;
  } cases[] = {
      {"unknown fingerprint", "no-such-browser", "", "REALITY: failed to get fingerprint"},
      {"short public key", "", std::string(31, '\x01'), "REALITY: nil publicKey"},
      // The fingerprint's client and version, not the configured name.
      {"no TLS 1.3 share", "helloios_11_1", "",
       "Current fingerprint iOS11.1 does not support TLS 1.3, REALITY handshake cannot establish."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = ClientConfig(pub, c.fingerprint);
    // An empty public_key keeps the valid one, so the fingerprint cases fail on the fingerprint
    // alone. The other case is 31 bytes, one short of a full key.
    if (!c.public_key.empty()) cfg.set_public_key(c.public_key);
    testutil::TcpListener l;
    auto conn = Connect(l.port());
    // Accepted before the dial, so the test holds the far end and can see whatever UClient does to
    // the connection.
    int peer = l.AcceptFd();
    Context pre = common::session::ContextWithPreconnect(Context(), true);
    auto u = UClient(conn, cfg, pre, Loopback(l.port()));
    ASSERT_FALSE(u.ok());
    EXPECT_TRUE(u.err()->Error().find(c.want) != std::string::npos) << u.err()->Error();
    uint8_t b;
    // A read of 0 means end of stream; a sent byte would give 1. The test still holds conn here,
    // so the end comes from a close within UClient and not from the last reference going away.
    EXPECT_EQ(read(peer, &b, 1), 0) << "bytes were sent, or the connection was left open";
    close(peer);
  }
}

}  // namespace
}  // namespace korrin::transport::internet::reality
