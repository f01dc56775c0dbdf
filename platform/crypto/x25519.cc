#include "platform/crypto/x25519.h"

#include <cstring>

namespace tivane::platform::crypto::x25519 {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// A field element mod 2^255 - 19 as five 51-bit limbs; limbs may run a few
// bits over 51 between operations.
struct Fe {
  u64 v[5];
};

constexpr u64 kMask = (u64{1} << 51) - 1;

u64 Load64(const std::uint8_t* p) {
  u64 r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
  return r;
}

void Store64(std::uint8_t* p, u64 x) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(x >> (8 * i));
}

Fe FromBytes(const std::uint8_t* s) {
  return {{Load64(s) & kMask, (Load64(s + 6) >> 3) & kMask, (Load64(s + 12) >> 6) & kMask,
           (Load64(s + 19) >> 1) & kMask, (Load64(s + 24) >> 12) & kMask}};
}

void Carry(Fe& h) {
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask;
  }
  h.v[0] += 19 * (h.v[4] >> 51);
  h.v[4] &= kMask;
}

void ToBytes(std::uint8_t* out, Fe h) {
  Carry(h);
  Carry(h);
  // Now h < 2^255 + 19 * small; subtract p once if h >= p.
  u64 q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask;
  }
  h.v[4] &= kMask;
  Store64(out, h.v[0] | (h.v[1] << 51));
  Store64(out + 8, (h.v[1] >> 13) | (h.v[2] << 38));
  Store64(out + 16, (h.v[2] >> 26) | (h.v[3] << 25));
  Store64(out + 24, (h.v[3] >> 39) | (h.v[4] << 12));
}

Fe Add(const Fe& f, const Fe& g) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
  return h;
}

// f - g + 4p, so that no limb goes below zero for inputs under 2^54.
Fe Sub(const Fe& f, const Fe& g) {
  Fe h;
  h.v[0] = f.v[0] + 0x1FFFFFFFFFFFB4 - g.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + 0x1FFFFFFFFFFFFC - g.v[i];
  Carry(h);
  return h;
}

Fe Reduce(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  Fe h;
  r1 += static_cast<u64>(r0 >> 51);
  h.v[0] = static_cast<u64>(r0) & kMask;
  r2 += static_cast<u64>(r1 >> 51);
  h.v[1] = static_cast<u64>(r1) & kMask;
  r3 += static_cast<u64>(r2 >> 51);
  h.v[2] = static_cast<u64>(r2) & kMask;
  r4 += static_cast<u64>(r3 >> 51);
  h.v[3] = static_cast<u64>(r3) & kMask;
  h.v[4] = static_cast<u64>(r4) & kMask;
  h.v[0] += 19 * static_cast<u64>(r4 >> 51);
  h.v[1] += h.v[0] >> 51;
  h.v[0] &= kMask;
  return h;
}

Fe Mul(const Fe& f, const Fe& g) {
  const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const u64 g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  const u64 g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  u128 r0 =
      (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 + (u128)f4 * g1_19;
  u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 + (u128)f4 * g2_19;
  u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 + (u128)f4 * g3_19;
  u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
  u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
  return Reduce(r0, r1, r2, r3, r4);
}

Fe Sq(const Fe& f) {
  const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const u64 f0_2 = 2 * f0, f1_2 = 2 * f1, f3_19 = 19 * f3, f4_19 = 19 * f4;
  u128 r0 = (u128)f0 * f0 + (u128)f1_2 * f4_19 + (u128)(2 * f2) * f3_19;
  u128 r1 = (u128)f0_2 * f1 + (u128)(2 * f2) * f4_19 + (u128)f3 * f3_19;
  u128 r2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)(2 * f3) * f4_19;
  u128 r3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4 * f4_19;
  u128 r4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
  return Reduce(r0, r1, r2, r3, r4);
}

Fe SqTimes(Fe f, int n) {
  for (int i = 0; i < n; ++i) f = Sq(f);
  return f;
}

Fe Mul121665(const Fe& f) {
  u128 r[5];
  for (int i = 0; i < 5; ++i) r[i] = (u128)f.v[i] * 121665;
  return Reduce(r[0], r[1], r[2], r[3], r[4]);
}

// z^(p-2) by the usual chain of 254 squarings and 11 multiplications.
Fe Invert(const Fe& z) {
  Fe z2 = Sq(z);
  Fe z9 = Mul(SqTimes(z2, 2), z);
  Fe z11 = Mul(z9, z2);
  Fe z_5_0 = Mul(Sq(z11), z9);
  Fe z_10_0 = Mul(SqTimes(z_5_0, 5), z_5_0);
  Fe z_20_0 = Mul(SqTimes(z_10_0, 10), z_10_0);
  Fe z_40_0 = Mul(SqTimes(z_20_0, 20), z_20_0);
  Fe z_50_0 = Mul(SqTimes(z_40_0, 10), z_10_0);
  Fe z_100_0 = Mul(SqTimes(z_50_0, 50), z_50_0);
  Fe z_200_0 = Mul(SqTimes(z_100_0, 100), z_100_0);
  Fe z_250_0 = Mul(SqTimes(z_200_0, 50), z_50_0);
  return Mul(SqTimes(z_250_0, 5), z11);
}

void CSwap(Fe& a, Fe& b, u64 swap) {
  const u64 mask = 0 - swap;
  for (int i = 0; i < 5; ++i) {
    const u64 x = mask & (a.v[i] ^ b.v[i]);
    a.v[i] ^= x;
    b.v[i] ^= x;
  }
}

}  // namespace

Key ScalarMult(std::span<const std::uint8_t, kKeySize> scalar,
               std::span<const std::uint8_t, kKeySize> point) {
  std::uint8_t k[kKeySize];
  std::memcpy(k, scalar.data(), kKeySize);
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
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

Key PublicKey(std::span<const std::uint8_t, kKeySize> scalar) {
  static constexpr std::uint8_t kBase[kKeySize] = {9};
  return ScalarMult(scalar, kBase);
}

}  // namespace tivane::platform::crypto::x25519
