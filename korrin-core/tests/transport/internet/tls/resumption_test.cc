// Session resumption of the plain client against `openssl s_server`, the
// ClientHello each client sends with a session in the cache, and the key a
// session is filed under.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "common/context/context.h"
#include "platform/tls/constants.h"
#include "platform/tls/hello_parser.h"
#include "tls_test_util.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/uconn.h"

namespace korrin::transport::internet::tls {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A configuration trusting the test CA with a cache of its own, so that
// sessions of other tests (same name, other servers) stay out.
std::shared_ptr<TLSConfig> ResumingConfig(const pt::TestPki& pki, bool resumption, const std::string& name = "localhost") {
  Config c = TrustingConfig(pki, name);
  c.set_enable_session_resumption(resumption);
  auto cfg = GetTLSConfig(c);
  EXPECT_TRUE(cfg.ok());
  // Checked with resumption off as well: the shared cache is installed either way, and the setting
  // decides whether it is used. The next statement swaps in a private cache, so Len() counts only
  // this configuration's sessions.
  EXPECT_EQ((*cfg)->ClientSessionCache, SharedClientSessionCache());
  (*cfg)->ClientSessionCache = std::make_shared<LRUClientSessionCache>();
  return *cfg;
}

// One dial: handshake, a line each way (which also takes in TLS 1.3
// tickets), close. Returns whether the session was resumed.
bool DialOnce(pt::SServer& server, std::shared_ptr<const TLSConfig> cfg, const std::string& line,
              bool quiet_close = false) {
  // Checks here are EXPECTs because ASSERT cannot be used in a function that returns a value; a
  // failed handshake therefore returns false explicitly.
  auto conn = Client(Dial(server.port()), std::move(cfg));
  EXPECT_TRUE(conn.ok());
  auto [ctx, cancel] = common::context::WithTimeout(Context(), 10s);
  error e = (*conn)->HandshakeContext(ctx);
  cancel();
  EXPECT_EQ(e, nullptr) << e->Error();
  if (e) return false;
  // Give each dial to one server a text of its own, so that output from an earlier dial is not
  // taken for this one.
  EXPECT_EQ((*conn)->Write(Bytes(line)).err, nullptr);
  EXPECT_TRUE(server.WaitFor(line));
  server.Send("ack\n");
  EXPECT_EQ(ReadUpTo(**conn, 4), "ack\n");
  bool resumed = (*conn)->ConnectionState().DidResume;
  // Has to come before Close, which would otherwise send the alert.
  if (quiet_close) (*conn)->SuppressCloseNotify();
  (void)(*conn)->Close();
  return resumed;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each combination gets its own server and cache, so the first dial is a full handshake.
// Resumption is checked from both ends: DidResume on the client and the line s_server prints. With
// the setting off, nothing is stored at all.
TEST(SessResumptionTest, SecondDialResumesOnlyWithResumptionOn) {
  pt::TestPki pki;
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    for (bool on : {true, false}) {
      SCOPED_TRACE(std::string(version) + (on ? " on" : " off"));
      auto server = pt::SServer::Start(ServerArgs(pki, {version}), pki.dir.path());
      auto cfg = ResumingConfig(pki, on);
      EXPECT_FALSE(DialOnce(*server, cfg, "first\n"));
      EXPECT_EQ(cfg->ClientSessionCache->Len(), on ? 1u : 0u);
      EXPECT_EQ(DialOnce(*server, cfg, "second\n"), on);
      EXPECT_EQ(Count(server->Output(), "Reused session-id"), on ? 1u : 0u);
    }
  }
}

// OpenSSL treats a session as bad when its connection is freed without a shutdown, which would
// make the next dial a full handshake. The third dial shows that a resumed connection closed this
// way still leaves a usable session.
TEST(SessResumptionTest, CloseWithoutCloseNotifyKeepsTheSessionResumable) {
  pt::TestPki pki;
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    auto server = pt::SServer::Start(ServerArgs(pki, {version}), pki.dir.path());
    auto cfg = ResumingConfig(pki, true);
    EXPECT_FALSE(DialOnce(*server, cfg, "quiet one\n", true));
    EXPECT_TRUE(DialOnce(*server, cfg, "quiet two\n", true));
    EXPECT_TRUE(DialOnce(*server, cfg, "quiet three\n", true));
  }
}

TEST(SessResumptionTest, SessionOfOneNameIsNotOfferedToAnother) {
  pt::TestPki pki;  // the leaf names localhost and 127.0.0.1
  auto server = pt::SServer::Start(ServerArgs(pki, {"-tls1_3"}), pki.dir.path());
  auto by_name = ResumingConfig(pki, true, "localhost");
  // The copy shares the cache pointer, so both names file into one cache, which holds two sessions
  // at the end. The server is the same too, so a session offered under the wrong name would have
  // been resumed.
  auto by_ip = std::make_shared<TLSConfig>(*by_name);
  by_ip->ServerName = "127.0.0.1";
  EXPECT_FALSE(DialOnce(*server, by_name, "name\n"));
  EXPECT_FALSE(DialOnce(*server, by_ip, "ip\n"));
  EXPECT_TRUE(DialOnce(*server, by_name, "name again\n"));
  EXPECT_TRUE(DialOnce(*server, by_ip, "ip again\n"));
  EXPECT_EQ(by_name->ClientSessionCache->Len(), 2u);
}

TEST(SessResumptionTest, WithoutANameTheSessionIsFiledUnderThePeerAddress) {
  pt::TestPki pki;
  auto server = pt::SServer::Start(ServerArgs(pki, {"-tls1_2"}), pki.dir.path());
  auto cfg = ResumingConfig(pki, true, "");
  EXPECT_FALSE(DialOnce(*server, cfg, "nameless\n"));
  EXPECT_NE(cfg->ClientSessionCache->Get("127.0.0.1:" + std::to_string(server->port())), nullptr);
  EXPECT_TRUE(DialOnce(*server, cfg, "nameless again\n"));
}

TEST(SessResumptionTest, SessionTheServerRefusesLeavesTheCache) {
  pt::TestPki pki;
  auto cfg = ResumingConfig(pki, true);
  {
    auto first = pt::SServer::Start(ServerArgs(pki, {"-tls1_2"}), pki.dir.path());
    EXPECT_FALSE(DialOnce(*first, cfg, "first\n"));
  }
  // Holding the old session keeps its address from being reused, which is what makes the pointer
  // comparison below meaningful.
  SessionPtr old = cfg->ClientSessionCache->Get("localhost");
  ASSERT_NE(old, nullptr);
  // Another server process: other ticket keys, so the offer is refused; the
  // fresh session of the full handshake replaces the refused one.
  auto second = pt::SServer::Start(ServerArgs(pki, {"-tls1_2"}), pki.dir.path());
  EXPECT_FALSE(DialOnce(*second, cfg, "second\n"));
  SessionPtr now = cfg->ClientSessionCache->Get("localhost");
  EXPECT_NE(now, nullptr);
  EXPECT_NE(now, old);
  EXPECT_TRUE(DialOnce(*second, cfg, "third\n"));
}

// The ClientHello a connection sends, read off a plain listener.
std::vector<std::uint8_t> CaptureHello(const std::function<void(std::shared_ptr<common::net::Conn>)>& start) {
  // The client runs in its own thread because its handshake blocks while the hello is read here.
  // The result is the handshake message without the record header, or empty if the connection
  // ended early. Only one record is read, so the hello must fit in it.
  testutil::TcpListener listener;
  std::jthread client([&] { start(Dial(listener.port())); });
  int fd = listener.AcceptFd();
  std::vector<std::uint8_t> record(5);
  size_t got = 0;
  auto read_to = [&](size_t want) {
    while (got < want) {
      // A read may return less than asked, so got carries on across calls and the second call
      // appends the body after the header.
      ssize_t n = ::read(fd, record.data() + got, want - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  bool ok = read_to(5);
  if (ok) {
    // The last two header bytes are the body length, high byte first: 02 05 means 517, so the
    // record grows to 522 bytes. Resizing keeps the header already read.
    record.resize(5 + (size_t{record[3]} << 8 | record[4]));
    ok = read_to(record.size());
  }
  ::close(fd);  // the client's handshake fails now
  // Joining comes after the close, since the client would otherwise wait for a reply until its own
  // timeout.
  client.join();
  if (!ok) return {};
  return std::vector<std::uint8_t>(record.begin() + 5, record.end());
}

// A hello that does not parse is reported as a test failure and then counts as not offering the
// extension.
bool Offers(const std::vector<std::uint8_t>& hello, std::uint16_t extension) {
  auto parsed = ptls::ParseClientHello(hello);
  EXPECT_TRUE(parsed.ok()) << parsed.err().ToString();
  return parsed.ok() && parsed->Has(extension);
}

TEST(SessResumptionTest, HelloOffersACachedSessionOnlyToItsNameAndOnlyFromThePlainClient) {
  pt::TestPki pki;
  auto server = pt::SServer::Start(ServerArgs(pki, {"-tls1_3"}), pki.dir.path());
  auto resuming = ResumingConfig(pki, true);
  DialOnce(*server, resuming, "fill the cache\n");
  ASSERT_EQ(resuming->ClientSessionCache->Len(), 1u);
  // These copies share the filled cache with the original, so each differs from it in one field
  // only and the single stored session is within reach of all of them.
  auto other_name = std::make_shared<TLSConfig>(*resuming);
  other_name->ServerName = "other.example";
  auto disabled = std::make_shared<TLSConfig>(*resuming);
  disabled->SessionTicketsDisabled = true;

  auto plain = [](std::shared_ptr<const TLSConfig> cfg) {
    return CaptureHello([cfg](std::shared_ptr<common::net::Conn> c) {
      auto conn = Client(std::move(c), cfg);
      auto [ctx, cancel] = common::context::WithTimeout(Context(), 5s);
      (void)(*conn)->HandshakeContext(ctx);
      cancel();
    });
  };
  auto fingerprinted = [](std::shared_ptr<const TLSConfig> cfg, const char* fp) {
    return CaptureHello([cfg, fp](std::shared_ptr<common::net::Conn> c) {
      auto u = UClient(std::move(c), *cfg, *GetFingerprint(fp));
      auto [ctx, cancel] = common::context::WithTimeout(Context(), 5s);
      (void)(*u)->HandshakeContext(ctx);
      cancel();
    });
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> hello;
    bool ticket, psk;
  } cases[] = {
      {"plain, same name", plain(resuming), true, true},
      {"plain, other name", plain(other_name), true, false},
      {"plain, tickets disabled", plain(disabled), false, false},
      {"fingerprinted, default", fingerprinted(resuming, ""), true, false},
      {"fingerprinted, preset with a PSK slot", fingerprinted(resuming, "hellochrome_100_psk"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.hello.empty());
    // In TLS 1.3 a session is offered through pre_shared_key; session_ticket only announces
    // support for tickets. That is why the plain client under another name still sends the latter.
    EXPECT_EQ(Offers(c.hello, ptls::ext::kPreSharedKey), c.psk);
    // What a fingerprinted hello says about tickets is up to its preset, so the ticket value of
    // those rows is not compared.
    if (std::string(c.what).starts_with("plain")) {
      EXPECT_EQ(Offers(c.hello, ptls::ext::kSessionTicket), c.ticket);
    }
  }
}

}  // namespace
}  // namespace korrin::transport::internet::tls
