#include "platform/crypto/mldsa65.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>

namespace tivane::platform::crypto {
namespace {

constexpr uint32_t kQ = 8380417;
constexpr int kN = 256;
constexpr int kK = 6;  // rows of A
constexpr int kL = 5;  // columns of A
constexpr int kD = 13;
constexpr int kTau = 49;
constexpr int kEta = 4;
constexpr int32_t kBeta = kTau * kEta;
constexpr int32_t kGamma1 = 1 << 19;
constexpr int32_t kGamma2 = (kQ - 1) / 32;
constexpr int kOmega = 55;

constexpr size_t kRhoSize = 32;
constexpr size_t kT1PolySize = 320;  // 10 bits a coefficient
constexpr size_t kCTildeSize = 48;
constexpr size_t kZPolySize = 640;  // 20 bits a coefficient
constexpr size_t kHintSize = kOmega + kK;
constexpr size_t kW1PolySize = 128;  // 4 bits a coefficient
constexpr size_t kTrSize = 64;
constexpr size_t kMuSize = 64;

static_assert(kRhoSize + kK * kT1PolySize == kMlDsa65PublicKeySize);
static_assert(kCTildeSize + kL * kZPolySize + kHintSize == kMlDsa65SignatureSize);

constexpr size_t kShake128Rate = 168;
constexpr size_t kShake256Rate = 136;
// First squeeze and hard bound of each sampler's output stream. Sampling one A entry reads
// 256 accepted triples at 0.999 acceptance, so five blocks nearly always suffice; the bounds
// sit hundreds of rejections beyond anything SHAKE produces, and only cap hostile work.
constexpr size_t kRejNttFirst = 5 * kShake128Rate;
constexpr size_t kRejNttCap = 40 * kShake128Rate;
constexpr size_t kBallCap = 8 * kShake256Rate;
constexpr size_t kStreamCapacity = std::max(kRejNttCap, kBallCap);

using Poly = std::array<uint32_t, kN>;  // coefficients in [0, q)
using Hints = std::array<std::array<bool, kN>, kK>;

constexpr uint32_t AddQ(uint32_t a, uint32_t b) {
  const uint32_t s = a + b;
  return s >= kQ ? s - kQ : s;
}
constexpr uint32_t SubQ(uint32_t a, uint32_t b) { return a >= b ? a - b : a + kQ - b; }
constexpr uint32_t MulQ(uint32_t a, uint32_t b) {
  return static_cast<uint32_t>(static_cast<uint64_t>(a) * b % kQ);
}
constexpr uint32_t PowQ(uint32_t base, uint32_t exp) {
  uint32_t r = 1;
  for (; exp != 0; exp >>= 1, base = MulQ(base, base)) {
    if (exp & 1) r = MulQ(r, base);
  }
  return r;
}

// zeta^bitrev8(k) for the 512th root of unity 1753, in the order the butterflies use them.
constexpr std::array<uint32_t, kN> MakeZetas() {
  std::array<uint32_t, kN> z{};
  for (uint32_t k = 0; k < kN; ++k) {
    uint32_t rev = 0;
    for (int b = 0; b < 8; ++b) rev |= ((k >> b) & 1) << (7 - b);
    z[k] = PowQ(1753, rev);
  }
  return z;
}
constexpr std::array<uint32_t, kN> kZetas = MakeZetas();
constexpr uint32_t kNInverse = PowQ(kN, kQ - 2);
static_assert(PowQ(1753, 256) == kQ - 1);
static_assert(MulQ(kNInverse, kN) == 1);

void Ntt(Poly& w) {
  int m = 0;
  for (int len = 128; len >= 1; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t z = kZetas[++m];
      for (int j = start; j < start + len; ++j) {
        const uint32_t t = MulQ(z, w[j + len]);
        w[j + len] = SubQ(w[j], t);
        w[j] = AddQ(w[j], t);
      }
    }
  }
}

void InverseNtt(Poly& w) {
  int m = kN;
  for (int len = 1; len < kN; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t z = kQ - kZetas[--m];
      for (int j = start; j < start + len; ++j) {
        const uint32_t t = w[j];
        w[j] = AddQ(t, w[j + len]);
        w[j + len] = MulQ(z, SubQ(t, w[j + len]));
      }
    }
  }
  for (uint32_t& x : w) x = MulQ(x, kNInverse);
}

// Little-endian bit fields of `bits` each; `in` holds exactly 32 * bits bytes.
void UnpackBits(std::span<const uint8_t> in, int bits, Poly& out) {
  const uint32_t mask = (1u << bits) - 1;
  uint64_t acc = 0;
  int have = 0;
  size_t pos = 0;
  for (uint32_t& v : out) {
    while (have < bits) {
      acc |= static_cast<uint64_t>(in[pos++]) << have;
      have += 8;
    }
    v = static_cast<uint32_t>(acc) & mask;
    acc >>= bits;
    have -= bits;
  }
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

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
    if (!piece.empty() && EVP_DigestUpdate(ctx, piece.data(), piece.size()) != 1) return false;
  }
  return EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
}

// Reads a SHAKE output stream. OpenSSL 3.0 squeezes a context only once, so when the
// squeezed prefix runs out the stream is squeezed again from scratch at twice the length;
// the prefix does not change. Reads past `cap` bytes fail, which bounds hostile work.
class XofStream {
 public:
  static constexpr size_t kMaxSeed = 64;

  XofStream(EVP_MD_CTX* ctx, const EVP_MD* md, std::span<const uint8_t> seed, size_t first,
            size_t cap, std::span<uint8_t> buffer)
      : ctx_(ctx),
        md_(md),
        seed_len_(std::min(seed.size(), kMaxSeed)),
        first_(first),
        cap_(std::min(cap, buffer.size())),
        buffer_(buffer) {
    usable_ = seed.size() <= kMaxSeed;
    std::copy_n(seed.begin(), seed_len_, seed_.begin());
  }

  // The next n bytes, or nullptr once the bound is reached or OpenSSL fails.
  const uint8_t* Next(size_t n) {
    if (pos_ + n > len_ && !Grow(pos_ + n)) return nullptr;
    const uint8_t* p = buffer_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  bool Grow(size_t need) {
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

// Entry (r, s) of the NTT-domain matrix A, by rejection from SHAKE128(rho || s || r).
bool RejNttPoly(EVP_MD_CTX* ctx, std::span<const uint8_t> rho, int r, int s,
                std::span<uint8_t> stream, Poly& a) {
  std::array<uint8_t, kRhoSize + 2> seed;
  std::copy_n(rho.begin(), kRhoSize, seed.begin());
  seed[kRhoSize] = static_cast<uint8_t>(s);
  seed[kRhoSize + 1] = static_cast<uint8_t>(r);
  XofStream xof(ctx, Shake128(), seed, kRejNttFirst, kRejNttCap, stream);
  for (int j = 0; j < kN;) {
    const uint8_t* b = xof.Next(3);
    if (b == nullptr) return false;
    const uint32_t v = b[0] | (b[1] << 8) | ((b[2] & 0x7f) << 16);
    if (v < kQ) a[j++] = v;
  }
  return true;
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
    c[i] = c[j];
    c[j] = (signs & 1) ? -1 : 1;
    signs >>= 1;
  }
  return true;
}

// Hint positions per row: strictly increasing within a row, running row limits that never
// go back or past omega, zero padding. Anything else is a second encoding of the same hints
// and is refused.
bool HintBitUnpack(std::span<const uint8_t> y, Hints& h) {
  for (auto& row : h) row.fill(false);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int limit = y[kOmega + i];
    if (limit < index || limit > kOmega) return false;
    const int first = index;
    for (; index < limit; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = true;
    }
  }
  for (int i = index; i < kOmega; ++i) {
    if (y[i] != 0) return false;
  }
  return true;
}

// z in NTT form; false when a coefficient reaches gamma1 - beta in absolute value.
bool DecodeZ(std::span<const uint8_t> packed, std::array<Poly, kL>& z_hat) {
  for (int j = 0; j < kL; ++j) {
    Poly& z = z_hat[j];
    UnpackBits(packed.subspan(j * kZPolySize, kZPolySize), 20, z);
    for (uint32_t& v : z) {
      const int32_t signed_z = kGamma1 - static_cast<int32_t>(v);
      if (signed_z >= kGamma1 - kBeta || signed_z <= -(kGamma1 - kBeta)) return false;
      v = signed_z < 0 ? static_cast<uint32_t>(signed_z + static_cast<int32_t>(kQ))
                       : static_cast<uint32_t>(signed_z);
    }
    Ntt(z);
  }
  return true;
}

// Hints and z from a signature of the right size; c_tilde is its first kCTildeSize bytes.
bool DecodeSignature(std::span<const uint8_t> signature, Hints& hints,
                     std::array<Poly, kL>& z_hat) {
  return HintBitUnpack(signature.last(kHintSize), hints) &&
         DecodeZ(signature.subspan(kCTildeSize, kL * kZPolySize), z_hat);
}

// The high bits of r in [0, q), moved by one step (mod 16) toward r's low part when hinted.
uint32_t UseHint(bool hint, uint32_t r) {
  constexpr int32_t kAlpha = 2 * kGamma2;
  const int32_t rr = static_cast<int32_t>(r);
  int32_t r0 = rr % kAlpha;
  if (r0 > kGamma2) r0 -= kAlpha;
  int32_t r1;
  if (rr - r0 == static_cast<int32_t>(kQ) - 1) {
    r1 = 0;
    r0 -= 1;
  } else {
    r1 = (rr - r0) / kAlpha;
  }
  if (!hint) return static_cast<uint32_t>(r1);
  return static_cast<uint32_t>(r0 > 0 ? (r1 + 1) & 15 : (r1 + 15) & 15);
}

// Per-call state on the heap: callers may run on threads with small stacks.
struct Workspace {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md{EVP_MD_CTX_new()};
  std::array<uint8_t, kStreamCapacity> stream;
  Hints hints;
  std::array<Poly, kL> z_hat;
  Poly c_hat, a, t1, acc;
  std::array<uint8_t, kK * kW1PolySize> w1;
};

bool ChallengeNtt(Workspace& ws, std::span<const uint8_t> c_tilde) {
  std::array<int8_t, kN> c;
  if (!SampleInBallWith(ws.md.get(), c_tilde, kShake256Rate, ws.stream, c)) return false;
  for (int i = 0; i < kN; ++i) ws.c_hat[i] = c[i] < 0 ? kQ - 1 : static_cast<uint32_t>(c[i]);
  Ntt(ws.c_hat);
  return true;
}

// Row i of w1 = UseHint(h, A z - c t1 2^d), packed four bits a coefficient.
bool W1Row(Workspace& ws, std::span<const uint8_t> public_key, int i) {
  const auto rho = public_key.first(kRhoSize);
  ws.acc.fill(0);
  for (int j = 0; j < kL; ++j) {
    if (!RejNttPoly(ws.md.get(), rho, i, j, ws.stream, ws.a)) return false;
    for (int n = 0; n < kN; ++n) ws.acc[n] = AddQ(ws.acc[n], MulQ(ws.a[n], ws.z_hat[j][n]));
  }
  UnpackBits(public_key.subspan(kRhoSize + i * kT1PolySize, kT1PolySize), 10, ws.t1);
  for (uint32_t& v : ws.t1) v <<= kD;  // below q: t1 < 2^10
  Ntt(ws.t1);
  for (int n = 0; n < kN; ++n) ws.acc[n] = SubQ(ws.acc[n], MulQ(ws.c_hat[n], ws.t1[n]));
  InverseNtt(ws.acc);
  uint8_t* out = ws.w1.data() + i * kW1PolySize;
  for (int n = 0; n < kN; n += 2) {
    out[n / 2] = static_cast<uint8_t>(UseHint(ws.hints[i][n], ws.acc[n]) |
                                      (UseHint(ws.hints[i][n + 1], ws.acc[n + 1]) << 4));
  }
  return true;
}

bool VerifyPieces(std::span<const uint8_t> public_key,
                  std::span<const std::span<const uint8_t>> message,
                  std::span<const uint8_t> signature) {
  if (public_key.size() != kMlDsa65PublicKeySize || signature.size() != kMlDsa65SignatureSize) {
    return false;
  }
  std::unique_ptr<Workspace> ws(new (std::nothrow) Workspace);
  if (ws == nullptr || ws->md == nullptr) return false;

  if (!DecodeSignature(signature, ws->hints, ws->z_hat)) return false;

  // mu = H(H(pk) || M')
  std::array<uint8_t, kTrSize> tr;
  const std::array<std::span<const uint8_t>, 1> pk_in = {public_key};
  if (!ShakeOnce(ws->md.get(), Shake256(), pk_in, tr)) return false;
  std::array<std::span<const uint8_t>, 4> mu_in = {tr};
  if (message.size() > mu_in.size() - 1) return false;
  std::copy(message.begin(), message.end(), mu_in.begin() + 1);
  std::array<uint8_t, kMuSize> mu;
  if (!ShakeOnce(ws->md.get(), Shake256(), std::span(mu_in).first(1 + message.size()), mu)) {
    return false;
  }

  const auto c_tilde = signature.first(kCTildeSize);
  if (!ChallengeNtt(*ws, c_tilde)) return false;
  for (int i = 0; i < kK; ++i) {
    if (!W1Row(*ws, public_key, i)) return false;
  }

  std::array<uint8_t, kCTildeSize> expected;
  const std::array<std::span<const uint8_t>, 2> c_in = {mu, ws->w1};
  if (!ShakeOnce(ws->md.get(), Shake256(), c_in, expected)) return false;
  return std::equal(expected.begin(), expected.end(), c_tilde.begin());
}

}  // namespace

bool MlDsa65Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature, std::span<const uint8_t> context) {
  if (context.size() > kMlDsa65MaxContextSize) return false;
  const std::array<uint8_t, 2> prefix = {0, static_cast<uint8_t>(context.size())};
  const std::array<std::span<const uint8_t>, 3> pieces = {prefix, context, message};
  return VerifyPieces(public_key, pieces, signature);
}

bool MlDsa65VerifyInternal(std::span<const uint8_t> public_key,
                           std::span<const uint8_t> formatted_message,
                           std::span<const uint8_t> signature) {
  const std::array<std::span<const uint8_t>, 1> pieces = {formatted_message};
  return VerifyPieces(public_key, pieces, signature);
}

namespace mldsa65_detail {

bool SignatureWellFormed(std::span<const uint8_t> signature) {
  if (signature.size() != kMlDsa65SignatureSize) return false;
  struct Decoded {
    Hints hints;
    std::array<Poly, kL> z_hat;
  };
  std::unique_ptr<Decoded> d(new (std::nothrow) Decoded);
  return d != nullptr && DecodeSignature(signature, d->hints, d->z_hat);
}

bool SampleInBall(std::span<const uint8_t> c_tilde, size_t first_squeeze,
                  std::array<int8_t, 256>& c) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (md == nullptr) return false;
  std::array<uint8_t, kBallCap> stream;
  return SampleInBallWith(md.get(), c_tilde, first_squeeze, stream, c);
}

}  // namespace mldsa65_detail
}  // namespace tivane::platform::crypto
