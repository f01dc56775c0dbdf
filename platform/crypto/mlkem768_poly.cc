#include "platform/crypto/mlkem768_poly.h"

#include <array>

// The transforms get an AVX2 clone, picked at load time on CPUs that have it.
// Not under ThreadSanitizer: its instrumented ifunc resolver runs before the
// sanitizer is set up and crashes the program at load.
#if defined(__SANITIZE_THREAD__)
#define TIVANE_SIMD_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TIVANE_SIMD_CLONES
#endif
#endif
#ifndef TIVANE_SIMD_CLONES
#define TIVANE_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace tivane::platform::crypto::mlkem768::internal {
namespace {

// Montgomery radix R = 2^16; kQInv = q^-1 mod 2^16.
constexpr uint32_t kQInv = 62209;

constexpr int32_t PowMod(int32_t base, int exp) {
  int64_t r = 1;
  for (int i = 0; i < exp; ++i) r = r * base % kQ;
  return static_cast<int32_t>(r);
}

constexpr int BitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr int16_t ToMontgomeryConst(int32_t x) { return static_cast<int16_t>(x * 65536 % kQ); }

// 17 is the primitive 256th root of unity mod q; the tables hold x * R.
constexpr auto kZetas = [] {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = ToMontgomeryConst(PowMod(17, BitRev7(i)));
  return z;
}();

constexpr auto kGammas = [] {
  std::array<int16_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = ToMontgomeryConst(PowMod(17, 2 * BitRev7(i) + 1));
  return g;
}();

constexpr int16_t kRSquared = ToMontgomeryConst(65536 % kQ);
// 128^-1 * R^2: scales the inverse transform and cancels MulAccNtt's R^-1.
constexpr int16_t kInvNttScale = ToMontgomeryConst(PowMod(128, kQ - 2) * 65536 % kQ);

inline int16_t Canonical(int32_t r) {  // r in [-q, q)
  return static_cast<int16_t>(r + ((r >> 31) & kQ));
}

inline int16_t BarrettReduce(int16_t a) {
  // round(2^26 / q) = 20159; the quotient estimate leaves |r| <= q / 2.
  int32_t t = (static_cast<int32_t>(a) * 20159 + (1 << 25)) >> 26;
  return Canonical(a - t * kQ);
}

// (p - t q) / 2^16 with t = p q^-1 mod 2^16, written as the difference of two
// high halves so that it maps onto 16-bit vector multiplies.
inline int16_t MontReduce(int32_t p) {
  auto t = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(p) * kQInv));
  return static_cast<int16_t>((p >> 16) - ((static_cast<int32_t>(t) * kQ) >> 16));
}

inline int16_t MontMul(int16_t a, int16_t b) { return MontReduce(static_cast<int32_t>(a) * b); }

// The fewest values whose bits fill whole bytes.
constexpr int GroupOf(int d) {
  int g = 1;
  while (g * d % 8 != 0) ++g;
  return g;
}

// Packing with d fixed at compile time, a group of values through one word:
// get(i) is value i, below 2^D.
template <int D, typename Get>
[[gnu::always_inline]] inline void PackGroups(Get get, uint8_t* out) {
  constexpr int kGroup = GroupOf(D), kBytes = kGroup * D / 8;
  static_assert(kGroup * D <= 64);
  for (int i = 0; i < kN; i += kGroup, out += kBytes) {
    uint64_t acc = 0;
    for (int k = 0; k < kGroup; ++k) acc |= uint64_t{get(i + k)} << (D * k);
    for (int b = 0; b < kBytes; ++b) out[b] = static_cast<uint8_t>(acc >> (8 * b));
  }
}

// put(i, v) receives value i.
template <int D, typename Put>
[[gnu::always_inline]] inline void UnpackGroups(const uint8_t* in, Put put) {
  constexpr int kGroup = GroupOf(D), kBytes = kGroup * D / 8;
  static_assert(kGroup * D <= 64);
  for (int i = 0; i < kN; i += kGroup, in += kBytes) {
    uint64_t acc = 0;
    for (int b = 0; b < kBytes; ++b) acc |= uint64_t{in[b]} << (8 * b);
    for (int k = 0; k < kGroup; ++k)
      put(i + k, static_cast<uint16_t>((acc >> (D * k)) & ((1u << D) - 1)));
  }
}

}  // namespace

int16_t Reduce(int16_t a) { return BarrettReduce(a); }

int16_t MontgomeryReduce(int32_t a) { return MontReduce(a); }

TIVANE_SIMD_CLONES void Ntt(Poly& f) {
  // No reduction inside: 7 layers grow |c| below 8q, which int16 holds.
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        int16_t t = MontMul(zeta, f.c[j + len]);
        f.c[j + len] = static_cast<int16_t>(f.c[j] - t);
        f.c[j] = static_cast<int16_t>(f.c[j] + t);
      }
    }
  }
  for (int16_t& x : f.c) x = BarrettReduce(x);
}

TIVANE_SIMD_CLONES void InvNtt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        int16_t t = f.c[j];
        f.c[j] = BarrettReduce(static_cast<int16_t>(t + f.c[j + len]));
        f.c[j + len] = MontMul(zeta, static_cast<int16_t>(f.c[j + len] - t));
      }
    }
  }
  for (int16_t& x : f.c) x = BarrettReduce(MontMul(x, kInvNttScale));
}

TIVANE_SIMD_CLONES void MulAccNtt(Poly& acc, const Poly& a, const Poly& b) {
  // Pairs of coefficients are residues mod X^2 - gamma_i.
  for (int i = 0; i < kN / 2; ++i) {
    int16_t a0 = a.c[2 * i], a1 = a.c[2 * i + 1];
    int16_t b0 = b.c[2 * i], b1 = b.c[2 * i + 1];
    int32_t c0 = MontMul(a0, b0) + MontMul(MontMul(a1, b1), kGammas[i]);
    int32_t c1 = MontMul(a0, b1) + MontMul(a1, b0);
    acc.c[2 * i] = BarrettReduce(static_cast<int16_t>(acc.c[2 * i] + c0));
    acc.c[2 * i + 1] = BarrettReduce(static_cast<int16_t>(acc.c[2 * i + 1] + c1));
  }
}

void ToMontgomery(Poly& f) {
  for (int16_t& x : f.c) x = BarrettReduce(MontMul(x, kRSquared));
}

void Add(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a.c[i] = BarrettReduce(static_cast<int16_t>(a.c[i] + b.c[i]));
}

void Sub(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a.c[i] = BarrettReduce(static_cast<int16_t>(a.c[i] - b.c[i]));
}

uint16_t Compress(int16_t x, int d) {
  // floor(n / q) as a multiply and shift, exact for n < 2^23.
  uint64_t n = (static_cast<uint64_t>(x) << d) + kQ / 2;
  uint64_t quotient = (n * 2580335) >> 33;
  return static_cast<uint16_t>(quotient & ((1u << d) - 1));
}

int16_t Decompress(uint16_t y, int d) {
  return static_cast<int16_t>((static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

void PackBits(const uint16_t values[kN], int d, uint8_t* out) {
  auto get = [values](int i) { return values[i]; };
  switch (d) {
    case 1:
      return PackGroups<1>(get, out);
    case 4:
      return PackGroups<4>(get, out);
    case 10:
      return PackGroups<10>(get, out);
    case 12:
      return PackGroups<12>(get, out);
    default:
      break;
  }
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<uint32_t>(values[i]) << bits;
    for (bits += d; bits >= 8; bits -= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
    }
  }
}

void UnpackBits(const uint8_t* in, int d, uint16_t values[kN]) {
  auto put = [values](int i, uint16_t v) { values[i] = v; };
  switch (d) {
    case 1:
      return UnpackGroups<1>(in, put);
    case 4:
      return UnpackGroups<4>(in, put);
    case 10:
      return UnpackGroups<10>(in, put);
    case 12:
      return UnpackGroups<12>(in, put);
    default:
      break;
  }
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    for (; bits < d; bits += 8) acc |= static_cast<uint32_t>(*in++) << bits;
    values[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

void Encode12(const Poly& f, uint8_t out[384]) {
  PackGroups<12>([&f](int i) { return static_cast<uint16_t>(f.c[i]); }, out);
}

bool Decode12(const uint8_t in[384], Poly& f) {
  uint32_t overflow = 0;
  UnpackGroups<12>(in, [&](int i, uint16_t v) {
    int32_t r = v - kQ;  // v < 4096 < 2q, so one subtraction reduces
    overflow |= static_cast<uint32_t>(~r) >> 31;
    f.c[i] = Canonical(r);
  });
  return overflow == 0;
}

namespace {

template <int D>
void CompressEncodeFixed(const Poly& f, uint8_t* out) {
  PackGroups<D>([&f](int i) { return Compress(f.c[i], D); }, out);
}

template <int D>
void DecodeDecompressFixed(const uint8_t* in, Poly& f) {
  UnpackGroups<D>(in, [&f](int i, uint16_t v) { f.c[i] = Decompress(v, D); });
}

}  // namespace

void CompressEncode(const Poly& f, int d, uint8_t* out) {
  switch (d) {
    case 1:
      return CompressEncodeFixed<1>(f, out);
    case 4:
      return CompressEncodeFixed<4>(f, out);
    case 10:
      return CompressEncodeFixed<10>(f, out);
    default:
      break;
  }
  uint16_t v[kN];
  for (int i = 0; i < kN; ++i) v[i] = Compress(f.c[i], d);
  PackBits(v, d, out);
}

void DecodeDecompress(const uint8_t* in, int d, Poly& f) {
  switch (d) {
    case 1:
      return DecodeDecompressFixed<1>(in, f);
    case 4:
      return DecodeDecompressFixed<4>(in, f);
    case 10:
      return DecodeDecompressFixed<10>(in, f);
    default:
      break;
  }
  uint16_t v[kN];
  UnpackBits(in, d, v);
  for (int i = 0; i < kN; ++i) f.c[i] = Decompress(v[i], d);
}

void SampleCbd2(const uint8_t in[128], Poly& f) {
  // Each byte holds two coefficients of four bits: (b0 + b1) - (b2 + b3).
  for (int i = 0; i < kN / 2; ++i) {
    uint32_t byte = in[i];
    uint32_t pair_sums = (byte & 0x55) + ((byte >> 1) & 0x55);  // 2-bit sums of bit pairs
    for (int h = 0; h < 2; ++h) {
      uint32_t nibble = pair_sums >> (4 * h);
      int32_t x = static_cast<int32_t>(nibble & 3) - static_cast<int32_t>((nibble >> 2) & 3);
      f.c[2 * i + h] = Canonical(x);
    }
  }
}

int SampleNtt(const uint8_t* stream, size_t len, Poly& f, int filled) {
  int j = filled;
  size_t pos = 0;
  // While two more fit, store both candidates and step past the accepted
  // ones: no branch to mispredict on the one in five that is rejected.
  for (; pos + 3 <= len && j <= kN - 2; pos += 3) {
    uint16_t d1 = static_cast<uint16_t>(stream[pos] | (stream[pos + 1] & 0x0F) << 8);
    uint16_t d2 = static_cast<uint16_t>(stream[pos + 1] >> 4 | stream[pos + 2] << 4);
    f.c[j] = static_cast<int16_t>(d1);
    j += d1 < kQ;
    f.c[j] = static_cast<int16_t>(d2);
    j += d2 < kQ;
  }
  for (; pos + 3 <= len && j < kN; pos += 3) {
    uint16_t d1 = static_cast<uint16_t>(stream[pos] | (stream[pos + 1] & 0x0F) << 8);
    uint16_t d2 = static_cast<uint16_t>(stream[pos + 1] >> 4 | stream[pos + 2] << 4);
    if (d1 < kQ) f.c[j++] = static_cast<int16_t>(d1);
    if (d2 < kQ && j < kN) f.c[j++] = static_cast<int16_t>(d2);
  }
  return j;
}

}  // namespace tivane::platform::crypto::mlkem768::internal
