// Ring arithmetic and coefficient packing for ML-DSA-65.
#include <cstring>

#include "platform/crypto/mldsa65_internal.h"

namespace tivane::platform::crypto::mldsa65_internal {
namespace {

// Computes with polynomials of 256 coefficients mod q and packs them into bytes. Coefficients are
// kept reduced, in 0..q-1, and are centred around zero for norm checks. To multiply, both factors
// must be in the NTT domain; MulNtt or MulAddNtt then works coefficient by coefficient and
// InverseNtt brings the result back. The two transforms share the table kZetas, which PowQ builds
// at compile time.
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

// The helpers must hold on the edges of their ranges; a wrong mask shows here at build time.
static_assert(ReduceOnce(kQ - 1) == kQ - 1 && ReduceOnce(kQ) == 0 && ReduceOnce(2 * kQ - 1) == kQ - 1);
static_assert(FromSigned(-1) == kQ - 1 && FromSigned(0) == 0 && FromSigned(kQ - 1) == kQ - 1);
static_assert(Centered((kQ - 1) / 2) == static_cast<int32_t>((kQ - 1) / 2) &&
              Centered((kQ + 1) / 2) == -static_cast<int32_t>((kQ - 1) / 2) && Centered(kQ - 1) == -1);

}  // namespace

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
      // Walking the table backwards and negating gives the inverse factors: the first block gets
      // -zeta^255 = zeta^-1, undoing the zeta^1 of Ntt's last layer.
      const uint32_t z = kQ - kZetas[--m];
      for (int j = start; j < start + len; ++j) {
        const uint32_t t = w[j];
        w[j] = AddQ(t, w[j + len]);
        w[j + len] = MulQ(z, SubQ(t, w[j + len]));
      }
    }
  }
  // Each of the eight layers leaves a factor of two, so 256 has to be divided out.
  for (uint32_t& x : w) x = MulQ(x, kNInverse);
}

void MulNtt(const Poly& a, const Poly& b, Poly& out) {
  for (int n = 0; n < kN; ++n) out[n] = MulQ(a[n], b[n]);
}

void MulAddNtt(const Poly& a, const Poly& b, Poly& out) {
  for (int n = 0; n < kN; ++n) out[n] = AddQ(out[n], MulQ(a[n], b[n]));
}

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

void PackBits(const Poly& in, int bits, std::span<uint8_t> out) {
  uint64_t acc = 0;
  int have = 0;
  size_t pos = 0;
  for (uint32_t v : in) {
    // A value wider than `bits` would spill into its neighbour. 256 values always end on a whole
    // byte, so nothing is left in acc.
    acc |= static_cast<uint64_t>(v) << have;
    have += bits;
    while (have >= 8) {
      out[pos++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

Decomposed Decompose(uint32_t r) {
  constexpr uint32_t kAlpha = 2 * kGamma2;
  // 16 only for the values within gamma2 of q - 1, which FIPS 204 folds onto r1 = 0.
  const uint32_t r1 = (r + kGamma2 - 1) / kAlpha;
  const int32_t r0 = static_cast<int32_t>(r) - static_cast<int32_t>(r1 * kAlpha);
  const uint32_t top = r1 >> 4;
  // For r = q - 1, r1 is 16 and r0 is 0, which becomes the pair (0, -1).
  return {r1 & 15, r0 - static_cast<int32_t>(top)};
}

Decomposed Power2Round(uint32_t r) {
  // r = 5000 gives r1 = 1 and r0 = -3192, while the tie at 4096 rounds down to r1 = 0.
  const uint32_t r1 = (r + (1u << (kD - 1)) - 1) >> kD;
  return {r1, static_cast<int32_t>(r) - static_cast<int32_t>(r1 << kD)};
}

bool NormBelow(const Poly& a, int32_t bound) {
  int32_t over = 0;
  for (uint32_t v : a) {
    const int32_t c = Centered(v);
    const int32_t sign = c >> 31;
    // Goes negative when |c| >= bound, and the OR keeps that sign bit, so no early exit shows
    // where it happened. Bound 5 and c = -5 give 4 - 5 = -1.
    over |= bound - 1 - ((c ^ sign) - sign);
  }
  return over >= 0;
}

}  // namespace tivane::platform::crypto::mldsa65_internal
