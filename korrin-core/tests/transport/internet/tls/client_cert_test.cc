// Client certificates from the configuration's callback, on the plain and
// the fingerprinted client, against `openssl s_server -Verify 1`.

#include <gtest/gtest.h>

#include <mutex>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "tls_test_util.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/uconn.h"

namespace korrin::transport::internet::tls {
namespace {

using namespace testing;
using namespace std::chrono_literals;

namespace errors = common::errors;

enum class Which { kPlain, kFingerprinted };

// A client certificate under the test CA.
struct ClientPki {
  ClientPki(const pt::TestPki& pki, pt::KeyKind kind) : key(pt::MakeKey(kind)) {
    pt::CertSpec spec{"tivane client", {}, {}, false, -3600, 86400, "clientAuth"};
    leaf = pt::MakeCert(spec, key.get(), pki.ca.get(), pki.ca_key.get());
  }
  std::shared_ptr<const ClientCertificate> Certificate() const {
    auto c = std::make_shared<ClientCertificate>();
    c->Certificate.push_back(pt::CertDer(leaf.get()));
    EVP_PKEY_up_ref(key.get());
    c->PrivateKey = std::shared_ptr<EVP_PKEY>(key.get(), EVP_PKEY_free);
    X509_up_ref(leaf.get());
    c->Leaf = std::shared_ptr<X509>(leaf.get(), X509_free);
    return c;
  }
  ptls::PkeyPtr key;
  ptls::X509Ptr leaf;
};

// Runs the handshake and one line each way; the first error, if any. In TLS
// 1.3 the server judges the certificate after our Finished, so its refusal
// comes with the first read.
error Exchange(Which which, pt::SServer& server, std::shared_ptr<const TLSConfig> cfg, const std::string& line) {
  std::shared_ptr<common::net::Conn> conn;
  error e;
  auto [ctx, cancel] = common::context::WithTimeout(Context(), 10s);
  if (which == Which::kPlain) {
    auto c = Client(Dial(server.port()), cfg);
    if (!c.ok()) return c.err();
    e = (*c)->HandshakeContext(ctx);
    conn = *c;
  } else {
    auto u = UClient(Dial(server.port()), *cfg, *GetFingerprint(""));
    if (!u.ok()) return u.err();
    e = (*u)->HandshakeContext(ctx);
    conn = *u;
  }
  cancel();
  if (!e) e = conn->Write(Bytes(line)).err;
  if (!e && !server.WaitFor(line, 2s)) {
    // A refusal: its alert is what the next read sees.
    std::vector<std::uint8_t> buf(4);
    e = conn->Read(buf).err;
    if (!e) e = errors::New("the server did not print the line");
  }
  if (!e) {
    server.Send("ack\n");
    std::vector<std::uint8_t> buf(4);
    io::IOResult r = conn->Read(buf);
    e = r.err;
  }
  (void)conn->Close();
  return e;
}

std::shared_ptr<TLSConfig> ConfigWith(const pt::TestPki& pki, GetClientCertificateFunc get) {
  auto cfg = GetTLSConfig(TrustingConfig(pki));
  EXPECT_TRUE(cfg.ok());
  (*cfg)->GetClientCertificate = std::move(get);
  return *cfg;
}

std::vector<std::uint8_t> NameDer(X509* cert) {
  unsigned char* p = nullptr;
  int n = i2d_X509_NAME(X509_get_subject_name(cert), &p);
  std::vector<std::uint8_t> out(p, p + n);
  OPENSSL_free(p);
  return out;
}

TEST(SessClientCertTest, BothClientsAuthenticateWithEachKeyKind) {
  struct Case {
    const char* what;
    pt::KeyKind kind;
    const char* version;
    std::uint16_t code;
  } cases[] = {
      {"RSA 1.3", pt::KeyKind::kRsa2048, "-tls1_3", 0x0304},
      {"ECDSA 1.3", pt::KeyKind::kEcdsaP256, "-tls1_3", 0x0304},
      {"Ed25519 1.3", pt::KeyKind::kEd25519, "-tls1_3", 0x0304},
      {"RSA 1.2", pt::KeyKind::kRsa2048, "-tls1_2", 0x0303},
      {"ECDSA 1.2", pt::KeyKind::kEcdsaP256, "-tls1_2", 0x0303},
  };
  pt::TestPki pki;
  std::string ca_file = pki.dir.Write("client-ca.pem", pki.ca_pem);
  for (const Case& c : cases) {
    ClientPki client(pki, c.kind);
    auto server = pt::SServer::Start(ServerArgs(pki, {c.version, "-Verify", "1", "-CAfile", ca_file}), pki.dir.path());
    for (Which which : {Which::kPlain, Which::kFingerprinted}) {
      SCOPED_TRACE(std::string(c.what) + (which == Which::kPlain ? " plain" : " fingerprinted"));
      std::mutex mu;
      std::vector<CertificateRequestInfo> asked;
      auto cfg = ConfigWith(pki, [&](const CertificateRequestInfo& info) -> Result<std::shared_ptr<const ClientCertificate>> {
        std::lock_guard<std::mutex> lock(mu);
        asked.push_back(info);
        return client.Certificate();
      });
      std::string line = std::string("signed in ") + c.what + (which == Which::kPlain ? " plain\n" : " fp\n");
      error e = Exchange(which, *server, cfg, line);
      EXPECT_EQ(e, nullptr) << e->Error();
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].Version, c.code);
      EXPECT_FALSE(asked[0].SignatureSchemes.empty());
      ASSERT_EQ(asked[0].AcceptableCAs.size(), 1u);
      EXPECT_EQ(asked[0].AcceptableCAs[0], NameDer(pki.ca.get()));
    }
    EXPECT_TRUE(server->WaitFor("CN = tivane client")) << server->Output();
  }
}

TEST(SessClientCertTest, RefusalsComeBackAsClearErrors) {
  pt::TestPki pki;
  ClientPki client(pki, pt::KeyKind::kEcdsaP256);
  ClientPki stranger(pki, pt::KeyKind::kEcdsaP256);
  auto sentinel = errors::New("no smartcard in the reader");
  struct Case {
    const char* what;
    const char* version;
    GetClientCertificateFunc get;
    const char* plain_error;
    const char* fingerprinted_error;
  } cases[] = {
      {"callback error 1.3", "-tls1_3", [&](const CertificateRequestInfo&) -> Result<std::shared_ptr<const ClientCertificate>> { return error(sentinel); },
       "no smartcard in the reader", "no smartcard in the reader"},
      {"callback error 1.2", "-tls1_2", [&](const CertificateRequestInfo&) -> Result<std::shared_ptr<const ClientCertificate>> { return error(sentinel); },
       "no smartcard in the reader", "no smartcard in the reader"},
      {"no certificate 1.3", "-tls1_3", [](const CertificateRequestInfo&) { return Result<std::shared_ptr<const ClientCertificate>>(nullptr); },
       "certificate required", "certificate_required"},
      {"no certificate 1.2", "-tls1_2", [](const CertificateRequestInfo&) { return Result<std::shared_ptr<const ClientCertificate>>(nullptr); },
       "handshake failure", "handshake_failure"},
      {"key of another certificate", "-tls1_3",
       [&](const CertificateRequestInfo&) -> Result<std::shared_ptr<const ClientCertificate>> {
         auto c = std::make_shared<ClientCertificate>(*client.Certificate());
         c->PrivateKey = stranger.Certificate()->PrivateKey;
         return std::shared_ptr<const ClientCertificate>(c);
       },
       "private key does not match", "private key does not match"},
  };
  std::string ca_file = pki.dir.Write("client-ca.pem", pki.ca_pem);
  for (const Case& c : cases) {
    auto server = pt::SServer::Start(ServerArgs(pki, {c.version, "-Verify", "1", "-CAfile", ca_file}), pki.dir.path());
    for (Which which : {Which::kPlain, Which::kFingerprinted}) {
      SCOPED_TRACE(std::string(c.what) + (which == Which::kPlain ? " plain" : " fingerprinted"));
      error e = Exchange(which, *server, ConfigWith(pki, c.get), "should not arrive\n");
      ASSERT_NE(e, nullptr);
      const char* want = which == Which::kPlain ? c.plain_error : c.fingerprinted_error;
      EXPECT_NE(e->Error().find(want), std::string::npos) << e->Error();
      EXPECT_EQ(e->Error().find("PRIVATE KEY"), std::string::npos);
      if (which == Which::kPlain && std::string(c.what).starts_with("callback")) {
        EXPECT_EQ(errors::Cause(e), error(sentinel));  // the callback's own error, wrapped
      }
    }
  }
}

}  // namespace
}  // namespace korrin::transport::internet::tls
