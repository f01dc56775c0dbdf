#include "platform/crypto/x25519.h"

#include <cstring>

#include "platform/crypto/curve25519_field.h"
#include "platform/crypto/curve25519_field64.h"
#include "platform/crypto/edwards25519.h"

namespace tivane::platform::crypto::x25519 {
namespace {

using curve25519::FieldCode;
using curve25519::u64;

void Clamp(std::span<const std::uint8_t, kKeySize> scalar, std::uint8_t k[kKeySize]) {
  std::memcpy(k, scalar.data(), kKeySize);
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

// The ladder on either field code's elements, k clamped, in the forms that
// write their result in place.
template <class F>
[[gnu::flatten]] Key Ladder(const std::uint8_t k[kKeySize], const F& x1) {
  F x2{}, z2{}, x3 = x1, z3{};
  x2.v[0] = 1;
  z3.v[0] = 1;
  u64 swap = 0;
  for (int t = 254; t >= 0; --t) {
    const u64 bit = (k[t >> 3] >> (t & 7)) & 1;
    swap ^= bit;
    CSwap(x2, x3, swap);
    CSwap(z2, z3, swap);
    swap = bit;
    F a, b, aa, bb, e, c, d, da, cb, sum, diff, diff2, e121665, aa_e;
    Add(a, x2, z2);
    Sq(aa, a);
    Sub(b, x2, z2);
    Sq(bb, b);
    Sub(e, aa, bb);
    Add(c, x3, z3);
    Sub(d, x3, z3);
    Mul(da, d, a);
    Mul(cb, c, b);
    Add(sum, da, cb);
    Sq(x3, sum);
    Sub(diff, da, cb);
    Sq(diff2, diff);
    Mul(z3, x1, diff2);
    Mul(x2, aa, bb);
    Mul121665(e121665, e);
    Add(aa_e, aa, e121665);
    Mul(z2, e, aa_e);
  }
  CSwap(x2, x3, swap);
  CSwap(z2, z3, swap);
  Key out;
  ToBytes(out.data(), Mul(x2, curve25519::Invert(z2)));
  return out;
}

}  // namespace

Key ScalarMult(std::span<const std::uint8_t, kKeySize> scalar,
               std::span<const std::uint8_t, kKeySize> point) {
  std::uint8_t k[kKeySize];
  Clamp(scalar, k);
  const Key out = curve25519::ActiveFieldCode() == FieldCode::kAdx
                      ? Ladder(k, curve25519::fe64::FromBytes(point.data()))
                      : Ladder(k, curve25519::FromBytes(point.data()));
  std::memset(k, 0, sizeof k);
  return out;
}

// The ladder's u of k * 9 is that of k * B on the birational Edwards curve,
// where a fixed-base table makes it several times cheaper.
Key PublicKey(std::span<const std::uint8_t, kKeySize> scalar) {
  std::uint8_t k[kKeySize];
  Clamp(scalar, k);
  Key out;
  edwards25519::MontgomeryU(edwards25519::BaseMul(k), out.data());
  std::memset(k, 0, sizeof k);
  return out;
}

FixedPoint::FixedPoint(std::span<const std::uint8_t, kKeySize> point) {
  std::copy(point.begin(), point.end(), point_.begin());
  // Either of the two points with this u serves: k*P and k*(-P) share theirs.
  edwards25519::Point p;
  if (edwards25519::FromMontgomeryUVartime(point_.data(), &p)) table_ = edwards25519::MakeFixedTable(p);
}

FixedPoint::~FixedPoint() = default;

Key FixedPoint::Mul(std::span<const std::uint8_t, kKeySize> scalar) const {
  if (!table_) return ScalarMult(scalar, point_);
  std::uint8_t k[kKeySize];
  Clamp(scalar, k);
  Key out;
  edwards25519::MontgomeryU(edwards25519::FixedMul(*table_, k), out.data());
  std::memset(k, 0, sizeof k);
  return out;
}

}  // namespace tivane::platform::crypto::x25519
