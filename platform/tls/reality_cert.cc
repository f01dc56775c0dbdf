// The REALITY leaf: an Ed25519 certificate whose signature field carries
// HMAC-SHA512(auth key, Ed25519 public key) instead of a signature. The
// to-be-signed part is made once per server; each connection only wraps it
// with its own signature value. With an ML-DSA-65 key, each connection's
// to-be-signed part also gets one extension: the ML-DSA-65 signature over
// HMAC-SHA512(auth key, public key || ClientHello || ServerHello), which can
// only be made once the ServerHello exists.

#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/tls/cert_fields.h"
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

// The content of `der` when it is exactly one SEQUENCE.
bool DerSequence(ByteSpan der, ByteSpan& content) {
  DerReader r(der);
  return r.Read(0x30, content) && r.Done();
}

Bytes LeafPublicKey(EVP_PKEY* key) {
  Bytes pub(32);
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  pub.resize(len);
  return pub;
}

// The certificate around a to-be-signed part, its signature value the HMAC of the key.
Bytes WrapLeaf(ByteSpan tbs, ByteSpan auth_key, ByteSpan pub) {
  Bytes mac = Hmac(EVP_sha512(), auth_key, pub);
  static const uint8_t kEd25519AlgId[] = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70};
  Bytes bits{0};  // no unused bits
  bits.insert(bits.end(), mac.begin(), mac.end());
  Bytes body(tbs.begin(), tbs.end());
  body.insert(body.end(), std::begin(kEd25519AlgId), std::end(kEd25519AlgId));
  Bytes sig = DerTlv(0x03, bits);
  body.insert(body.end(), sig.begin(), sig.end());
  return DerTlv(0x30, body);
}

// The template (which has no extensions) with one appended: [3] { SEQUENCE { SEQUENCE {
// id-ml-dsa-65, OCTET STRING signature } } }.
Result<Bytes> TbsWithExtension(ByteSpan tbs, ByteSpan value) {
  ByteSpan content;
  if (!DerSequence(tbs, content)) return Error(Code::kInternal, "REALITY leaf template is not one DER sequence");
  static const uint8_t kMlDsa65Oid[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};
  Bytes ext(std::begin(kMlDsa65Oid), std::end(kMlDsa65Oid));
  Bytes octets = DerTlv(0x04, value);
  ext.insert(ext.end(), octets.begin(), octets.end());
  Bytes body(content.begin(), content.end());
  Bytes exts = DerTlv(0xa3, DerTlv(0x30, DerTlv(0x30, ext)));
  body.insert(body.end(), exts.begin(), exts.end());
  return DerTlv(0x30, body);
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
  return WrapLeaf(leaf_tbs_, session.auth_key, LeafPublicKey(leaf_key_.get()));
}

void RealityServer::PresentLeaf(ServerConfig& tls, const RealitySession& session) const {
  if (!config_.mldsa65_key) {
    tls.certificate = ServerCertificate{{LeafFor(session)}, leaf_key_};
    return;
  }
  // By value: the settings outlive this server's Serve call.
  tls.select_certificate = [key = config_.mldsa65_key, leaf_key = leaf_key_, tbs = leaf_tbs_,
                            auth = session.auth_key](const HelloExchange& h) -> Result<ServerCertificate> {
    const Bytes pub = LeafPublicKey(leaf_key.get());
    Bytes signed_bytes = pub;
    signed_bytes.insert(signed_bytes.end(), h.client_hello_raw.begin(), h.client_hello_raw.end());
    signed_bytes.insert(signed_bytes.end(), h.server_hello_raw.begin(), h.server_hello_raw.end());
    const Bytes digest = Hmac(EVP_sha512(), auth, signed_bytes);
    Bytes sig(crypto::kMlDsa65SignatureSize);
    const crypto::MlDsa65Status s = crypto::MlDsa65Sign(*key, digest, sig);
    if (s != crypto::MlDsa65Status::kOk) {
      return Error(Code::kInternal, "REALITY: ML-DSA-65 signing failed: " + std::string(crypto::MlDsa65StatusName(s)));
    }
    auto with_ext = TbsWithExtension(tbs, sig);
    if (!with_ext.ok()) return with_ext.err();
    return ServerCertificate{{WrapLeaf(*with_ext, auth, pub)}, leaf_key};
  };
}

}  // namespace tivane::platform::tls
