// Certificate and key files are read again while a server runs, and the
// issuer certificate and OCSP reply come from the network. Invariants beyond
// "no crash": a key pair that loads has a leaf that its key matches; a PEM
// bundle never yields more certificates than it has certificate blocks; and
// the OCSP reply is handed back byte for byte, whatever it holds.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/ocsp/ocsp.h"
#include "transport/internet/tls/served.h"

namespace ocsp = korrin::common::ocsp;
using korrin::transport::internet::tls::X509KeyPair;

namespace {

// A leaf that names an OCSP server and an issuing-certificate URL.
ocsp::Bytes MakeLeaf() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_info_access,
                                          "OCSP;URI:http://ocsp.invalid/,caIssuers;URI:http://ca.invalid/ca.der");
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
  X509_sign(x, key, EVP_sha256());
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  ocsp::Bytes out(p, p + n);
  OPENSSL_free(p);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

class CannedHTTP final : public ocsp::HTTPClient {
 public:
  CannedHTTP(ocsp::Bytes get, ocsp::Bytes post) : get_(std::move(get)), post_(std::move(post)) {}
  korrin::Result<ocsp::Bytes> Get(const std::string&) override { return get_; }
  korrin::Result<ocsp::Bytes> Post(const std::string&, const std::string&, const ocsp::Bytes&) override { return post_; }

 private:
  ocsp::Bytes get_, post_;
};

size_t Count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ocsp::Bytes leaf = MakeLeaf();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The input split at its first NUL: certificate text, then key text.
  size_t cut = text.find('\0');
  std::string_view cert_pem = text.substr(0, cut);
  std::string_view key_pem = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);

  auto pair = X509KeyPair(cert_pem, key_pem);
  if (pair.ok()) {
    if ((*pair)->Certificate.empty() || !(*pair)->Leaf || !(*pair)->PrivateKey) std::abort();
    if (X509_check_private_key((*pair)->Leaf.get(), (*pair)->PrivateKey.get()) != 1) std::abort();
  }
  auto bundle = ocsp::parsePEMBundle(cert_pem);
  if (bundle.ok() && bundle->size() > Count(cert_pem, "-----BEGIN CERTIFICATE-----")) std::abort();

  // The same bytes as the downloaded issuer and as the responder's reply.
  ocsp::Bytes raw(data, data + size);
  CannedHTTP http(raw, raw);
  auto reply = ocsp::GetOCSPForCert({leaf}, http);
  if (reply.ok() && *reply != raw) std::abort();
  return 0;
}
