#include "platform/crypto/curve25519_field.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/curve25519_field64.h"

namespace tivane::platform::crypto::curve25519 {
namespace {

using Bytes = std::array<uint8_t, 32>;

// OpenSSL's big numbers mod p, the answer both field codes must give.
class Reference {
 public:
  Reference() {
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
  }

  Bytes Canonical(const Bytes& x) { return Out(In(x)); }
  Bytes Mul(const Bytes& x, const Bytes& y) { return Op(BN_mod_mul, x, y); }
  Bytes Add(const Bytes& x, const Bytes& y) { return Op(BN_mod_add, x, y); }
  Bytes Sub(const Bytes& x, const Bytes& y) { return Op(BN_mod_sub, x, y); }
  // Zero has no inverse; z^(p-2) gives zero for it, as the ladder wants.
  Bytes Invert(const Bytes& x) { return Pow(x, PMinus(2)); }
  Bytes Pow22523(const Bytes& x) {
    BIGNUM* e = New();
    BN_rshift(e, PMinus(5), 3);
    return Pow(x, e);
  }

 private:
  using Fn = int (*)(BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*);
  Bytes Op(Fn fn, const Bytes& x, const Bytes& y) {
    BIGNUM* r = New();
    fn(r, In(x), In(y), p_.get(), ctx_.get());
    return Out(r);
  }
  Bytes Pow(const Bytes& x, const BIGNUM* e) {
    BIGNUM* r = New();
    BN_mod_exp(r, In(x), e, p_.get(), ctx_.get());
    return Out(r);
  }
  BIGNUM* Hold(BIGNUM* b) {
    held_.emplace_back(b, BN_free);
    return b;
  }
  BIGNUM* New() { return Hold(BN_new()); }
  BIGNUM* In(const Bytes& x) { return Hold(BN_lebin2bn(x.data(), 32, nullptr)); }
  BIGNUM* PMinus(BN_ULONG k) {
    BIGNUM* b = Hold(BN_dup(p_.get()));
    BN_sub_word(b, k);
    return b;
  }
  Bytes Out(BIGNUM* r) {
    BIGNUM* m = New();
    BN_nnmod(m, r, p_.get(), ctx_.get());
    Bytes out{};
    EXPECT_EQ(BN_bn2lebinpad(m, out.data(), 32), 32);
    return out;
  }

  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx_{BN_CTX_new(), BN_CTX_free};
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> p_{BN_new(), BN_free};
  std::vector<std::unique_ptr<BIGNUM, void (*)(BIGNUM*)>> held_;
};

// Little-endian 2^256 - 1 - k, 2^255 + k and the like.
Bytes AllOnesMinus(uint8_t k) {
  Bytes b;
  b.fill(0xff);
  b[0] = static_cast<uint8_t>(0xff - k);
  return b;
}
Bytes Small(uint8_t k) {
  Bytes b{};
  b[0] = k;
  return b;
}
Bytes WithTopBit(Bytes b) {
  b[31] |= 0x80;
  return b;
}
Bytes WithoutTopBit(Bytes b) {
  b[31] &= 0x7f;
  return b;
}

const Bytes kP = WithoutTopBit(AllOnesMinus(18));  // 2^255 - 19

// Edge values of both representations: 0, 1, p - 1, p, p + 1, 2^255 - 1 (every
// 51-bit limb full), and for the 64-bit field, whose elements are any value
// below 2^256, 2^255 (19), 2p - 1, 2p and 2^256 - 1 (every limb full).
std::vector<std::pair<std::string, Bytes>> EdgeValues() {
  Bytes p_plus_1 = kP;
  p_plus_1[0] = static_cast<uint8_t>(p_plus_1[0] + 1);
  Bytes p_minus_1 = kP;
  p_minus_1[0] = static_cast<uint8_t>(p_minus_1[0] - 1);
  Bytes limb_edges{};  // each 64-bit limb 2^64 - 1 or 0 in turn
  for (int i = 0; i < 8; ++i) limb_edges[i] = 0xff;
  for (int i = 16; i < 24; ++i) limb_edges[i] = 0xff;
  return {{"0", Small(0)},
          {"1", Small(1)},
          {"2", Small(2)},
          {"p-1", p_minus_1},
          {"p", kP},
          {"p+1", p_plus_1},
          {"2^255-1", WithoutTopBit(AllOnesMinus(0))},
          {"2^255", WithTopBit(Small(0))},
          {"2^255+18", WithTopBit(Small(18))},
          {"2p-1", AllOnesMinus(38)},
          {"2p", AllOnesMinus(37)},
          {"2^256-1", AllOnesMinus(0)},
          {"limbs full and empty", limb_edges},
          {"limbs full and empty, top", WithTopBit(limb_edges)}};
}

std::vector<std::pair<std::string, Bytes>> TestValues() {
  auto values = EdgeValues();
  for (int i = 0; i < 24; ++i) {
    Bytes b;
    EXPECT_EQ(RAND_bytes(b.data(), b.size()), 1);
    values.emplace_back("random " + std::to_string(i), b);
  }
  return values;
}

fe64::Fe Load64Bits(const Bytes& b) {
  return {{Load64(b.data()), Load64(b.data() + 8), Load64(b.data() + 16), Load64(b.data() + 24)}};
}

Bytes Out(const Fe& f) {
  Bytes b;
  ToBytes(b.data(), f);
  return b;
}
Bytes Out(const fe64::Fe& f) {
  Bytes b;
  fe64::ToBytes(b.data(), f);
  return b;
}

// Each operation of each field on every pair of values, against the big
// numbers: the 51-bit field on values below 2^255 (what FromBytes makes of
// any input) and on sums of those, the 64-bit one on any 256-bit value.
TEST(Curve25519FieldTest, OperationsMatchBigNumbers) {
  const bool adx = FieldCodeSupported(FieldCode::kAdx);
  Reference ref;
  const auto values = TestValues();
  for (const auto& [xn, x] : values) {
    for (const auto& [yn, y] : values) {
      SCOPED_TRACE(xn + ", " + yn);
      const Bytes x255 = WithoutTopBit(x), y255 = WithoutTopBit(y);
      const Fe fx = FromBytes(x.data()), fy = FromBytes(y.data());
      EXPECT_EQ(Out(fx), ref.Canonical(x255));
      EXPECT_EQ(Out(Mul(fx, fy)), ref.Mul(x255, y255));
      EXPECT_EQ(Out(Add(fx, fy)), ref.Add(x255, y255));
      EXPECT_EQ(Out(Sub(fx, fy)), ref.Sub(x255, y255));
      // Sums as the ladder and the group formulas feed them to products.
      const Fe sx = Add(fx, fy), sy = Add(fy, Add(fx, fy));
      const Bytes rsx = ref.Add(x255, y255), rsy = ref.Add(y255, rsx);
      EXPECT_EQ(Out(Mul(sx, sy)), ref.Mul(rsx, rsy));
      EXPECT_EQ(Out(Sq(sy)), ref.Mul(rsy, rsy));
      EXPECT_EQ(Out(Sub(Mul(sx, sy), sx)), ref.Sub(ref.Mul(rsx, rsy), rsx));
      if (!adx) continue;
      const fe64::Fe gx = Load64Bits(x), gy = Load64Bits(y);
      EXPECT_EQ(Out(gx), ref.Canonical(x));
      EXPECT_EQ(Out(fe64::Mul(gx, gy)), ref.Mul(x, y));
      EXPECT_EQ(Out(fe64::Sq(gx)), ref.Mul(x, x));
      EXPECT_EQ(Out(fe64::Add(gx, gy)), ref.Add(x, y));
      EXPECT_EQ(Out(fe64::Sub(gx, gy)), ref.Sub(x, y));
      // In place, as the ladder writes them.
      fe64::Fe h = gx;
      fe64::Mul(h, h, gy);
      EXPECT_EQ(Out(h), ref.Mul(x, y));
      h = gy;
      fe64::Sub(h, gx, h);
      EXPECT_EQ(Out(h), ref.Sub(x, y));
      h = gx;
      fe64::Sq(h, h);
      EXPECT_EQ(Out(h), ref.Mul(x, x));
    }
  }
}

// The one-operand ones: the ladder's constant, the inversion and the square
// root's power, negation, zero and sign tests, and moves by a mask.
TEST(Curve25519FieldTest, UnaryOperationsMatchBigNumbers) {
  const bool adx = FieldCodeSupported(FieldCode::kAdx);
  Reference ref;
  const Bytes a24 = {0x41, 0xdb, 0x01};  // 121665
  for (const auto& [name, x] : TestValues()) {
    SCOPED_TRACE(name);
    const Bytes x255 = WithoutTopBit(x);
    const Fe fx = FromBytes(x.data());
    EXPECT_EQ(Out(Mul121665(fx)), ref.Mul(x255, a24));
    EXPECT_EQ(Out(Invert(fx)), ref.Invert(x255));
    EXPECT_EQ(Out(Pow22523(fx)), ref.Pow22523(x255));
    EXPECT_EQ(Out(Neg(fx)), ref.Sub(Small(0), x255));
    EXPECT_EQ(IsZero(fx), ref.Canonical(x255) == Small(0));
    EXPECT_EQ(IsNegative(fx), ref.Canonical(x255)[0] & 1u);
    if (!adx) continue;
    const fe64::Fe gx = Load64Bits(x);
    fe64::Fe h;
    fe64::Mul121665(h, gx);
    EXPECT_EQ(Out(h), ref.Mul(x, a24));
    EXPECT_EQ(Out(Invert(gx)), ref.Invert(x));
    EXPECT_EQ(Out(Pow22523(gx)), ref.Pow22523(x));
    EXPECT_EQ(Out(fe64::Neg(gx)), ref.Sub(Small(0), x));
    EXPECT_EQ(IsZero(gx), ref.Canonical(x) == Small(0));
    EXPECT_EQ(IsNegative(gx), ref.Canonical(x)[0] & 1u);
    // Constants written as 51-bit limbs convert to the same value.
    EXPECT_EQ(Out(fe64::From51(fx)), ref.Canonical(x255));
    fe64::Fe a = gx, b = fe64::kOne;
    fe64::CSwap(a, b, 0);
    EXPECT_EQ(Out(a), ref.Canonical(x));
    fe64::CSwap(a, b, 1);
    EXPECT_EQ(Out(b), ref.Canonical(x));
    EXPECT_EQ(Out(a), Small(1));
    CMov(a, gx, 0);
    EXPECT_EQ(Out(a), Small(1));
    CMov(a, gx, 1);
    EXPECT_EQ(Out(a), ref.Canonical(x));
  }
}

// Both fields along the same long walk of ladder steps from random points,
// compared at every step: unreduced limbs of each kind meet every operation.
TEST(Curve25519FieldTest, LadderStepsAgreeBetweenFields) {
  if (!FieldCodeSupported(FieldCode::kAdx)) GTEST_SKIP() << "no BMI2 and ADX on this CPU";
  for (int run = 0; run < 8; ++run) {
    Bytes u;
    ASSERT_EQ(RAND_bytes(u.data(), u.size()), 1);
    const Fe x1 = FromBytes(u.data());
    const fe64::Fe y1 = fe64::FromBytes(u.data());
    Fe x2 = kOne, z2 = x1, x3 = Add(x1, kOne), z3 = Sub(x1, kOne);
    fe64::Fe y2 = fe64::kOne, w2 = y1, y3 = fe64::Add(y1, fe64::kOne),
             w3 = fe64::Sub(y1, fe64::kOne);
    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE("run " + std::to_string(run) + " step " + std::to_string(step));
      const u64 bit = static_cast<u64>(u[step % 32] >> (step % 8)) & 1;
      CSwap(x2, x3, bit);
      CSwap(z2, z3, bit);
      fe64::CSwap(y2, y3, bit);
      fe64::CSwap(w2, w3, bit);
      const Fe a = Add(x2, z2), aa = Sq(a), b = Sub(x2, z2), bb = Sq(b), e = Sub(aa, bb);
      const Fe da = Mul(Sub(x3, z3), a), cb = Mul(Add(x3, z3), b);
      x3 = Sq(Add(da, cb));
      z3 = Mul(x1, Sq(Sub(da, cb)));
      x2 = Mul(aa, bb);
      z2 = Mul(e, Add(aa, Mul121665(e)));
      const fe64::Fe c = fe64::Add(y2, w2), cc = fe64::Sq(c), d = fe64::Sub(y2, w2),
                     dd = fe64::Sq(d), f = fe64::Sub(cc, dd);
      const fe64::Fe dc = fe64::Mul(fe64::Sub(y3, w3), c), ed = fe64::Mul(fe64::Add(y3, w3), d);
      y3 = fe64::Sq(fe64::Add(dc, ed));
      w3 = fe64::Mul(y1, fe64::Sq(fe64::Sub(dc, ed)));
      y2 = fe64::Mul(cc, dd);
      fe64::Fe f121665;
      fe64::Mul121665(f121665, f);
      w2 = fe64::Mul(f, fe64::Add(cc, f121665));
      ASSERT_EQ(Out(x2), Out(y2));
      ASSERT_EQ(Out(z2), Out(w2));
      ASSERT_EQ(Out(x3), Out(y3));
      ASSERT_EQ(Out(z3), Out(w3));
    }
  }
}

}  // namespace
}  // namespace tivane::platform::crypto::curve25519
