// The SHAKE-based samplers of ML-DSA-65: the matrix A, the secret vectors, the mask and the
// challenge.
#include "platform/crypto/mldsa65_internal.h"

namespace tivane::platform::crypto::mldsa65_internal {
namespace {

// Turns short seeds into polynomials by hashing them with SHAKE. ShakeOnce does each hash in one
// go. XofStream lays a growing byte stream over it for the samplers that discard candidates and so
// cannot know in advance how much they need, while ExpandMask reads a fixed length and calls
// ShakeOnce directly. All of them run on the caller's digest context, and the rejection samplers
// also work in the caller's stream buffer, so calls that share these must not overlap. After a
// false return the output may be half filled.
constexpr size_t kRejNttFirst = 5 * kShake128Rate;
// 272 bytes give 544 nibbles, of which 9 in 16, about 306, are accepted, so 256 coefficients
// rarely need a second squeeze.
constexpr size_t kBoundedFirst = 2 * kShake256Rate;

// Reads a SHAKE output stream. OpenSSL 3.0 squeezes a context only once, so when the
// squeezed prefix runs out the stream is squeezed again from scratch at twice the length;
// the prefix does not change. Reads past `cap` bytes fail, which bounds hostile work.
class XofStream {
 public:
  static constexpr size_t kMaxSeed = kRhoPrimeSize + 2;

  XofStream(EVP_MD_CTX* ctx, const EVP_MD* md, std::span<const uint8_t> seed, size_t first, size_t cap,
            std::span<uint8_t> buffer)
      : ctx_(ctx),
        md_(md),
        seed_len_(std::min(seed.size(), kMaxSeed)),
        first_(first),
        cap_(std::min(cap, buffer.size())),
        buffer_(buffer) {
    // An overlong seed is cut to fit but never hashed: Grow refuses while usable_ is false.
    usable_ = seed.size() <= kMaxSeed;
    std::copy_n(seed.begin(), seed_len_, seed_.begin());
  }
  // The seed of a secret polynomial is secret.
  ~XofStream() { OPENSSL_cleanse(seed_.data(), seed_.size()); }
  XofStream(const XofStream&) = delete;
  XofStream& operator=(const XofStream&) = delete;

  // The next n bytes, or nullptr once the bound is reached or OpenSSL fails.
  const uint8_t* Next(size_t n) {
    if (pos_ + n > len_ && !Grow(pos_ + n)) return nullptr;
    const uint8_t* p = buffer_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  bool Grow(size_t need) {
    // The first squeeze takes first_ bytes and later ones double the length, 272 then 544, until
    // cap_; at the cap a larger need fails without another hash.
    const size_t len = std::min(std::max(len_ == 0 ? first_ : 2 * len_, need), cap_);
    if (!usable_ || need > len) return false;
    const std::array<std::span<const uint8_t>, 1> in = {std::span(seed_.data(), seed_len_)};
    if (!ShakeOnce(ctx_, md_, in, buffer_.first(len))) {
      usable_ = false;
      return false;
    }
    len_ = len;
    return true;
  }

  EVP_MD_CTX* ctx_;
  const EVP_MD* md_;
  std::array<uint8_t, kMaxSeed> seed_{};
  size_t seed_len_;
  size_t first_;
  size_t cap_;
  std::span<uint8_t> buffer_;
  bool usable_ = true;
  size_t len_ = 0;
  size_t pos_ = 0;
};

}  // namespace

// Fetched once: the implicit fetch behind EVP_shake128() costs a lookup per digest.
const EVP_MD* Shake128() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  return md;
}
const EVP_MD* Shake256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
  return md;
}

bool ShakeOnce(EVP_MD_CTX* ctx, const EVP_MD* md, std::span<const std::span<const uint8_t>> in,
               std::span<uint8_t> out) {
  if (md == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) return false;
  for (const auto piece : in) {
    // An empty piece, such as a signing context of no bytes, may have a null data pointer, so it
    // is skipped.
    if (!piece.empty() && EVP_DigestUpdate(ctx, piece.data(), piece.size()) != 1) return false;
  }
  return EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
}

bool RejNttPoly(EVP_MD_CTX* ctx, std::span<const uint8_t> rho, int r, int s, std::span<uint8_t> stream,
                Poly& a) {
  std::array<uint8_t, kRhoSize + 2> seed;
  std::copy_n(rho.begin(), kRhoSize, seed.begin());
  // The column goes before the row, as FIPS 204 has it; swapped, the matrix would not match that
  // of other implementations.
  seed[kRhoSize] = static_cast<uint8_t>(s);
  seed[kRhoSize + 1] = static_cast<uint8_t>(r);
  XofStream xof(ctx, Shake128(), seed, kRejNttFirst, kRejNttCap, stream);
  for (int j = 0; j < kN;) {
    const uint8_t* b = xof.Next(3);
    if (b == nullptr) return false;
    // Dropping the top bit leaves 23 bits. Bytes 00 E0 7F give q - 1 and are kept; 01 E0 7F give q
    // and are discarded.
    const uint32_t v = b[0] | (b[1] << 8) | ((b[2] & 0x7f) << 16);
    if (v < kQ) a[j++] = v;
  }
  return true;
}

bool ExpandA(EVP_MD_CTX* ctx, std::span<const uint8_t> rho, std::span<uint8_t> stream, Matrix& a_hat) {
  for (int r = 0; r < kK; ++r) {
    for (int s = 0; s < kL; ++s) {
      if (!RejNttPoly(ctx, rho, r, s, stream, a_hat[r][s])) return false;
    }
  }
  return true;
}

bool RejBoundedPoly(EVP_MD_CTX* ctx, std::span<const uint8_t> rho_prime, int index, std::span<uint8_t> stream,
                    Poly& a) {
  std::array<uint8_t, kRhoPrimeSize + 2> seed;
  std::copy_n(rho_prime.begin(), kRhoPrimeSize, seed.begin());
  seed[kRhoPrimeSize] = static_cast<uint8_t>(index);
  seed[kRhoPrimeSize + 1] = static_cast<uint8_t>(index >> 8);
  XofStream xof(ctx, Shake256(), seed, kBoundedFirst, kBoundedCap, stream);
  OPENSSL_cleanse(seed.data(), seed.size());
  int j = 0;
  while (j < kN) {
    const uint8_t* b = xof.Next(1);
    if (b == nullptr) return false;
    // Nibbles 0..8 map to eta - nibble; larger ones are rejected.
    for (const uint32_t nibble : {*b & 15u, static_cast<uint32_t>(*b >> 4)}) {
      // Byte 0x93 gives 3 first, stored as 4 - 3 = 1, then 9, which is rejected. The test on j
      // drops a second nibble once the polynomial is full.
      if (nibble < 9 && j < kN) a[j++] = FromSigned(kEta - static_cast<int32_t>(nibble));
    }
  }
  return true;
}

bool ExpandMask(EVP_MD_CTX* ctx, std::span<const uint8_t> rho_second, int kappa, PolyVec<kL>& y) {
  std::array<uint8_t, kZPolySize> v;
  bool ok = true;
  for (int r = 0; r < kL && ok; ++r) {
    const uint16_t n = static_cast<uint16_t>(kappa + r);
    const std::array<uint8_t, 2> counter = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    const std::array<std::span<const uint8_t>, 2> in = {rho_second, counter};
    ok = ShakeOnce(ctx, Shake256(), in, v);
    UnpackBits(v, 20, y[r]);
    // With gamma1 = 2^19 the 20-bit values map exactly onto -(2^19 - 1)..2^19, so nothing has to
    // be rejected.
    for (uint32_t& c : y[r]) c = FromSigned(kGamma1 - static_cast<int32_t>(c));
  }
  OPENSSL_cleanse(v.data(), v.size());
  return ok;
}

bool SampleInBallWith(EVP_MD_CTX* ctx, std::span<const uint8_t> c_tilde, size_t first,
                      std::span<uint8_t> stream, std::array<int8_t, kN>& c) {
  if (c_tilde.size() != kCTildeSize) return false;
  c.fill(0);
  XofStream xof(ctx, Shake256(), c_tilde, first, kBallCap, stream);
  const uint8_t* s = xof.Next(8);
  if (s == nullptr) return false;
  uint64_t signs = 0;
  for (int i = 7; i >= 0; --i) signs = (signs << 8) | s[i];
  for (int i = kN - kTau; i < kN; ++i) {
    int j;
    do {
      const uint8_t* b = xof.Next(1);
      if (b == nullptr) return false;
      j = *b;
    } while (j > i);
    // An in-place shuffle with i running from 207 to 255: the old c[j] must move to i before the
    // new sign lands on j. Each step adds one nonzero entry, 49 in all, and uses up one of the 64
    // sign bits.
    c[i] = c[j];
    c[j] = (signs & 1) ? -1 : 1;
    signs >>= 1;
  }
  return true;
}

bool ChallengeNtt(EVP_MD_CTX* ctx, std::span<const uint8_t> c_tilde, std::span<uint8_t> stream, Poly& c_hat) {
  std::array<int8_t, kN> c;
  if (!SampleInBallWith(ctx, c_tilde, kShake256Rate, stream, c)) return false;
  for (int i = 0; i < kN; ++i) c_hat[i] = FromSigned(c[i]);
  Ntt(c_hat);
  return true;
}

}  // namespace tivane::platform::crypto::mldsa65_internal
