#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "platform/crypto/mlkem768_poly.h"

namespace tivane::platform::crypto::mlkem768::internal {
namespace {

// Inputs that push each step to the edges of its range as well as random ones:
// all zero, all q - 1 (the largest sums in the transforms), alternating
// extremes, and single spikes.
std::vector<Poly> Inputs() {
  std::vector<Poly> polys;
  auto fill = [&](auto value) {
    Poly p;
    for (int i = 0; i < kN; ++i) p.c[i] = static_cast<int16_t>(value(i));
    polys.push_back(p);
  };
  fill([](int) { return 0; });
  fill([](int) { return kQ - 1; });
  fill([](int i) { return i % 2 == 0 ? kQ - 1 : 0; });
  fill([](int i) { return i % 3 == 0 ? 0 : kQ - 1; });
  fill([](int i) { return i == 0 ? kQ - 1 : 0; });
  fill([](int i) { return i == kN - 1 ? 1 : 0; });
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) fill([&](int) { return rng() % kQ; });
  return polys;
}

// The vector forms against the plain one, which the other tests check against
// schoolbook products.
TEST(MlKem768FormsTest, EveryFormMatchesThePlainOne) {
  const std::vector<PolyForms> forms = Forms();
  const PolyForms& plain = forms[0];
  const std::vector<Poly> inputs = Inputs();
  for (const PolyForms& form : forms) {
    SCOPED_TRACE(form.name);
    for (size_t i = 0; i < inputs.size(); ++i) {
      const Poly& a = inputs[i];
      const Poly& b = inputs[(i * 7 + 3) % inputs.size()];
      const Poly& acc = inputs[(i * 5 + 1) % inputs.size()];
      Poly want = a, got = a;
      plain.ntt(want);
      form.ntt(got);
      ASSERT_EQ(0, std::memcmp(&want, &got, sizeof want)) << "ntt of input " << i;
      want = got = a;
      plain.inv_ntt(want);
      form.inv_ntt(got);
      ASSERT_EQ(0, std::memcmp(&want, &got, sizeof want)) << "inverse of input " << i;
      want = got = acc;
      plain.mul_acc(want, a, b);
      form.mul_acc(got, a, b);
      ASSERT_EQ(0, std::memcmp(&want, &got, sizeof want)) << "product of input " << i;
    }
  }
}

// Streams fed in pieces (multiples of 3 bytes) of many sizes, with
// candidates on both sides of q and runs of rejections.
TEST(MlKem768FormsTest, EverySamplerMatchesThePlainOne) {
  const std::vector<PolyForms> forms = Forms();
  std::mt19937 rng(12);
  auto pair = [](std::vector<uint8_t>& s, int d1, int d2) {
    s.push_back(static_cast<uint8_t>(d1));
    s.push_back(static_cast<uint8_t>(d1 >> 8 | (d2 & 0x0F) << 4));
    s.push_back(static_cast<uint8_t>(d2 >> 4));
  };
  for (int round = 0; round < 60; ++round) {
    std::vector<uint8_t> stream;
    while (stream.size() < 3 * 168) {
      switch (rng() % 4) {
        case 0:
          pair(stream, kQ - 1, kQ);
          break;
        case 1:
          pair(stream, 4095, kQ + static_cast<int>(rng() % (4096 - kQ)));
          break;
        default:
          pair(stream, static_cast<int>(rng() % 4096), static_cast<int>(rng() % 4096));
      }
    }
    const size_t piece = 3 * (1 + rng() % 60);
    Poly want{}, got{};
    int n_want = 0, n_got = 0;
    for (size_t pos = 0; pos < stream.size(); pos += piece) {
      const size_t len = std::min(piece, stream.size() - pos);
      n_want = forms[0].sample_ntt(stream.data() + pos, len, want, n_want);
      for (const PolyForms& form : forms) {
        Poly p = got;
        ASSERT_EQ(form.sample_ntt(stream.data() + pos, len, p, n_got), n_want) << form.name;
        ASSERT_EQ(0, std::memcmp(p.c, want.c, n_want * sizeof(int16_t))) << form.name;
      }
      got = want;
      n_got = n_want;
    }
  }
}

}  // namespace
}  // namespace tivane::platform::crypto::mlkem768::internal
