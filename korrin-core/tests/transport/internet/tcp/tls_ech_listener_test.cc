// A TLS listener of the "tcp" transport configured with ECH keys: it serves
// through our own TLS server, so that the core's client (and NSS's) reach
// the hidden name behind the public one; settings that server cannot honour
// stop the listener when it is set up.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/context/context.h"
#include "ech_keys.h"
#include "nss_client.h"
#include "platform/sync/sync.h"
#include "platform/tls/hello_parser.h"
#include "testutil/record_relay.h"
#include "transport/internet/dialer.h"
#include "transport/internet/tcp/tcp.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/ech.h"
#include "transport/internet/tls/ech_server.h"
#include "transport/internet/tls/fingerprint.h"
#include "transport/internet/tls/s_client.h"
#include "transport/internet/tls/tls_test_util.h"
#include "transport/internet/tls/uconn.h"

namespace korrin::transport::internet::tcp {
namespace {

using namespace std::chrono_literals;
using namespace tls::testing;
namespace ptls = tivane::platform::tls;

// Runs handshakes over loopback against a TCP listener whose TLS settings carry ECH keys, and
// checks both ends of them. Site makes the certificates, ListenerConfig and ClientConfig turn them
// into settings, and EchListener takes a port and queues a Served record for each connection it
// has finished with. A test connects a client, checks what that end saw, then calls Next() for the
// server's view. Records come out in the order they were queued, so every connection needs its own
// Next() before the following one is judged. The last test connects no client and reads only the
// setup error.
constexpr const char* kHidden = "hidden.example";
constexpr const char* kPublic = "public.example";

std::string Str(const ptls::Bytes& b) { return {b.begin(), b.end()}; }
// High byte first: 32 becomes 0x00 0x20 and 300 becomes 0x01 0x2C. Bits above the low sixteen are
// lost, so a length must stay below 65536.
std::string U16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// The ech_server_keys setting for these keys.
std::string KeySetList(const std::vector<const pt::EchTestKey*>& keys) {
  // An entry is the private key and then the raw config, each behind its own two-byte length, and
  // entries follow each other with no separator or count. A 32-byte key thus starts its entry with
  // 0x00 0x20.
  std::string out;
  for (const pt::EchTestKey* k : keys) {
    out += U16(k->key.private_key.size()) + Str(k->key.private_key) +
           U16(k->key.config.raw.size()) + Str(k->key.config.raw);
  }
  return out;
}

// A CA and a leaf for each name, as PEM texts.
struct Site {
  Site() {
    ca_key = pt::MakeKey(pt::KeyKind::kEcdsaP256);
    ca = pt::MakeCert({"ECH Listener Test CA", {}, {}, true}, ca_key.get(), nullptr, nullptr);
    ca_pem = pt::CertPem(ca.get());
    // The order counts: the hidden name's leaf becomes certificate 0 of the listener, which is the
    // one served when no name matches and unknown names are allowed.
    for (const char* name : {kHidden, kPublic}) {
      auto key = pt::MakeKey(pt::KeyKind::kEcdsaP256);
      auto cert = pt::MakeCert({name, {name}, {}}, key.get(), ca.get(), ca_key.get());
      leaves.push_back({pt::CertPem(cert.get()), pt::KeyPem(key.get())});
    }
  }
  ptls::PkeyPtr ca_key;
  ptls::X509Ptr ca;
  std::string ca_pem;
  std::vector<std::pair<std::string, std::string>> leaves;  // hidden, public
};

// Sets only the certificates and the ECH keys. Protocols, versions and the rule for unknown names
// are left to the test that needs them.
tls::Config ListenerConfig(const Site& site, const std::vector<const pt::EchTestKey*>& keys) {
  tls::Config c;
  for (const auto& [cert, key] : site.leaves) {
    tls::Certificate* e = c.add_certificate();
    e->set_certificate(cert);
    e->set_key(key);
    e->set_one_time_loading(true);
  }
  c.set_ech_server_keys(KeySetList(keys));
  return c;
}

tls::Config ClientConfig(const Site& site, const std::string& name, const ptls::Bytes& list) {
  tls::Config c;
  // With the system roots off, the site's CA is the only one trusted, so a completed handshake
  // also shows that the listener sent a leaf of this site for the requested name.
  c.set_disable_system_root(true);
  c.set_server_name(name);
  tls::Certificate* ca = c.add_certificate();
  ca->set_certificate(site.ca_pem);
  ca->set_usage(tls::Certificate::AUTHORITY_VERIFY);
  // The setting is text, so the binary list goes in as Base64. An empty list leaves ECH
  // unconfigured, which is how a test gets a client without it.
  if (!list.empty()) c.set_ech_config_list(tls::ech_internal::EncodeStdBase64(Str(list)));
  return c;
}

std::shared_ptr<MemoryStreamConfig> WithTLS(tls::Config c) {
  auto d = ToMemoryStreamConfig(nullptr);
  EXPECT_TRUE(d.ok());
  // A copy is filled in, so the settings object that ToMemoryStreamConfig returned keeps its own
  // security fields.
  auto s = std::make_shared<MemoryStreamConfig>(**d);
  s->SecurityType = tls::Config::descriptor()->full_name();
  s->SecuritySettings = std::make_shared<tls::Config>(std::move(c));
  return s;
}

// What the listener's side saw of one connection: it reads 4 bytes, echoes
// them and closes.
struct Served {
  // Tells whether the accepted connection was an ECHServerConn. Only then are state and err filled
  // in; otherwise they keep their defaults.
  bool through_our_server = false;
  tls::ConnectionState state;
  std::string read;
  error err;
};

// A setup error is kept for err() because one test expects it; the others assert that there is
// none before they connect. The accept callback holds a bare pointer to this object, so it has to
// outlive its connections: take each expected record with Next() before it goes out of scope.
class EchListener {
 public:
  explicit EchListener(tls::Config config) : port_(pt::FreePort()) {
    Registered();
    auto l =
        tcp::ListenTCP(Context(), net::LoopbackIPv4(), net::Port(port_), WithTLS(std::move(config)),
                       [this](std::shared_ptr<net::Conn> c) { Serve(std::move(c)); });
    if (l.ok()) {
      listener_ = *l;
    } else {
      err_ = l.err();
    }
  }
  ~EchListener() {
    // After a failed setup listener_ is still null and there is nothing to close.
    if (listener_) (void)listener_->Close();
  }
  error err() const { return err_; }
  std::uint16_t port() const { return port_; }
  // The next connection the listener finished with.
  Served Next() {
    tivane::platform::sync::MutexLock lock(mu_);
    // A client can be done before Serve has queued its record, hence the wait. The predicate is
    // tested first, so a record queued before this call is returned at once, and a spurious
    // wake-up does no harm.
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [&]() REQUIRES(mu_) { return !served_.empty(); }))
        << "nothing was served";
    // On a timeout the failure is already recorded; returning an empty record avoids calling
    // front() on an empty deque, which is undefined.
    if (served_.empty()) return {};
    Served s = std::move(served_.front());
    served_.pop_front();
    return s;
  }

 private:
  // Handles one connection from start to end and queues the record last, so whatever Next()
  // returns is complete and its connection has already been closed.
  void Serve(std::shared_ptr<net::Conn> c) {
    Served s;
    auto* ours = dynamic_cast<tls::ECHServerConn*>(c.get());
    s.through_our_server = ours != nullptr;
    // The read comes before the handshake's result is asked for. If the handshake fails, got stays
    // short of 4 bytes and the error is picked up from Handshake() below.
    std::string got = ReadUpTo(*c, 4);
    s.read = got;
    if (ours) {
      s.err = ours->Handshake();
      s.state = ours->ConnectionState();
    }
    // Anything shorter than 4 bytes gets no echo, so clients that expect one send exactly "ping".
    if (got.size() == 4) (void)c->Write(Bytes(got));
    (void)c->Close();
    // The lock covers only the hand-over. The reads and the handshake above can block, and holding
    // mu_ through them would hold up Next() and other connections.
    tivane::platform::sync::MutexLock lock(mu_);
    served_.push_back(std::move(s));
    changed_.notify_all();
  }

  std::uint16_t port_;
  std::shared_ptr<Listener> listener_;
  error err_;
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar changed_;
  std::deque<Served> served_ GUARDED_BY(mu_);
};

// Searches the raw bytes without parsing, so a name is found in whatever field of the record it
// stands.
bool Shows(const std::vector<std::uint8_t>& wire, const std::string& text) {
  return std::search(wire.begin(), wire.end(), text.begin(), text.end()) != wire.end();
}

TEST(TLSListenerWithECH, CoreClientReachesTheHiddenNameBehindThePublicOne) {
  Site site;
  auto served = pt::MakeEchKey(3, kPublic, 32);
  // Because the id matches, the listener cannot turn this config down by its id; it has to try its
  // key on the sealed hello and fail.
  auto stale = pt::MakeEchKey(3, kPublic, 32);  // the same id under another key
  pt::TempDir dir;
  const std::string key_log = dir.path() + "/keys.log";
  tls::Config lc = ListenerConfig(site, {&served});
  // Carried over to our server: these must show in the handshake.
  lc.add_next_protocol("http/1.1");
  lc.set_cipher_suites("TLS_AES_256_GCM_SHA384");
  lc.add_curve_preferences("X25519");
  lc.set_min_version("1.3");
  lc.set_master_key_log(key_log);
  EchListener listener(lc);
  ASSERT_FALSE(listener.err()) << listener.err()->Error();
  // The first client dials the relay instead of the listener, so that its hello can be examined
  // afterwards as it went over the wire.
  testutil::RecordRelay relay(listener.port());

  // Through the transport's own dial: the fingerprinted client seals the hello.
  auto [ctx, cancel] = common::context::WithTimeout(Context(), 10s);
  auto conn = internet::Dial(ctx, {net::LoopbackIPv4(), net::Port(relay.port()), net::TCP},
                             WithTLS(ClientConfig(site, kHidden, served.config_list)));
  // The timeout is for the dial alone. Cancelling before the result is checked means a failed
  // assertion cannot skip it, and the connection stays in use afterwards.
  cancel();
  ASSERT_TRUE(conn.ok()) << conn.err()->Error();
  // A UConn shows that the fingerprinted client made this connection; the checks that follow need
  // its state.
  auto* u = dynamic_cast<tls::UConn*>((*conn).get());
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->ConnectionState().ECHAccepted);
  // 0x1302 is TLS_AES_256_GCM_SHA384, the one suite given to the listener.
  EXPECT_EQ(u->ConnectionState().CipherSuite, 0x1302);
  EXPECT_EQ(u->NegotiatedProtocol(), "http/1.1");
  ASSERT_EQ((*conn)->Write(Bytes("ping")).err, nullptr);
  EXPECT_EQ(ReadUpTo(**conn, 4), "ping");
  (void)(*conn)->Close();
  Served s = listener.Next();
  EXPECT_TRUE(s.through_our_server);
  EXPECT_FALSE(s.err) << s.err->Error();
  EXPECT_TRUE(s.state.ECHAccepted);
  EXPECT_EQ(s.state.ServerName, kHidden);  // and its certificate, which the client verified
  EXPECT_EQ(s.state.NegotiatedProtocol, "http/1.1");

  // On the wire only the public name shows.
  auto hellos = relay.FirstClientRecords(1);
  ASSERT_EQ(hellos.size(), 1u);
  auto outer = ptls::ParseClientHello(hellos[0]);
  ASSERT_TRUE(outer.ok()) << outer.err().ToString();
  EXPECT_EQ(outer->server_name, kPublic);
  EXPECT_TRUE(outer->ech);
  EXPECT_FALSE(Shows(hellos[0], kHidden)) << "the hidden name went out in the clear";
  std::ifstream f(key_log);
  std::stringstream lines;
  lines << f.rdbuf();
  // Only the listener's settings name this file, so the line was written by the server's side of
  // the handshake.
  EXPECT_NE(lines.str().find("CLIENT_TRAFFIC_SECRET_0 "), std::string::npos)
      << "no key log: " << lines.str();

  // A config the listener has no key for: refused, and the listener's keys
  // are not handed out as retry configs.
  auto tc = tls::GetTLSConfig(ClientConfig(site, kHidden, stale.config_list));
  ASSERT_TRUE(tc.ok());
  // This client goes straight to the listener without the transport's dial, so the connection is
  // still at hand after the failure and its retry configs can be examined.
  auto refused = tls::UClient(tls::testing::Dial(listener.port()), **tc, *tls::GetFingerprint(""));
  ASSERT_TRUE(refused.ok());
  error e = (*refused)->Handshake();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error(),
            "transport/internet/tls: tls handshake: the server refused the encrypted hello and "
            "sent no retry configs");
  EXPECT_EQ((*refused)->ConnectionState().ECHRetryConfigList, "");
  (void)(*refused)->Close();
  // The first connection's record was taken above, so this one belongs to the refused client.
  Served r = listener.Next();
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.state.ECHAccepted);
}

// The certificate follows the name of the hello that is answered: the inner
// one when ECH is taken, the client's only one otherwise.
TEST(TLSListenerWithECH, CertificateFollowsTheAnsweredHellosName) {
  Site site;
  auto served = pt::MakeEchKey(8, kPublic);
  // The last two rows differ only in reject_unknown_sni. With it off, the server answers with
  // certificate 0 and the client finds the mismatch; with it on, the server breaks off and the
  // client reports the alert.
  struct Case {
    const char* name;
    std::string client_name;
    bool ech;
    bool reject_unknown_sni;
    std::string client_error;  // empty: the handshake completes
  } cases[] = {
      {"ECH, hidden name", kHidden, true, true, ""},
      {"no ECH, hidden name", kHidden, false, true, ""},
      {"no ECH, public name", kPublic, false, true, ""},
      // The first certificate (the hidden name's) does not name it.
      {"ECH, unknown name, first certificate", "other.example", true, false, "hostname mismatch"},
      {"ECH, unknown name, refused", "other.example", true, true, "unrecognized_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tls::Config lc = ListenerConfig(site, {&served});
    lc.set_reject_unknown_sni(c.reject_unknown_sni);
    // The rule for unknown names is fixed at setup, so each case gets a listener of its own, with
    // an empty queue.
    EchListener listener(lc);
    ASSERT_FALSE(listener.err()) << listener.err()->Error();
    auto tc = tls::GetTLSConfig(
        ClientConfig(site, c.client_name, c.ech ? served.config_list : ptls::Bytes()));
    ASSERT_TRUE(tc.ok());
    auto u = tls::UClient(tls::testing::Dial(listener.port()), **tc, *tls::GetFingerprint(""));
    ASSERT_TRUE(u.ok());
    error e = (*u)->Handshake();
    if (c.client_error.empty()) {
      EXPECT_FALSE(e) << e->Error();
      // Compared with c.ech in both directions: a client that sent no ECH must not report it as
      // accepted.
      EXPECT_EQ((*u)->ConnectionState().ECHAccepted, c.ech);
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e->Error().find(c.client_error), std::string::npos) << e->Error();
    }
    (void)(*u)->Close();
    Served s = listener.Next();
    EXPECT_TRUE(s.through_our_server);
    if (c.client_error.empty()) {
      EXPECT_EQ(s.state.ServerName, c.client_name);
    }
    // The alert tells the client little, so the server's own reason is checked as well. In the
    // mismatch case it is the client that gives up, and the server's error is left unchecked.
    if (c.client_error == "unrecognized_name") {
      ASSERT_TRUE(s.err);
      EXPECT_NE(s.err->Error().find("no certificates configured"), std::string::npos)
          << s.err->Error();
    }
  }
}

TEST(TLSListenerWithECH, NssClientReachesTheHiddenName) {
  Site site;
  auto served = pt::MakeEchKey(5, kPublic, 32);
  auto stale = pt::MakeEchKey(5, kPublic, 32);
  EchListener listener(ListenerConfig(site, {&served}));
  ASSERT_FALSE(listener.err()) << listener.err()->Error();

  // NSS parses the config list and seals the hello with its own code, so this does not depend on
  // the core's client agreeing with the core's server.
  pt::NssResult taken = pt::NssConnect(listener.port(), kHidden, served.config_list);
  EXPECT_TRUE(taken.handshake) << "NSS error " << taken.error;
  EXPECT_TRUE(taken.ech_accepted);
  Served s = listener.Next();
  EXPECT_EQ(s.read, "ping");
  EXPECT_TRUE(s.state.ECHAccepted);
  EXPECT_EQ(s.state.ServerName, kHidden);

  pt::NssResult refused = pt::NssConnect(listener.port(), kHidden, stale.config_list);
  EXPECT_FALSE(refused.handshake);
  // Given retry configs, NSS would report an error asking for another try with them. The listener
  // sends none, so the refusal must be a plain failure.
  EXPECT_FALSE(refused.retry_with_ech) << "NSS error " << refused.error;
  EXPECT_TRUE(refused.retry_configs.empty());
  Served r = listener.Next();
  EXPECT_FALSE(r.state.ECHAccepted);
}

// Clients that know nothing of ECH still reach the listener: openssl's,
// verifying the certificate of the name it asks for, over TLS 1.3 only.
TEST(TLSListenerWithECH, SClientWithoutECHGetsTheCertificateOfItsName) {
  Site site;
  auto key = pt::MakeEchKey(6, kPublic);
  EchListener listener(ListenerConfig(site, {&key}));
  ASSERT_FALSE(listener.err()) << listener.err()->Error();
  pt::TempDir dir;
  const std::string ca = dir.Write("ca.pem", site.ca_pem);
  struct Case {
    const char* name;
    const char* version;
    bool served;
  } cases[] = {
      {"TLS 1.3", "-tls1_3", true},
      {"TLS 1.2", "-tls1_2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without -verify_return_error s_client carries on after a bad certificate, and the echo would
    // then prove nothing about verification.
    SClient client(
        {"-connect", "127.0.0.1:" + std::to_string(listener.port()), "-CAfile", ca, "-servername",
         kHidden, "-verify_hostname", kHidden, "-verify_return_error", c.version, "-brief"},
        dir.path() + "/s_client.out");
    // The TLS 1.2 client gets no session to send on; Serve still queues a record, carrying the
    // handshake error.
    if (c.served) client.Send("ping");
    Served s = listener.Next();
    EXPECT_TRUE(s.through_our_server);
    if (c.served) {
      EXPECT_EQ(s.read, "ping");
      EXPECT_EQ(s.state.ServerName, kHidden);
      EXPECT_FALSE(s.state.ECHAccepted);
      EXPECT_TRUE(client.WaitFor("ping")) << client.Output();  // the echo
      EXPECT_NE(client.Output().find("Verification: OK"), std::string::npos) << client.Output();
    } else {
      ASSERT_TRUE(s.err);
      EXPECT_NE(s.err->Error().find("the client does not offer TLS 1.3"), std::string::npos)
          << s.err->Error();
    }
  }
}

// Our server speaks TLS 1.3 only, issues no tickets and staples nothing: a
// listener asking for those with ECH does not start.
TEST(TLSListenerWithECH, SettingsOurServerCannotHonourStopTheListener) {
  Site site;
  // With a 32-byte private key, the 40 bytes kept by the last case end inside the config: 2 + 32 +
  // 2 = 36 bytes come before it, so only 4 of its bytes are left.
  auto key = pt::MakeEchKey(1, kPublic);
  struct Case {
    const char* name;
    // Changes one setting of a config that other tests start a listener with, so the error can be
    // put down to that change.
    std::function<void(tls::Config&)> set;
    std::string want;
  } cases[] = {
      {"TLS 1.2 minimum", [](tls::Config& c) { c.set_min_version("1.2"); },
       "transport/internet/tls: ECH with a TLS 1.2 minimum: this server speaks only TLS 1.3"},
      {"TLS 1.0 minimum", [](tls::Config& c) { c.set_min_version("1.0"); },
       "transport/internet/tls: ECH with a TLS 1.0 minimum: this server speaks only TLS 1.3"},
      {"TLS 1.2 maximum", [](tls::Config& c) { c.set_max_version("1.2"); },
       "transport/internet/tls: ECH with a TLS 1.2 maximum: encrypted client hello needs TLS 1.3"},
      {"session resumption", [](tls::Config& c) { c.set_enable_session_resumption(true); },
       "transport/internet/tls: ECH with session resumption: this server issues no session "
       "tickets"},
      {"OCSP stapling", [](tls::Config& c) { c.mutable_certificate(0)->set_ocsp_stapling(3600); },
       "transport/internet/tls: ECH with OCSP stapling: this server staples no OCSP responses"},
      {"only curves it cannot answer", [](tls::Config& c) { c.add_curve_preferences("CurveP384"); },
       "transport/internet/tls: ECH with these curve preferences: this server answers none of "
       "them"},
      {"keys cut short",
       [&](tls::Config& c) { c.set_ech_server_keys(c.ech_server_keys().substr(0, 40)); },
       "transport/internet/tls: Failed to unmarshal ECHKeySetList: invalid ECH key set length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tls::Config lc = ListenerConfig(site, {&key});
    // Has to run after ListenerConfig: the stapling case edits certificate 0 and the last case
    // shortens the key list, so both must already be there.
    c.set(lc);
    EchListener listener(lc);
    ASSERT_TRUE(listener.err());
    // The whole text is compared, so a change of wording in the setup code has to be repeated in
    // the table.
    EXPECT_EQ(listener.err()->Error(), c.want);
  }
}

}  // namespace
}  // namespace korrin::transport::internet::tcp
