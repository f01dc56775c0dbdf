// The served side against `openssl s_client`: OCSP staples fetched from
// `openssl ocsp` and certificates issued on demand.

#include <gtest/gtest.h>

#include <thread>

#include "s_client.h"
#include "testutil/ocsp_responder.h"
#include "tls_test_util.h"
#include "transport/internet/tls/conn.h"

namespace korrin::transport::internet::tls {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Accepts one connection from the client on listener and runs the
// server's handshake; the handshake's error, or null.
error ServeOne(testutil::TcpListener& listener, std::shared_ptr<const TLSConfig> cfg) {
  int fd = listener.AcceptFd();
  if (fd < 0) return MakeError("no connection");
  // The descriptor is made nonblocking before SocketConn gets it, as Dial in the test helpers
  // does.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto raw = SocketConn::New(fd, common::net::SocketAddr::Kind::TCP);
  if (!raw.ok()) return raw.err();
  auto server = Server(*raw, std::move(cfg));
  if (!server.ok()) return server.err();
  // The deadline turns a stuck client into a handshake error instead of a hanging test.
  auto [ctx, cancel] = common::context::WithTimeout(Context(), 10s);
  error e = (*server)->HandshakeContext(ctx);
  cancel();
  // The client prints what it receives, so this word in its output tells the caller that the
  // handshake finished and data got through. After a failed handshake nothing is sent.
  if (!e) (void)(*server)->Write(Bytes("served\n"));
  // The pause leaves the client time to read the line before the connection is closed.
  std::this_thread::sleep_for(100ms);
  (void)(*server)->Close();
  return e;
}

TEST(OcspStaplingTest, ResponderAnswerIsStapledAndSeenByOpensslClient) {
  pt::TestPki pki;
  // The serials tie the responder's records to the cases below: 0x3001 is listed as valid and
  // 0x3002 as revoked.
  testutil::OcspResponder responder(pki, {{'V', 0x3001}, {'R', 0x3002}});
  ASSERT_GT(responder.port(), 0);
  struct Case {
    long serial;
    const char* status;
  } cases[] = {{0x3001, "Cert Status: good"}, {0x3002, "Cert Status: revoked"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    tivane::platform::tls::X509Ptr leaf = testutil::LeafWithAia(pki, c.serial, responder.url());
    Config config;
    Certificate* served = config.add_certificate();
    // An OCSP request identifies the issuer by hashes of its name and key, so the CA certificate
    // follows the leaf in the served chain.
    served->set_certificate(pt::CertPem(leaf.get()) + pki.ca_pem);
    served->set_key(pt::KeyPem(pki.leaf_key.get()));
    // With an hour between rounds, the wait below can only be satisfied by the first fetch.
    served->set_ocsp_stapling(3600);
    auto cfg = GetTLSConfig(config);
    ASSERT_TRUE(cfg.ok()) << cfg.err()->Error();
    // The first round of the reload task fetches the staple at once.
    bool stapled = false;
    // Polls for up to 500 waits of 20 ms, about ten seconds, because the staple arrives in the
    // background. Connecting earlier could meet a certificate that has no staple yet.
    for (int i = 0; i < 500 && !stapled; ++i) {
      auto cert = (*cfg)->GetCertificate(ClientHelloInfo{"localhost"});
      stapled = cert.ok() && !(*cert)->OCSPStaple.empty();
      if (!stapled) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(stapled);

    testutil::TcpListener listener;
    std::string ca = pki.dir.Write("ca.pem", pki.ca_pem);
    // The client starts before ServeOne, which blocks until a connection arrives. The -status
    // option asks for the staple, and -verify_return_error ends the handshake if the chain does
    // not verify.
    SClient client({"-connect", "127.0.0.1:" + std::to_string(listener.port()), "-CAfile", ca, "-servername",
                    "localhost", "-status", "-verify_return_error"},
                   pki.dir.path() + "/s_client_status.out");
    EXPECT_EQ(ServeOne(listener, *cfg), nullptr);
    // s_client prints the OCSP response during the handshake, so once this word appears the status
    // text is already in the output.
    ASSERT_TRUE(client.WaitFor("served"));
    std::string out = client.Output();
    EXPECT_NE(out.find("OCSP Response Status: successful"), std::string::npos) << out;
    // A revoked status is only printed by s_client and does not stop the handshake, which is why
    // both cases expect ServeOne to succeed.
    EXPECT_NE(out.find(c.status), std::string::npos) << out;
  }
}

TEST(OcspStaplingTest, NoStapleWithoutOcspAndIssuedCertificatesVerify) {
  pt::TestPki pki;
  // ocsp_stapling 0: nothing is fetched, and s_client sees no response.
  Config plain;
  Certificate* served = plain.add_certificate();
  served->set_certificate(pt::CertPem(pki.leaf.get()));
  served->set_key(pt::KeyPem(pki.leaf_key.get()));
  auto cfg = GetTLSConfig(plain);
  ASSERT_TRUE(cfg.ok());
  {
    testutil::TcpListener listener;
    // No CA file is given here. Without -verify_return_error, s_client carries on past the failed
    // verification, so the missing staple can still be observed.
    SClient client({"-connect", "127.0.0.1:" + std::to_string(listener.port()), "-servername", "localhost", "-status"},
                   pki.dir.path() + "/s_client_nostaple.out");
    EXPECT_EQ(ServeOne(listener, *cfg), nullptr);
    ASSERT_TRUE(client.WaitFor("served"));
    EXPECT_NE(client.Output().find("OCSP response: no response sent"), std::string::npos) << client.Output();
  }

  // A local CA issues a certificate for whatever name the client asks.
  Config issuing;
  Certificate* ca = issuing.add_certificate();
  // This usage makes the entry an issuer: leaves are created under it for the requested name, and
  // the CA certificate is not itself the one meant for the client.
  ca->set_usage(Certificate::AUTHORITY_ISSUE);
  ca->set_certificate(pki.ca_pem);
  ca->set_key(pt::KeyPem(pki.ca_key.get()));
  auto icfg = GetTLSConfig(issuing);
  ASSERT_TRUE(icfg.ok());
  std::string ca_file = pki.dir.Write("issuing-ca.pem", pki.ca_pem);
  // Both names go through the same configuration. Handing the second client the certificate issued
  // for the first would fail its -verify_hostname check.
  for (const char* name : {"issued.example", "other.example"}) {
    SCOPED_TRACE(name);
    testutil::TcpListener listener;
    SClient client({"-connect", "127.0.0.1:" + std::to_string(listener.port()), "-CAfile", ca_file, "-servername",
                    name, "-verify_hostname", name, "-verify_return_error", "-brief"},
                   pki.dir.path() + "/s_client_issued.out");
    EXPECT_EQ(ServeOne(listener, *icfg), nullptr);
    ASSERT_TRUE(client.WaitFor("served"));
    EXPECT_NE(client.Output().find("Verification: OK"), std::string::npos) << client.Output();
  }
}

TEST(OcspStaplingTest, ReloadServesAChangedCertificateFile) {
  pt::TestPki pki;
  // Both versions share the key and the DNS name and differ only in the common name. The key file
  // therefore stays valid across the swap, and the subject tells which version was served.
  auto leaf = [&](const char* cn) {
    return pt::CertPem(
        pt::MakeCert({.common_name = cn, .dns = {"localhost"}}, pki.leaf_key.get(), pki.ca.get(), pki.ca_key.get()).get());
  };
  std::string cert_path = pki.dir.Write("served.pem", leaf("before-reload"));
  std::string key_path = pki.dir.Write("served.key", pt::KeyPem(pki.leaf_key.get()));
  Config config;
  Certificate* served = config.add_certificate();
  served->set_certificate_path(cert_path);
  served->set_key_path(key_path);
  served->set_ocsp_stapling(1);  // the shortest interval: one second
  auto cfg = GetTLSConfig(config);
  ASSERT_TRUE(cfg.ok());
  std::string ca = pki.dir.Write("ca.pem", pki.ca_pem);
  // Makes one full connection and returns the client's subject line without its newline, such as
  // "subject=CN = before-reload". If there is no such line it returns the whole output, so a
  // failed comparison shows what the client printed.
  auto subject_seen = [&](const char* out_name) {
    testutil::TcpListener listener;
    SClient client({"-connect", "127.0.0.1:" + std::to_string(listener.port()), "-CAfile", ca, "-servername",
                    "localhost", "-verify_return_error"},
                   pki.dir.path() + "/" + out_name);
    EXPECT_EQ(ServeOne(listener, *cfg), nullptr);
    EXPECT_TRUE(client.WaitFor("served"));
    std::string out = client.Output();
    size_t at = out.find("subject=");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  };
  EXPECT_EQ(subject_seen("before.out"), "subject=CN = before-reload");
  // Only the certificate file is rewritten, under the path the configuration already holds.
  pki.dir.Write("served.pem", leaf("after-reload"));
  bool changed = false;
  // Up to 100 waits of 50 ms give about five seconds, enough for several one-second reload rounds.
  for (int i = 0; i < 100 && !changed; ++i) {
    auto cert = (*cfg)->GetCertificate(ClientHelloInfo{"localhost"});
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name((*cert)->Leaf.get()), NID_commonName, cn, sizeof cn);
    changed = std::string(cn) == "after-reload";
    if (!changed) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(changed);
  // The same configuration object serves this new connection, so the change reaches clients
  // without building a new one.
  EXPECT_EQ(subject_seen("after.out"), "subject=CN = after-reload");
}

}  // namespace
}  // namespace korrin::transport::internet::tls
