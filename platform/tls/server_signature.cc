/*
 * Picks a signature scheme for a certificate key, signs with it, and frames the result as a
 * handshake message. Everything turns on one table, kSchemes, which ties a scheme number to a key
 * type, curve, digest and padding. SignCertificateVerify runs the whole TLS 1.3 path: choose the
 * scheme, build the content to be signed, sign it, then wrap the signature. The smaller steps are
 * also callable alone, with SchemeFitsKey taking the protocol version as a flag.
 */
#include "platform/tls/server_signature.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/bytes/byte_writer.h"
#include "platform/crypto/ed25519.h"
#include "platform/tls/constants.h"

namespace tivane::platform::tls {
namespace {

enum class Padding { kNone, kPss, kPkcs1 };

struct SchemeSpec {
  uint16_t scheme;
  int key_type;
  const char* curve;  // for ECDSA in TLS 1.3
  // A function pointer, not a digest: EVP_sha256() and its like are ordinary calls, so their
  // results could not stand in a constexpr table.
  const EVP_MD* (*md)();
  Padding padding;
};

// Ed25519 does its own hashing, but its table row still needs something callable.
const EVP_MD* NoDigest() { return nullptr; }

// In our order of preference within a key type; PKCS#1 v1.5 last (TLS 1.2 only).
constexpr SchemeSpec kSchemes[] = {
    {sig::kEd25519, EVP_PKEY_ED25519, nullptr, NoDigest, Padding::kNone},
    {sig::kEcdsaP256Sha256, EVP_PKEY_EC, "prime256v1", EVP_sha256, Padding::kNone},
    {sig::kEcdsaP384Sha384, EVP_PKEY_EC, "secp384r1", EVP_sha384, Padding::kNone},
    {sig::kEcdsaP521Sha512, EVP_PKEY_EC, "secp521r1", EVP_sha512, Padding::kNone},
    {sig::kRsaPssRsaeSha256, EVP_PKEY_RSA, nullptr, EVP_sha256, Padding::kPss},
    {sig::kRsaPssRsaeSha384, EVP_PKEY_RSA, nullptr, EVP_sha384, Padding::kPss},
    {sig::kRsaPssRsaeSha512, EVP_PKEY_RSA, nullptr, EVP_sha512, Padding::kPss},
    {sig::kRsaPkcs1Sha256, EVP_PKEY_RSA, nullptr, EVP_sha256, Padding::kPkcs1},
    {sig::kRsaPkcs1Sha384, EVP_PKEY_RSA, nullptr, EVP_sha384, Padding::kPkcs1},
    {sig::kRsaPkcs1Sha512, EVP_PKEY_RSA, nullptr, EVP_sha512, Padding::kPkcs1},
};

// For TLS 1.2 an ECDSA scheme names only the digest, so the curve is not compared. A P-384 key
// therefore fits kEcdsaP256Sha256 in TLS 1.2 but not in TLS 1.3.
bool Fits(const SchemeSpec& s, EVP_PKEY* key, bool tls13) {
  if (EVP_PKEY_get_base_id(key) != s.key_type) return false;
  if (tls13 && s.padding == Padding::kPkcs1) return false;
  if (!tls13 || s.curve == nullptr) return true;
  char name[64] = {};
  size_t len = 0;
  return EVP_PKEY_get_group_name(key, name, sizeof name, &len) == 1 && std::string(name) == s.curve;
}

const SchemeSpec* Find(uint16_t scheme) {
  for (const SchemeSpec& s : kSchemes) {
    if (s.scheme == scheme) return &s;
  }
  return nullptr;
}

// The same bytes as OpenSSL's, at about half its cost: the public key comes
// from the pair, as OpenSSL's does, not from the seed again.
Result<Bytes> SignEd25519(EVP_PKEY* key, ByteSpan message) {
  uint8_t seed[crypto::ed25519::kSeedSize];
  crypto::ed25519::PublicKey pub;
  size_t len = sizeof seed, pub_len = pub.size();
  // Both lengths go in as buffer sizes and come back as the bytes written, so they are compared
  // again after the calls.
  if (EVP_PKEY_get_raw_private_key(key, seed, &len) != 1 || len != sizeof seed ||
      EVP_PKEY_get_raw_public_key(key, pub.data(), &pub_len) != 1 || pub_len != pub.size()) {
    OPENSSL_cleanse(seed, sizeof seed);
    // OpenSSL's error queue belongs to the thread; entries left here could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return Error(Code::kInternal, "EVP_DigestSignInit");
  }
  auto signature = crypto::ed25519::Sign(seed, pub, message);
  OPENSSL_cleanse(seed, sizeof seed);
  if (!signature) return Error(Code::kInternal, "EVP_DigestSign");
  return Bytes(signature->begin(), signature->end());
}

}  // namespace

bool SchemeFitsKey(EVP_PKEY* key, uint16_t scheme, bool tls13) {
  const SchemeSpec* s = Find(scheme);
  return s != nullptr && Fits(*s, key, tls13);
}

Result<Bytes> SignWithScheme(EVP_PKEY* key, uint16_t scheme, ByteSpan message) {
  const SchemeSpec* spec = Find(scheme);
  // Only the key type is compared here. Curve and protocol version are the business of
  // SchemeFitsKey, which a caller consults beforehand.
  if (spec == nullptr || EVP_PKEY_get_base_id(key) != spec->key_type) {
    return Error(Code::kConfig, "the key cannot sign with scheme " + std::to_string(scheme));
  }
  if (scheme == sig::kEd25519) return SignEd25519(key, message);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Owned by ctx once the init call has set it, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  bool pss = spec->padding == Padding::kPss;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, spec->md(), nullptr, key) != 1 ||
      (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
               EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))) {
    ERR_clear_error();
    return Error(Code::kInternal, "EVP_DigestSignInit");
  }
  size_t len = 0;
  // With no output buffer this reports only the largest size the signature can have.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
    ERR_clear_error();
    return Error(Code::kInternal, "EVP_DigestSign");
  }
  Bytes signature(len);
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1) {
    ERR_clear_error();
    return Error(Code::kInternal, "EVP_DigestSign");
  }
  // An ECDSA signature is DER-encoded and can come out shorter than the size reported first; the
  // unused tail must not be sent.
  signature.resize(len);
  return signature;
}

Bytes CertificateVerifyMessage(uint16_t scheme, ByteSpan signature) {
  Bytes out;
  bytes::ByteWriter w(out);
  w.U8(hs::kCertificateVerify);
  // The outer length covers the scheme, the inner length and the signature. For 64 signature bytes
  // it is 2 + 2 + 64 = 68, and the whole message takes 72 bytes.
  w.Prefixed(3, [&] {
    w.U16(scheme);
    w.Prefixed(2, [&] { w.Bytes(signature); });
  });
  return out;
}

Bytes SignedContent13(std::string_view context, ByteSpan transcript_hash) {
  // Sized once: growing a 64-byte vector trips a false bounds warning at -O3.
  Bytes content(64 + context.size() + 1 + transcript_hash.size(), ' ');
  // The fill above already supplies the 64 spaces, so copying starts behind them. The server's
  // 33-character context and a 32-byte hash give 64 + 33 + 1 + 32 = 130 bytes.
  auto at = std::copy(context.begin(), context.end(), content.begin() + 64);
  *at++ = 0;
  std::copy(transcript_hash.begin(), transcript_hash.end(), at);
  return content;
}

Result<uint16_t> ChooseSignatureScheme(EVP_PKEY* key, const std::vector<uint16_t>& offered) {
  // The client's order decides here, not that of kSchemes.
  for (uint16_t scheme : offered) {
    if (SchemeFitsKey(key, scheme, true)) return scheme;
  }
  // No offered scheme fits, so the first table row that suits the key wins: an RSA key gets
  // kRsaPssRsaeSha256. An EC key on a curve outside the table finds nothing and ends in the error
  // below.
  for (const SchemeSpec& s : kSchemes) {
    if (Fits(s, key, true)) return s.scheme;
  }
  return Error(Code::kConfig, "the certificate key has no TLS 1.3 signature scheme");
}

Result<Bytes> SignCertificateVerify(EVP_PKEY* key, const std::vector<uint16_t>& offered, ByteSpan transcript_hash) {
  auto scheme = ChooseSignatureScheme(key, offered);
  if (!scheme.ok()) return scheme.err();
  auto signature = SignWithScheme(key, *scheme, SignedContent13("TLS 1.3, server CertificateVerify", transcript_hash));
  if (!signature.ok()) return signature.err();
  return CertificateVerifyMessage(*scheme, *signature);
}

}  // namespace tivane::platform::tls
