#include "platform/crypto/mlkem768_poly.h"

#include <gtest/gtest.h>

#include <random>

namespace tivane::platform::crypto::mlkem768::internal {
namespace {

int Mod(int64_t a) { return static_cast<int>(((a % kQ) + kQ) % kQ); }

Poly RandomPoly(std::mt19937& rng) {
  Poly p;
  for (int16_t& x : p.c) x = static_cast<int16_t>(rng() % kQ);
  return p;
}

TEST(MlKem768PolyTest, ReductionsAgreeWithPlainModulo) {
  for (int a = -32768; a <= 32767; ++a) {
    ASSERT_EQ(Reduce(static_cast<int16_t>(a)), Mod(a)) << a;
  }
  // Montgomery: r * 2^16 == a (mod q) with |r| < q, over the documented input range.
  std::mt19937 rng(1);
  const int32_t bound = int32_t{kQ} << 15;
  for (int i = 0; i < 200000; ++i) {
    int32_t a = static_cast<int32_t>(rng() % (2u * bound - 1)) - (bound - 1);
    int16_t r = MontgomeryReduce(a);
    ASSERT_LT(std::abs(r), kQ) << a;
    ASSERT_EQ(Mod(int64_t{r} * 65536), Mod(a)) << a;
  }
}

// The constant-time Compress against exact rational rounding, for every input.
TEST(MlKem768PolyTest, CompressRoundsExactlyAndDecompressIsClose) {
  for (int d : {1, 4, 10, 11}) {
    for (int x = 0; x < kQ; ++x) {
      int64_t num = (int64_t{x} << d) * 2 + kQ;  // round(x * 2^d / q) = floor((2 x 2^d + q) / 2q)
      auto want = static_cast<uint16_t>((num / (2 * kQ)) % (1 << d));
      ASSERT_EQ(Compress(static_cast<int16_t>(x), d), want) << "d=" << d << " x=" << x;
    }
    for (int y = 0; y < (1 << d); ++y) {
      int16_t x = Decompress(static_cast<uint16_t>(y), d);
      ASSERT_GE(x, 0);
      ASSERT_LT(x, kQ);
      ASSERT_EQ(Compress(x, d), y) << "d=" << d << " y=" << y;
    }
  }
}

// NTT, pointwise product and inverse NTT against schoolbook multiplication
// modulo X^256 + 1.
TEST(MlKem768PolyTest, NttProductMatchesSchoolbook) {
  std::mt19937 rng(2);
  for (int round = 0; round < 20; ++round) {
    Poly a = RandomPoly(rng), b = RandomPoly(rng);
    int64_t want[kN] = {};
    for (int i = 0; i < kN; ++i) {
      for (int j = 0; j < kN; ++j) {
        int64_t p = int64_t{a.c[i]} * b.c[j];
        if (i + j < kN) {
          want[i + j] += p;
        } else {
          want[i + j - kN] -= p;
        }
      }
    }
    Poly na = a, nb = b, prod{};
    Ntt(na);
    Ntt(nb);
    MulAccNtt(prod, na, nb);
    InvNtt(prod);
    for (int i = 0; i < kN; ++i) ASSERT_EQ(prod.c[i], Mod(want[i])) << "coefficient " << i;

    // ToMontgomery takes the place of InvNtt's correction: NTT(a) * 1 == NTT(a).
    Poly one{}, back{};
    one.c[0] = 1;
    Ntt(one);
    MulAccNtt(back, na, one);
    ToMontgomery(back);
    for (int i = 0; i < kN; ++i) ASSERT_EQ(back.c[i], na.c[i]);
  }
}

TEST(MlKem768PolyTest, PackUnpackRoundTripsEveryWidth) {
  std::mt19937 rng(3);
  for (int d = 1; d <= 12; ++d) {
    uint16_t in[kN], out[kN];
    for (uint16_t& v : in) v = static_cast<uint16_t>(rng() & ((1u << d) - 1));
    uint8_t bytes[32 * 12];
    PackBits(in, d, bytes);
    UnpackBits(bytes, d, out);
    for (int i = 0; i < kN; ++i) ASSERT_EQ(out[i], in[i]) << "d=" << d << " i=" << i;
  }
  // Bit order is little-endian: value 1 in slot 0 is the lowest bit of byte 0.
  uint16_t one_hot[kN] = {1};
  uint8_t bytes[32 * 12] = {};
  PackBits(one_hot, 12, bytes);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 0);
}

TEST(MlKem768PolyTest, CbdSumsBitPairsOfEachNibble) {
  uint8_t in[128];
  for (int i = 0; i < 128; ++i) in[i] = static_cast<uint8_t>(i * 37 + 11);
  Poly f;
  SampleCbd2(in, f);
  for (int i = 0; i < kN; ++i) {
    uint8_t nibble = static_cast<uint8_t>(in[i / 2] >> (4 * (i % 2)));
    int want = (nibble & 1) + ((nibble >> 1) & 1) - ((nibble >> 2) & 1) - ((nibble >> 3) & 1);
    ASSERT_EQ(f.c[i], Mod(want)) << i;
  }
}

}  // namespace
}  // namespace tivane::platform::crypto::mlkem768::internal
