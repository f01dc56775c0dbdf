#pragma once

// Arithmetic mod p = 2^255 - 19 on five 51-bit limbs, shared by X25519 and
// Ed25519. Everything here is constant time.

#include <cstddef>
#include <cstdint>

namespace tivane::platform::crypto::curve25519 {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// Limbs may run a few bits over 51 between operations: sums of two reduced
// elements are fine inputs to Mul and Sq, as are sums of those.
struct Fe {
  u64 v[5];
};

inline constexpr u64 kMask = (u64{1} << 51) - 1;
inline constexpr Fe kZero{{0, 0, 0, 0, 0}};
inline constexpr Fe kOne{{1, 0, 0, 0, 0}};

inline u64 Load64(const std::uint8_t* p) {
  u64 r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
  return r;
}

inline void Store64(std::uint8_t* p, u64 x) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// The low 255 bits, not reduced: values from p to 2^255 - 1 come out right
// of ToBytes.
inline Fe FromBytes(const std::uint8_t* s) {
  return {{Load64(s) & kMask, (Load64(s + 6) >> 3) & kMask, (Load64(s + 12) >> 6) & kMask,
           (Load64(s + 19) >> 1) & kMask, (Load64(s + 24) >> 12) & kMask}};
}

inline void Carry(Fe& h) {
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask;
  }
  h.v[0] += 19 * (h.v[4] >> 51);
  h.v[4] &= kMask;
}

// The canonical encoding, below p.
inline void ToBytes(std::uint8_t* out, Fe h) {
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

inline Fe Add(const Fe& f, const Fe& g) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
  return h;
}

// f - g + 4p, so that no limb goes below zero for inputs under 2^54.
inline Fe Sub(const Fe& f, const Fe& g) {
  Fe h;
  h.v[0] = f.v[0] + 0x1FFFFFFFFFFFB4 - g.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + 0x1FFFFFFFFFFFFC - g.v[i];
  Carry(h);
  return h;
}

inline Fe Neg(const Fe& f) { return Sub(kZero, f); }

inline Fe Reduce(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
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

inline Fe Mul(const Fe& f, const Fe& g) {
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

inline Fe Sq(const Fe& f) {
  const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const u64 f0_2 = 2 * f0, f1_2 = 2 * f1, f3_19 = 19 * f3, f4_19 = 19 * f4;
  u128 r0 = (u128)f0 * f0 + (u128)f1_2 * f4_19 + (u128)(2 * f2) * f3_19;
  u128 r1 = (u128)f0_2 * f1 + (u128)(2 * f2) * f4_19 + (u128)f3 * f3_19;
  u128 r2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)(2 * f3) * f4_19;
  u128 r3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4 * f4_19;
  u128 r4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
  return Reduce(r0, r1, r2, r3, r4);
}

inline Fe SqTimes(Fe f, int n) {
  for (int i = 0; i < n; ++i) f = Sq(f);
  return f;
}

inline Fe Mul121665(const Fe& f) {
  u128 r[5];
  for (int i = 0; i < 5; ++i) r[i] = (u128)f.v[i] * 121665;
  return Reduce(r[0], r[1], r[2], r[3], r[4]);
}

// z^(2^250 - 1) and z^11, the common head of the inversion and square-root
// exponents; for either field code's elements.
template <class F>
F Pow2250Minus1(const F& z, F* z11_out) {
  F z2 = Sq(z);
  F z9 = Mul(SqTimes(z2, 2), z);
  F z11 = Mul(z9, z2);
  F z_5_0 = Mul(Sq(z11), z9);
  F z_10_0 = Mul(SqTimes(z_5_0, 5), z_5_0);
  F z_20_0 = Mul(SqTimes(z_10_0, 10), z_10_0);
  F z_40_0 = Mul(SqTimes(z_20_0, 20), z_20_0);
  F z_50_0 = Mul(SqTimes(z_40_0, 10), z_10_0);
  F z_100_0 = Mul(SqTimes(z_50_0, 50), z_50_0);
  F z_200_0 = Mul(SqTimes(z_100_0, 100), z_100_0);
  if (z11_out != nullptr) *z11_out = z11;
  return Mul(SqTimes(z_200_0, 50), z_50_0);
}

// z^(p-2): 254 squarings and 11 multiplications.
template <class F>
F Invert(const F& z) {
  F z11;
  F z_250_0 = Pow2250Minus1(z, &z11);
  return Mul(SqTimes(z_250_0, 5), z11);
}

// z^((p-5)/8) = z^(2^252 - 3), for square roots.
template <class F>
F Pow22523(const F& z) {
  return Mul(SqTimes(Pow2250Minus1(z, static_cast<F*>(nullptr)), 2), z);
}

// Forms with the result in the first argument, which may be an operand: the
// ladder is written in these, which the 64-bit field needs for its speed.
// Always inlined, as the value forms are where they are called: made calls,
// these would keep the operands in memory.
[[gnu::always_inline]] inline void Add(Fe& h, const Fe& f, const Fe& g) { h = Add(f, g); }
[[gnu::always_inline]] inline void Sub(Fe& h, const Fe& f, const Fe& g) { h = Sub(f, g); }
[[gnu::always_inline]] inline void Mul(Fe& h, const Fe& f, const Fe& g) { h = Mul(f, g); }
[[gnu::always_inline]] inline void Sq(Fe& h, const Fe& f) { h = Sq(f); }
[[gnu::always_inline]] inline void Mul121665(Fe& h, const Fe& f) { h = Mul121665(f); }

// Swaps a and b when swap is 1, keeps them when it is 0.
inline void CSwap(Fe& a, Fe& b, u64 swap) {
  const u64 mask = 0 - swap;
  for (int i = 0; i < 5; ++i) {
    const u64 x = mask & (a.v[i] ^ b.v[i]);
    a.v[i] ^= x;
    b.v[i] ^= x;
  }
}

// f = g when move is 1; for either field code's elements, as are the next.
template <class F>
void CMov(F& f, const F& g, u64 move) {
  const u64 mask = 0 - move;
  for (std::size_t i = 0; i < sizeof f.v / sizeof f.v[0]; ++i) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

// The low bit of the canonical value, which Ed25519 calls the sign of x.
template <class F>
u64 IsNegative(const F& f) {
  std::uint8_t s[32];
  ToBytes(s, f);
  return s[0] & 1;
}

template <class F>
bool IsZero(const F& f) {
  std::uint8_t s[32];
  ToBytes(s, f);
  std::uint8_t acc = 0;
  for (std::uint8_t b : s) acc |= b;
  return acc == 0;
}

// Which field the curves compute on: these 51-bit limbs, or the 64-bit ones
// of curve25519_field64.h where the CPU has BMI2 and ADX.
enum class FieldCode { kPortable, kAdx };

bool FieldCodeSupported(FieldCode code);
// The fastest supported code, unless SetFieldCode chose another.
FieldCode ActiveFieldCode();
// For tests, which run each supported code; an unsupported one is ignored.
void SetFieldCode(FieldCode code);

}  // namespace tivane::platform::crypto::curve25519
