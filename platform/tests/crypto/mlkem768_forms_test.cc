#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tivane::platform::crypto::mlkem768::internal
