#include "platform/crypto/mlkem768_poly.h"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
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

static_assert(std::endian::native == std::endian::little,
              "packing moves words as little-endian bytes");

// The most values whose bits fill whole bytes of one 64-bit word.
constexpr int GroupOf(int d) {
  int g = 64 / d;
  while (g * d % 8 != 0) --g;
  return g;
}

// Packing with d fixed at compile time, a group of values through one word:
// get(i) is value i, below 2^D.
template <int D, typename Get>
[[gnu::always_inline]] inline void PackGroups(Get get, uint8_t* out) {
  constexpr int kGroup = GroupOf(D), kBytes = kGroup * D / 8;
  static_assert(kGroup * D <= 64 && kN % kGroup == 0);
  for (int i = 0; i < kN; i += kGroup, out += kBytes) {
    uint64_t acc = 0;
    for (int k = 0; k < kGroup; ++k) acc |= uint64_t{get(i + k)} << (D * k);
    // A whole word but at the end (the next group overwrites the zeros):
    // a narrower store is several.
    std::memcpy(out, &acc, i + kGroup < kN ? 8 : kBytes);  // little-endian
  }
}

// put(i, v) receives value i.
template <int D, typename Put>
[[gnu::always_inline]] inline void UnpackGroups(const uint8_t* in, Put put) {
  constexpr int kGroup = GroupOf(D), kBytes = kGroup * D / 8;
  static_assert(kGroup * D <= 64 && kN % kGroup == 0);
  for (int i = 0; i < kN; i += kGroup, in += kBytes) {
    uint64_t acc = 0;
    // A whole word but at the end: bytes copied into a word in pieces stall
    // the load that reads them back.
    if (i + kGroup < kN) {
      std::memcpy(&acc, in, 8);
    } else {
      std::memcpy(&acc, in, kBytes);
    }
    for (int k = 0; k < kGroup; ++k)
      put(i + k, static_cast<uint16_t>((acc >> (D * k)) & ((1u << D) - 1)));
  }
}

}  // namespace

int16_t Reduce(int16_t a) { return BarrettReduce(a); }

int16_t MontgomeryReduce(int32_t a) { return MontReduce(a); }

namespace {

void NttScalar(Poly& f) {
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

void InvNttScalar(Poly& f) {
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

void MulAccNttScalar(Poly& acc, const Poly& a, const Poly& b) {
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

// Each of the scalar forms' steps on 16 coefficients at once, with the same
// 16-bit wrapping arithmetic, so every intermediate value matches them.
int SampleNttScalar(const uint8_t* stream, size_t len, Poly& f, int filled);

#if defined(__x86_64__)
#define TIVANE_AVX2 __attribute__((target("avx2")))

using V = __m256i;

constexpr int16_t QInvOf(int16_t b) {
  return static_cast<int16_t>(
      static_cast<uint16_t>(static_cast<uint32_t>(static_cast<uint16_t>(b)) * kQInv));
}

// Per-lane factors of the three layers inside a vector (pairs 8, 4 and 2
// apart), for vector m of the polynomial: forward zeta k = groups + group,
// inverse k = 2 * groups - 1 - group, as the scalar loops count them.
struct LaneTables {
  int16_t z[3][16][16], zq[3][16][16];
};

constexpr LaneTables MakeLaneTables(bool inverse) {
  LaneTables t{};
  for (int layer = 0; layer < 3; ++layer) {
    const int len = 8 >> layer, groups = 16 << layer;
    for (int m = 0; m < 16; ++m) {
      for (int lane = 0; lane < 16; ++lane) {
        const int group = (16 * m + lane) / (2 * len);
        const int k = inverse ? 2 * groups - 1 - group : groups + group;
        t.z[layer][m][lane] = kZetas[k];
        t.zq[layer][m][lane] = QInvOf(kZetas[k]);
      }
    }
  }
  return t;
}

constexpr LaneTables kNttLanes = MakeLaneTables(false);
constexpr LaneTables kInvNttLanes = MakeLaneTables(true);

// Odd lanes of vector m hold the gamma of their pair.
struct GammaTables {
  int16_t g[16][16], gq[16][16];
};
constexpr GammaTables kGammaLanes = [] {
  GammaTables t{};
  for (int m = 0; m < 16; ++m) {
    for (int lane = 0; lane < 16; ++lane) {
      t.g[m][lane] = kGammas[8 * m + lane / 2];
      t.gq[m][lane] = QInvOf(kGammas[8 * m + lane / 2]);
    }
  }
  return t;
}();

TIVANE_AVX2 inline V Load(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
}
TIVANE_AVX2 inline void Store(int16_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
TIVANE_AVX2 inline V Splat(int16_t x) { return _mm256_set1_epi16(x); }

// MontMul with b * q^-1 mod 2^16 given: the two high halves of MontReduce.
TIVANE_AVX2 inline V MontMulV(V a, V b, V b_qinv) {
  const V t = _mm256_mullo_epi16(a, b_qinv);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, Splat(kQ)));
}

// BarrettReduce: the high half of a * 20159, then the remaining 10 bits of shift.
TIVANE_AVX2 inline V BarrettV(V a) {
  const V t =
      _mm256_srai_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(a, Splat(20159)), Splat(512)), 10);
  const V r = _mm256_sub_epi16(a, _mm256_mullo_epi16(t, Splat(kQ)));
  return _mm256_add_epi16(r, _mm256_and_si256(_mm256_srai_epi16(r, 15), Splat(kQ)));
}

// Each lane's partner in the lower and in the upper half of its pair, the
// halves 8 >> kLayer lanes apart.
template <int kLayer>
TIVANE_AVX2 inline void Partners(V v, V& lo, V& hi) {
  if constexpr (kLayer == 0) {
    lo = _mm256_permute2x128_si256(v, v, 0x00);
    hi = _mm256_permute2x128_si256(v, v, 0x11);
  } else if constexpr (kLayer == 1) {
    lo = _mm256_unpacklo_epi64(v, v);
    hi = _mm256_unpackhi_epi64(v, v);
  } else {
    lo = _mm256_shuffle_epi32(v, 0xA0);
    hi = _mm256_shuffle_epi32(v, 0xF5);
  }
}

// All ones in the lanes of the upper halves.
template <int kLayer>
TIVANE_AVX2 inline V UpperLanes() {
  const int len = 8 >> kLayer;
  alignas(32) int16_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = (i & len) != 0 ? -1 : 0;
  return Load(m);
}

template <int kLayer>
TIVANE_AVX2 inline V NttInVector(V v, int m) {
  V lo, hi;
  Partners<kLayer>(v, lo, hi);
  const V t = MontMulV(hi, Load(kNttLanes.z[kLayer][m]), Load(kNttLanes.zq[kLayer][m]));
  const V neg = UpperLanes<kLayer>();
  return _mm256_add_epi16(lo, _mm256_sub_epi16(_mm256_xor_si256(t, neg), neg));  // lo + t or lo - t
}

template <int kLayer>
TIVANE_AVX2 inline V InvNttInVector(V v, int m) {
  V lo, hi;
  Partners<kLayer>(v, lo, hi);
  const V sum = BarrettV(_mm256_add_epi16(lo, hi));
  const V diff = MontMulV(_mm256_sub_epi16(hi, lo), Load(kInvNttLanes.z[kLayer][m]),
                          Load(kInvNttLanes.zq[kLayer][m]));
  return _mm256_blendv_epi8(sum, diff, UpperLanes<kLayer>());
}

TIVANE_AVX2 void NttAvx2(Poly& f) {
  V v[16];
  for (int m = 0; m < 16; ++m) v[m] = Load(f.c + 16 * m);
  int k = 1;
  for (int len = 8; len >= 1; len >>= 1) {  // in vectors
    for (int start = 0; start < 16; start += 2 * len, ++k) {
      const V z = Splat(kZetas[k]), zq = Splat(QInvOf(kZetas[k]));
      for (int j = start; j < start + len; ++j) {
        const V t = MontMulV(v[j + len], z, zq);
        v[j + len] = _mm256_sub_epi16(v[j], t);
        v[j] = _mm256_add_epi16(v[j], t);
      }
    }
  }
  for (int m = 0; m < 16; ++m) {
    V x = NttInVector<2>(NttInVector<1>(NttInVector<0>(v[m], m), m), m);
    Store(f.c + 16 * m, BarrettV(x));
  }
}

TIVANE_AVX2 void InvNttAvx2(Poly& f) {
  V v[16];
  for (int m = 0; m < 16; ++m) {
    v[m] = InvNttInVector<0>(InvNttInVector<1>(InvNttInVector<2>(Load(f.c + 16 * m), m), m), m);
  }
  int k = 15;
  for (int len = 1; len <= 8; len <<= 1) {
    for (int start = 0; start < 16; start += 2 * len, --k) {
      const V z = Splat(kZetas[k]), zq = Splat(QInvOf(kZetas[k]));
      for (int j = start; j < start + len; ++j) {
        const V t = v[j];
        v[j] = BarrettV(_mm256_add_epi16(t, v[j + len]));
        v[j + len] = MontMulV(_mm256_sub_epi16(v[j + len], t), z, zq);
      }
    }
  }
  const V scale = Splat(kInvNttScale), scale_q = Splat(QInvOf(kInvNttScale));
  for (int m = 0; m < 16; ++m) Store(f.c + 16 * m, BarrettV(MontMulV(v[m], scale, scale_q)));
}

TIVANE_AVX2 void MulAccNttAvx2(Poly& acc, const Poly& a, const Poly& b) {
  const V swap = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                                  2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const V qinv = Splat(static_cast<int16_t>(kQInv));
  for (int m = 0; m < 16; ++m) {
    const V av = Load(a.c + 16 * m), bv = Load(b.c + 16 * m);
    const V bq = _mm256_mullo_epi16(bv, qinv);
    const V p = MontMulV(av, bv, bq);  // a0 b0 | a1 b1
    const V cross = MontMulV(av, _mm256_shuffle_epi8(bv, swap),
                             _mm256_shuffle_epi8(bq, swap));                   // a0 b1 | a1 b0
    const V g = MontMulV(p, Load(kGammaLanes.g[m]), Load(kGammaLanes.gq[m]));  // odd: a1 b1 gamma
    const V c0 = _mm256_add_epi16(p, _mm256_shuffle_epi8(g, swap));
    const V c1 = _mm256_add_epi16(cross, _mm256_shuffle_epi8(cross, swap));
    const V sum = _mm256_add_epi16(Load(acc.c + 16 * m), _mm256_blend_epi16(c0, c1, 0xAA));
    Store(acc.c + 16 * m, BarrettV(sum));
  }
}

// For each mask of accepted candidates among 8, the byte shuffle that moves
// them, in order, to the front.
struct CompactTable {
  uint8_t idx[256][16];
};
constexpr CompactTable kCompact = [] {
  CompactTable t{};
  for (int mask = 0; mask < 256; ++mask) {
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      if ((mask >> i) & 1) {
        t.idx[mask][2 * n] = static_cast<uint8_t>(2 * i);
        t.idx[mask][2 * n + 1] = static_cast<uint8_t>(2 * i + 1);
        ++n;
      }
    }
    for (; n < 8; ++n) t.idx[mask][2 * n] = t.idx[mask][2 * n + 1] = 0x80;  // zero
  }
  return t;
}();

// 16 candidates from 24 bytes a step, while 32 bytes can be read and 16 slots
// remain; the stream is public, so indexing the table by it leaks nothing.
// Sets `used` to the bytes consumed, a multiple of 3.
__attribute__((target("avx2,popcnt"))) int SampleNttAvx2(const uint8_t* stream, size_t len, Poly& f,
                                                         int filled, size_t& used) {
  // Words (b0 b1) and (b1 b2) of each 3-byte pair; the upper lane's bytes
  // start 4 into it after the 64-bit permute below.
  const V spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                    4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  int j = filled;
  size_t pos = 0;
  for (; pos + 32 <= len && j <= kN - 16; pos += 24) {
    V v = _mm256_loadu_si256(reinterpret_cast<const V*>(stream + pos));
    v = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(v, 0x94), spread);
    const V d =
        _mm256_blend_epi16(_mm256_and_si256(v, Splat(0x0FFF)), _mm256_srli_epi16(v, 4), 0xAA);
    const V good = _mm256_cmpgt_epi16(Splat(kQ), d);
    const uint32_t bits =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(good, good)));
    const uint32_t lo = bits & 0xFF, hi = (bits >> 16) & 0xFF;
    const __m128i d_lo = _mm256_castsi256_si128(d), d_hi = _mm256_extracti128_si256(d, 1);
    const auto table = [](uint32_t m) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompact.idx[m]));
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(f.c + j), _mm_shuffle_epi8(d_lo, table(lo)));
    j += __builtin_popcount(lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(f.c + j), _mm_shuffle_epi8(d_hi, table(hi)));
    j += __builtin_popcount(hi);
  }
  used = pos;
  return j;
}

bool HaveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}
#endif

}  // namespace

void Ntt(Poly& f) {
#if defined(__x86_64__)
  if (HaveAvx2()) return NttAvx2(f);
#endif
  NttScalar(f);
}

void InvNtt(Poly& f) {
#if defined(__x86_64__)
  if (HaveAvx2()) return InvNttAvx2(f);
#endif
  InvNttScalar(f);
}

void MulAccNtt(Poly& acc, const Poly& a, const Poly& b) {
#if defined(__x86_64__)
  if (HaveAvx2()) return MulAccNttAvx2(acc, a, b);
#endif
  MulAccNttScalar(acc, a, b);
}

std::vector<PolyForms> Forms() {
  std::vector<PolyForms> forms = {
      {"scalar", NttScalar, InvNttScalar, MulAccNttScalar, SampleNttScalar}};
#if defined(__x86_64__)
  if (HaveAvx2()) forms.push_back({"avx2", NttAvx2, InvNttAvx2, MulAccNttAvx2, SampleNtt});
#endif
  return forms;
}

void ToMontgomery(Poly& f) {
  for (int16_t& x : f.c) x = BarrettReduce(MontMul(x, kRSquared));
}

// Canonical inputs: the sum or difference is less than q away from [0, q).
void Add(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a.c[i] = Canonical(a.c[i] + b.c[i] - kQ);
}

void Sub(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a.c[i] = Canonical(a.c[i] - b.c[i]);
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

namespace {

int SampleNttScalar(const uint8_t* stream, size_t len, Poly& f, int filled) {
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

}  // namespace

int SampleNtt(const uint8_t* stream, size_t len, Poly& f, int filled) {
#if defined(__x86_64__)
  if (HaveAvx2()) {
    size_t used = 0;
    filled = SampleNttAvx2(stream, len, f, filled, used);
    return SampleNttScalar(stream + used, len - used, f, filled);
  }
#endif
  return SampleNttScalar(stream, len, f, filled);
}

}  // namespace tivane::platform::crypto::mlkem768::internal
