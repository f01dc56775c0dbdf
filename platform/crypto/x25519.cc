#include "platform/crypto/x25519.h"

#include <cstring>

#include "platform/crypto/curve25519_field.h"
#include "platform/crypto/edwards25519.h"

namespace tivane::platform::crypto::x25519 {
namespace {

using curve25519::Add;
using curve25519::CSwap;
using curve25519::Fe;
using curve25519::FromBytes;
using curve25519::Invert;
using curve25519::Mul;
using curve25519::Mul121665;
using curve25519::Sq;
using curve25519::Sub;
using curve25519::ToBytes;
using curve25519::u64;

void Clamp(std::span<const std::uint8_t, kKeySize> scalar, std::uint8_t k[kKeySize]) {
  std::memcpy(k, scalar.data(), kKeySize);
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

}  // namespace

Key ScalarMult(std::span<const std::uint8_t, kKeySize> scalar,
               std::span<const std::uint8_t, kKeySize> point) {
  std::uint8_t k[kKeySize];
  Clamp(scalar, k);
  const Fe x1 = FromBytes(point.data());
  Fe x2{{1, 0, 0, 0, 0}}, z2{{0, 0, 0, 0, 0}}, x3 = x1, z3{{1, 0, 0, 0, 0}};
  u64 swap = 0;
  for (int t = 254; t >= 0; --t) {
    const u64 bit = (k[t >> 3] >> (t & 7)) & 1;
    swap ^= bit;
    CSwap(x2, x3, swap);
    CSwap(z2, z3, swap);
    swap = bit;
    const Fe a = Add(x2, z2), aa = Sq(a);
    const Fe b = Sub(x2, z2), bb = Sq(b);
    const Fe e = Sub(aa, bb);
    const Fe c = Add(x3, z3), d = Sub(x3, z3);
    const Fe da = Mul(d, a), cb = Mul(c, b);
    x3 = Sq(Add(da, cb));
    z3 = Mul(x1, Sq(Sub(da, cb)));
    x2 = Mul(aa, bb);
    z2 = Mul(e, Add(aa, Mul121665(e)));
  }
  CSwap(x2, x3, swap);
  CSwap(z2, z3, swap);
  Key out;
  ToBytes(out.data(), Mul(x2, Invert(z2)));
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
