// The REALITY leaf: an Ed25519 certificate whose signature field carries
// HMAC-SHA512(auth key, Ed25519 public key) instead of a signature. The
// to-be-signed part is made once per server; each connection only wraps it
// with its own signature value.

#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/tls/cert_verifier.h"
#include "platform/tls/reality_server.h"

namespace tivane::platform::tls {
namespace {

void DerLength(size_t n, Bytes& out) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t tmp[8];
  int k = 0;
  for (; n > 0; n >>= 8) tmp[k++] = static_cast<uint8_t>(n);
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k > 0) out.push_back(tmp[--k]);
}

Bytes DerTlv(uint8_t tag, ByteSpan content) {
  Bytes out{tag};
  DerLength(content.size(), out);
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace

Result<std::pair<std::shared_ptr<EVP_PKEY>, Bytes>> MakeRealityLeafTemplate(const std::string& name) {
  std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  X509Ptr x(X509_new());
  if (!key || !x) return Error(Code::kInternal, "Ed25519 key generation");
  uint8_t serial[16];
  SystemRandom(serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  X509_NAME* subject = X509_NAME_new();
  bool ok = bn != nullptr && subject != nullptr && X509_set_version(x.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr &&
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.data()),
                                       static_cast<int>(name.size()), -1, 0) == 1 &&
            X509_set_subject_name(x.get(), subject) == 1 && X509_set_issuer_name(x.get(), subject) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * 365) != nullptr &&
            X509_set_pubkey(x.get(), key.get()) == 1 && X509_sign(x.get(), key.get(), nullptr) > 0;
  BN_free(bn);
  X509_NAME_free(subject);
  if (!ok) {
    ERR_clear_error();
    return Error(Code::kInternal, "building the REALITY leaf");
  }
  int len = i2d_re_X509_tbs(x.get(), nullptr);
  if (len <= 0) return Error(Code::kInternal, "encoding the REALITY leaf");
  Bytes tbs(static_cast<size_t>(len));
  uint8_t* p = tbs.data();
  i2d_re_X509_tbs(x.get(), &p);
  return std::make_pair(std::move(key), std::move(tbs));
}

Bytes RealityServer::LeafFor(const RealitySession& session) const {
  uint8_t pub[32];
  size_t pub_len = sizeof pub;
  EVP_PKEY_get_raw_public_key(leaf_key_.get(), pub, &pub_len);
  Bytes mac = Hmac(EVP_sha512(), session.auth_key, ByteSpan(pub, pub_len));
  static const uint8_t kEd25519AlgId[] = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70};
  Bytes bits{0};  // no unused bits
  bits.insert(bits.end(), mac.begin(), mac.end());
  Bytes body = leaf_tbs_;
  body.insert(body.end(), std::begin(kEd25519AlgId), std::end(kEd25519AlgId));
  Bytes sig = DerTlv(0x03, bits);
  body.insert(body.end(), sig.begin(), sig.end());
  return DerTlv(0x30, body);
}

}  // namespace tivane::platform::tls
