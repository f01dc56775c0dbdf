#include "platform/crypto/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <initializer_list>
#include <memory>

#include "platform/crypto/edwards25519.h"

namespace tivane::platform::crypto::ed25519 {
namespace {

using i64 = std::int64_t;

// Scalars mod L = 2^252 + c, as signed 21-bit limbs in 64-bit words: products
// of limbs and their sums stay far from overflow, and 2^252 = -c folds a limb
// at position 12 or above down onto six lower ones.
constexpr int kBits = 21;
constexpr i64 kRadix = i64{1} << kBits;
constexpr int kWide = 25;  // 525 bits, room for a 512-bit hash or product
// -c in signed base-2^21 digits.
constexpr i64 kMinusC[6] = {666643, 470296, 654183, -997805, 136657, -683901};
// L in base 2^21 up to 2^231; its bit 252 is added separately.
constexpr i64 kL[12] = {1430509, 1626855, 1442968, 997804, 1960495, 683900, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kLBytes[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

void ToLimbs(const std::uint8_t* in, std::size_t n, i64* out, int count) {
  std::uint8_t buf[72] = {};
  std::memcpy(buf, in, n);
  for (int j = 0; j < count; ++j) {
    const int bit = kBits * j;
    out[j] = static_cast<i64>((curve25519::Load64(buf + bit / 8) >> (bit % 8)) & (kRadix - 1));
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

// Limbs [from, to) into [-2^20, 2^20), the excess carried up.
void CarryCentered(i64* s, int from, int to) {
  for (int j = from; j < to; ++j) {
    const i64 carry = (s[j] + kRadix / 2) >> kBits;
    s[j + 1] += carry;
    s[j] -= carry * kRadix;
  }
}

// Limbs [0, 11) into [0, 2^21).
void CarryFloor(i64* s) {
  for (int j = 0; j < 11; ++j) {
    const i64 carry = s[j] >> kBits;
    s[j + 1] += carry;
    s[j] -= carry * kRadix;
  }
}

void Fold(i64* s, int i) {
  for (int k = 0; k < 6; ++k) s[i - 12 + k] += s[i] * kMinusC[k];
  s[i] = 0;
}

// s mod L into 32 bytes, in constant time; s holds kWide limbs well below
// 2^62 in magnitude.
void Reduce(i64* s, std::uint8_t out[32]) {
  CarryCentered(s, 0, kWide - 1);
  for (int i = kWide - 1; i >= 12; --i) {
    Fold(s, i);
    CarryCentered(s, i - 12, i - 1);
  }
  // Limb 11 may still hold a few bits above 2^252: fold those once more.
  CarryCentered(s, 11, 12);
  Fold(s, 12);
  CarryCentered(s, 0, 11);
  // Now |s| < 2^252 < L: add L if negative, then make every limb positive.
  CarryFloor(s);
  const i64 negative = s[11] >> 63;
  for (int j = 0; j < 12; ++j) s[j] += kL[j] & negative;
  s[11] += kRadix & negative;  // 2^252
  CarryFloor(s);
  std::uint64_t words[4] = {};
  for (int j = 0; j < 12; ++j) {
    const int bit = kBits * j;
    const auto limb = static_cast<std::uint64_t>(s[j]);
    words[bit / 64] |= limb << (bit % 64);
    if (bit % 64 + 22 > 64) words[bit / 64 + 1] |= limb >> (64 - bit % 64);
  }
  for (int j = 0; j < 4; ++j) curve25519::Store64(out + 8 * j, words[j]);
  OPENSSL_cleanse(s, sizeof(i64) * kWide);
  OPENSSL_cleanse(words, sizeof words);
}

void ReduceWide(const std::uint8_t in[64], std::uint8_t out[32]) {
  i64 s[kWide];
  ToLimbs(in, 64, s, kWide);
  Reduce(s, out);
}

// a * b + c mod L for 32-byte a, b, c.
void MulAdd(const std::uint8_t a[32], const std::uint8_t b[32], const std::uint8_t c[32],
            std::uint8_t out[32]) {
  i64 x[13], y[13], s[kWide];
  ToLimbs(a, 32, x, 13);
  ToLimbs(b, 32, y, 13);
  ToLimbs(c, 32, s, 13);
  for (int j = 13; j < kWide; ++j) s[j] = 0;
  for (int i = 0; i < 13; ++i) {
    for (int j = 0; j < 13; ++j) s[i + j] += x[i] * y[j];
  }
  Reduce(s, out);
  OPENSSL_cleanse(x, sizeof x);
  OPENSSL_cleanse(y, sizeof y);
}

bool BelowL(const std::uint8_t s[32]) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kLBytes[i]) return s[i] < kLBytes[i];
  }
  return false;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// SHA-512 of the parts' concatenation; a context per thread, since a fresh
// one costs as much as hashing a TLS transcript's signed content.
bool Sha512(std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t out[64]) {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) {
    return false;
  }
  for (std::span<const std::uint8_t> part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return false;
  }
  return EVP_DigestFinal_ex(ctx.get(), out, nullptr) == 1;
}

// The clamped scalar and the nonce prefix of a seed.
bool Expand(std::span<const std::uint8_t, kSeedSize> seed, std::uint8_t h[64]) {
  if (!Sha512({seed}, h)) return false;
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  return true;
}

}  // namespace

PublicKey PublicKeyOf(std::span<const std::uint8_t, kSeedSize> seed) {
  std::uint8_t h[64];
  PublicKey out{};
  if (Expand(seed, h)) edwards25519::Encode(edwards25519::BaseMul(h), out.data());
  OPENSSL_cleanse(h, sizeof h);
  return out;
}

namespace {

// With h the expanded seed and a_pub its public key.
std::optional<Signature> SignExpanded(const std::uint8_t h[64], std::span<const std::uint8_t, kPublicKeySize> a_pub,
                                      std::span<const std::uint8_t> message) {
  std::uint8_t wide[64], r[32], k[32];
  Signature sig;
  bool ok = Sha512({std::span(h + 32, 32), message}, wide);
  if (ok) {
    ReduceWide(wide, r);
    edwards25519::Encode(edwards25519::BaseMul(r), sig.data());
    ok = Sha512({std::span(sig.data(), 32), a_pub, message}, wide);
  }
  if (ok) {
    ReduceWide(wide, k);
    MulAdd(k, h, r, sig.data() + 32);
  }
  OPENSSL_cleanse(wide, sizeof wide);
  OPENSSL_cleanse(r, sizeof r);
  if (!ok) return std::nullopt;
  return sig;
}

}  // namespace

std::optional<Signature> Sign(std::span<const std::uint8_t, kSeedSize> seed,
                              std::span<const std::uint8_t> message) {
  std::uint8_t h[64];
  PublicKey a_pub;
  std::optional<Signature> sig;
  if (Expand(seed, h)) {
    edwards25519::Encode(edwards25519::BaseMul(h), a_pub.data());
    sig = SignExpanded(h, a_pub, message);
  }
  OPENSSL_cleanse(h, sizeof h);
  return sig;
}

std::optional<Signature> Sign(std::span<const std::uint8_t, kSeedSize> seed,
                              std::span<const std::uint8_t, kPublicKeySize> public_key,
                              std::span<const std::uint8_t> message) {
  std::uint8_t h[64];
  std::optional<Signature> sig;
  if (Expand(seed, h)) sig = SignExpanded(h, public_key, message);
  OPENSSL_cleanse(h, sizeof h);
  return sig;
}

bool Verify(std::span<const std::uint8_t, kPublicKeySize> public_key,
            std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, kSignatureSize> signature) {
  const std::uint8_t* s = signature.data() + 32;
  edwards25519::Point a;
  if (!BelowL(s) || !edwards25519::DecodeVartime(public_key.data(), &a)) return false;
  std::uint8_t wide[64], k[32], check[32];
  if (!Sha512({signature.first<32>(), public_key, message}, wide)) return false;
  ReduceWide(wide, k);
  edwards25519::Encode(edwards25519::DoubleMulVartime(k, edwards25519::Negate(a), s), check);
  return std::memcmp(check, signature.data(), 32) == 0;
}

}  // namespace tivane::platform::crypto::ed25519
