#include "platform/tls/hpke.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace tivane::platform::tls::hpke {
namespace {

constexpr size_t kX25519Size = 32;
constexpr uint8_t kModeBase = 0x00;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

void Append(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }
void Append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void AppendU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

ByteSpan Span(const Bytes& b) { return ByteSpan(b.data(), b.size()); }

Bytes KemSuiteId(uint16_t kem) {
  Bytes id;
  Append(id, std::string_view("KEM"));
  AppendU16(id, kem);
  return id;
}

Bytes HpkeSuiteId(const Suite& s) {
  Bytes id;
  Append(id, std::string_view("HPKE"));
  AppendU16(id, s.kem);
  AppendU16(id, s.kdf);
  AppendU16(id, s.aead);
  return id;
}

const EVP_MD* KdfHash(uint16_t kdf) {
  switch (kdf) {
    case kKdfHkdfSha256:
      return EVP_sha256();
    case kKdfHkdfSha384:
      return EVP_sha384();
    case kKdfHkdfSha512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

std::optional<AeadKind> AeadOf(uint16_t aead) {
  switch (aead) {
    case kAeadAes128Gcm:
      return AeadKind::kAes128Gcm;
    case kAeadAes256Gcm:
      return AeadKind::kAes256Gcm;
    case kAeadChaCha20Poly1305:
      return AeadKind::kChaCha20Poly1305;
    default:
      return std::nullopt;
  }
}

size_t AeadKeyLength(uint16_t aead) { return aead == kAeadAes128Gcm ? 16 : 32; }

Bytes LabeledExtract(const EVP_MD* md, ByteSpan suite_id, ByteSpan salt, std::string_view label,
                     ByteSpan ikm) {
  Bytes labeled;
  Append(labeled, std::string_view("HPKE-v1"));
  Append(labeled, suite_id);
  Append(labeled, label);
  Append(labeled, ikm);
  return HkdfExtract(md, salt, Span(labeled));
}

Bytes LabeledExpand(const EVP_MD* md, ByteSpan suite_id, ByteSpan prk, std::string_view label,
                    ByteSpan info, size_t length) {
  Bytes labeled;
  AppendU16(labeled, static_cast<uint16_t>(length));
  Append(labeled, std::string_view("HPKE-v1"));
  Append(labeled, suite_id);
  Append(labeled, label);
  Append(labeled, info);
  return HkdfExpand(md, prk, Span(labeled), length);
}

Result<Bytes> X25519Public(ByteSpan private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!key) return Error(Code::kIllegalParameter, "hpke: bad X25519 private key");
  Bytes pub(kX25519Size);
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n) != 1 || n != kX25519Size) {
    return Error(Code::kInternal, "hpke: X25519 public key");
  }
  return pub;
}

Result<Bytes> X25519(ByteSpan private_key, ByteSpan peer_public) {
  if (private_key.size() != kX25519Size || peer_public.size() != kX25519Size) {
    return Error(Code::kIllegalParameter, "hpke: X25519 keys are 32 bytes");
  }
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!own || !peer) return Error(Code::kIllegalParameter, "hpke: bad X25519 key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Bytes shared(kX25519Size);
  size_t n = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != kX25519Size) {
    return Error(Code::kIllegalParameter, "hpke: X25519 agreement failed");
  }
  // An all-zero result means a small-order peer key (RFC 9180 7.1.4).
  uint8_t any = 0;
  for (uint8_t b : shared) any |= b;
  if (any == 0) return Error(Code::kIllegalParameter, "hpke: X25519 agreement gave zero");
  return shared;
}

Bytes SharedSecret(uint16_t kem, ByteSpan dh, ByteSpan enc, ByteSpan pk_r) {
  Bytes suite = KemSuiteId(kem);
  Bytes kem_context;
  Append(kem_context, enc);
  Append(kem_context, pk_r);
  const EVP_MD* md = EVP_sha256();
  Bytes eae_prk = LabeledExtract(md, Span(suite), {}, "eae_prk", dh);
  return LabeledExpand(md, Span(suite), Span(eae_prk), "shared_secret", Span(kem_context), 32);
}

Status CheckSuite(const Suite& s) {
  if (!KemSupported(s.kem)) return Error(Code::kUnsupported, "hpke: unsupported KEM");
  if (!SymmetricSupported(s.kdf, s.aead)) return Error(Code::kUnsupported, "hpke: unsupported KDF or AEAD");
  return Ok();
}

}  // namespace

bool KemSupported(uint16_t kem) { return kem == kKemX25519HkdfSha256; }
bool SymmetricSupported(uint16_t kdf, uint16_t aead) { return KdfHash(kdf) && AeadOf(aead); }
size_t EncapsulatedKeySize(uint16_t kem) { return kem == kKemX25519HkdfSha256 ? kX25519Size : 0; }

Result<KeyPair> DeriveKeyPair(uint16_t kem, ByteSpan ikm) {
  if (!KemSupported(kem)) return Error(Code::kUnsupported, "hpke: unsupported KEM");
  Bytes suite = KemSuiteId(kem);
  const EVP_MD* md = EVP_sha256();
  Bytes prk = LabeledExtract(md, Span(suite), {}, "dkp_prk", ikm);
  Bytes sk = LabeledExpand(md, Span(suite), Span(prk), "sk", {}, kX25519Size);
  auto pk = X25519Public(Span(sk));
  if (!pk.ok()) return pk.err();
  return KeyPair{std::move(sk), std::move(*pk)};
}

Result<KeyPair> GenerateKeyPair(uint16_t kem) {
  Bytes ikm(kX25519Size);
  if (RAND_bytes(ikm.data(), static_cast<int>(ikm.size())) != 1) return Error(Code::kInternal, "hpke: RAND_bytes");
  return DeriveKeyPair(kem, Span(ikm));
}

Result<Context> KeySchedule(const Suite& suite, ByteSpan shared_secret, ByteSpan info, bool sealing) {
  if (Status s = CheckSuite(suite); !s.ok()) return s;
  const EVP_MD* md = KdfHash(suite.kdf);
  Bytes id = HpkeSuiteId(suite);
  Bytes psk_id_hash = LabeledExtract(md, Span(id), {}, "psk_id_hash", {});
  Bytes info_hash = LabeledExtract(md, Span(id), {}, "info_hash", info);
  Bytes ksc{kModeBase};
  Append(ksc, Span(psk_id_hash));
  Append(ksc, Span(info_hash));
  Bytes secret = LabeledExtract(md, Span(id), shared_secret, "secret", {});
  Bytes key = LabeledExpand(md, Span(id), Span(secret), "key", Span(ksc), AeadKeyLength(suite.aead));
  Bytes nonce = LabeledExpand(md, Span(id), Span(secret), "base_nonce", Span(ksc), kAeadNonceSize);
  Bytes exporter = LabeledExpand(md, Span(id), Span(secret), "exp", Span(ksc),
                                 static_cast<size_t>(EVP_MD_get_size(md)));
  auto aead = Aead::Create(*AeadOf(suite.aead), Span(key),
                           sealing ? Aead::Direction::kSeal : Aead::Direction::kOpen);
  if (!aead.ok()) return aead.err();
  return Context(suite, std::move(key), std::move(nonce), std::move(exporter), std::move(*aead));
}

Bytes Context::NextNonce() {
  Bytes nonce = base_nonce_;
  for (size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return nonce;
}

Result<Bytes> Context::Seal(ByteSpan aad, ByteSpan plaintext) {
  if (exhausted_) return Error(Code::kInternal, "hpke: message limit reached");
  Bytes nonce = NextNonce();
  Bytes out(plaintext.size() + kAeadTagSize);
  if (Status s = aead_.Seal(Span(nonce), aad, plaintext, out.data()); !s.ok()) return s;
  if (++seq_ == 0) exhausted_ = true;
  return out;
}

Result<Bytes> Context::Open(ByteSpan aad, ByteSpan ciphertext) {
  if (exhausted_) return Error(Code::kInternal, "hpke: message limit reached");
  if (ciphertext.size() < kAeadTagSize) return Error(Code::kDecode, "hpke: ciphertext too short");
  Bytes nonce = NextNonce();
  Bytes out(ciphertext.size() - kAeadTagSize);
  if (Status s = aead_.Open(Span(nonce), aad, ciphertext, out.data()); !s.ok()) return s;
  if (++seq_ == 0) exhausted_ = true;
  return out;
}

Bytes Context::Export(ByteSpan exporter_context, size_t length) const {
  Bytes id = HpkeSuiteId(suite_);
  return LabeledExpand(KdfHash(suite_.kdf), Span(id), Span(exporter_secret_), "sec", exporter_context, length);
}

Result<SenderSetup> SetupBaseS(const Suite& suite, ByteSpan public_key, ByteSpan info, ByteSpan ikm_e) {
  if (Status s = CheckSuite(suite); !s.ok()) return s;
  auto eph = ikm_e.empty() ? GenerateKeyPair(suite.kem) : DeriveKeyPair(suite.kem, ikm_e);
  if (!eph.ok()) return eph.err();
  auto dh = X25519(Span(eph->private_key), public_key);
  if (!dh.ok()) return dh.err();
  Bytes enc = eph->public_key;
  Bytes shared = SharedSecret(suite.kem, Span(*dh), Span(enc), public_key);
  auto ctx = KeySchedule(suite, Span(shared), info, true);
  if (!ctx.ok()) return ctx.err();
  return SenderSetup{std::move(enc), std::move(*ctx)};
}

Result<Context> SetupBaseR(const Suite& suite, ByteSpan enc, ByteSpan private_key, ByteSpan info) {
  if (Status s = CheckSuite(suite); !s.ok()) return s;
  auto dh = X25519(private_key, enc);
  if (!dh.ok()) return dh.err();
  auto pk = X25519Public(private_key);
  if (!pk.ok()) return pk.err();
  Bytes shared = SharedSecret(suite.kem, Span(*dh), enc, Span(*pk));
  return KeySchedule(suite, Span(shared), info, false);
}

}  // namespace tivane::platform::tls::hpke
