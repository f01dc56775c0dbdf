#pragma once

// The Edwards25519 group (-x^2 + y^2 = 1 + d x^2 y^2 over the field of
// curve25519_field.h) in extended coordinates, for X25519 public keys and
// Ed25519. Internal to platform/crypto.

#include <cstdint>
#include <memory>

#include "platform/crypto/curve25519_field.h"

namespace tivane::platform::crypto::edwards25519 {

using curve25519::Fe;

// x = X/Z, y = Y/Z, x*y = T/Z; of either field code's elements inside.
template <class F>
struct PointOf {
  F x, y, z, t;
};
using Point = PointOf<Fe>;

// k*B for the standard base point B and a little-endian k below 2^255, in
// constant time: every table entry of a row is read for each digit.
Point BaseMul(const std::uint8_t k[32]);

// The multiples of one point that BaseMul keeps for B (30 KB), for a point
// that many multiplications share.
struct FixedTable;
std::shared_ptr<const FixedTable> MakeFixedTable(const Point& p);
// k*P for the table's P, as BaseMul: k below 2^255, constant time in k. P
// may have a small-order part; the sum formulas hold for every point.
Point FixedMul(const FixedTable& table, const std::uint8_t k[32]);

// a*A + b*B for a and b below 2^255, in variable time: for public inputs only.
Point DoubleMulVartime(const std::uint8_t a[32], const Point& A, const std::uint8_t b[32]);

Point Negate(const Point& p);

// y with the sign of x in the top bit.
void Encode(const Point& p, std::uint8_t out[32]);

// The point of an encoding whose x exists. y is taken mod p, as OpenSSL takes
// it, so encodings of y at or above p decode too. Variable time.
bool DecodeVartime(const std::uint8_t in[32], Point* out);

// A point whose Montgomery u is `u` (its top bit ignored and taken mod p, as
// X25519 takes it), or false when u is on the twist or is -1. Variable time.
bool FromMontgomeryUVartime(const std::uint8_t u[32], Point* out);

// The Montgomery u = (1 + y) / (1 - y) that X25519 uses; all zero for the
// identity, as X25519's result for a low-order point.
void MontgomeryU(const Point& p, std::uint8_t out[32]);

}  // namespace tivane::platform::crypto::edwards25519
