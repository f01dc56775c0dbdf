#include "platform/crypto/edwards25519.h"

#include <cstring>
#include <memory>
#include <type_traits>

#include "platform/crypto/curve25519_field64.h"

namespace tivane::platform::crypto::edwards25519 {
namespace {

using curve25519::Add;
using curve25519::CMov;
using curve25519::CSwap;
using curve25519::FromBytes;
using curve25519::Invert;
using curve25519::IsNegative;
using curve25519::IsZero;
using curve25519::kOne;
using curve25519::kZero;
using curve25519::Mul;
using curve25519::Neg;
using curve25519::Pow22523;
using curve25519::Sq;
using curve25519::Sub;
using curve25519::ToBytes;
using curve25519::u64;

constexpr Fe kD{
    {0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
constexpr Fe kD2{
    {0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};
constexpr Fe kSqrtM1{
    {0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};
// B: y = 4/5, x even.
constexpr Fe kBaseX{
    {0x62d608f25d51a, 0x412a4b4f6592a, 0x75b7171a4b31d, 0x1ff60527118fe, 0x216936d3cd6e5}};
constexpr Fe kBaseY{
    {0x6666666666658, 0x4cccccccccccc, 0x1999999999999, 0x3333333333333, 0x6666666666666}};

// A sum or double before its last multiplications: x = X/Z, y = Y/T.
template <class F>
struct Completed {
  F x, y, z, t;
};

// An affine point as y + x, y - x, 2d*x*y: the cheapest to add.
template <class F>
struct NielsOf {
  F ypx, ymx, xy2d;
};

// A projective point made ready for several additions.
template <class F>
struct Cached {
  F ypx, ymx, z, t2d;
};

using Niels = NielsOf<Fe>;
using Fe64 = curve25519::fe64::Fe;
using Point64 = PointOf<Fe64>;
using Niels64 = NielsOf<Fe64>;
using Completed64 = Completed<Fe64>;
using Cached64 = Cached<Fe64>;

// The constants of either field code.
template <class F>
struct Consts;
template <>
struct Consts<Fe> {
  static constexpr Fe kZero = curve25519::kZero, kOne = curve25519::kOne, kD = edwards25519::kD,
                      kD2 = edwards25519::kD2, kSqrtM1 = edwards25519::kSqrtM1;
};
template <>
struct Consts<Fe64> {
  static constexpr Fe64 kZero = curve25519::fe64::kZero, kOne = curve25519::fe64::kOne,
                        kD = curve25519::fe64::From51(edwards25519::kD),
                        kD2 = curve25519::fe64::From51(edwards25519::kD2),
                        kSqrtM1 = curve25519::fe64::From51(edwards25519::kSqrtM1);
};

template <class F>
constexpr PointOf<F> kIdentityOf{Consts<F>::kZero, Consts<F>::kOne, Consts<F>::kOne,
                                 Consts<F>::kZero};

template <class F>
PointOf<F> ToPoint(const Completed<F>& c) {
  return {Mul(c.x, c.t), Mul(c.y, c.z), Mul(c.z, c.t), Mul(c.x, c.y)};
}

// Without T, when only a doubling follows.
template <class F>
PointOf<F> ToProjective(const Completed<F>& c) {
  return {Mul(c.x, c.t), Mul(c.y, c.z), Mul(c.z, c.t), Consts<F>::kZero};
}

// a = -1 doubling with every intermediate negated, which saves the negations
// and leaves x and y as they are.
template <class F>
Completed<F> Double(const PointOf<F>& p) {
  const F a = Sq(p.x), b = Sq(p.y), zz = Sq(p.z);
  const F h = Add(a, b);
  const F g = Sub(a, b);
  return {Sub(h, Sq(Add(p.x, p.y))), h, g, Add(Add(zz, zz), g)};
}

// The unified a = -1 addition. With `minus` the second operand is negated:
// -(x, y) has y + x and y - x swapped and x*y negated.
template <class F>
Completed<F> AddParts(const PointOf<F>& p, const F& ypx, const F& ymx, const F& c, const F& d,
                      bool minus) {
  const F a = Mul(Sub(p.y, p.x), minus ? ypx : ymx);
  const F b = Mul(Add(p.y, p.x), minus ? ymx : ypx);
  const F e = Sub(b, a), h = Add(b, a);
  return minus ? Completed<F>{e, h, Sub(d, c), Add(d, c)}
               : Completed<F>{e, h, Add(d, c), Sub(d, c)};
}

template <class F>
Completed<F> AddNiels(const PointOf<F>& p, const NielsOf<F>& q, bool minus = false) {
  return AddParts(p, q.ypx, q.ymx, Mul(p.t, q.xy2d), Add(p.z, p.z), minus);
}

template <class F>
Completed<F> AddCached(const PointOf<F>& p, const Cached<F>& q, bool minus = false) {
  const F zz = Mul(p.z, q.z);
  return AddParts(p, q.ypx, q.ymx, Mul(p.t, q.t2d), Add(zz, zz), minus);
}

// The same in the form of the loops below, which write each result into the
// first argument, none of the operands. The 64-bit field's elements stay in
// memory, where a copy of a returned value is a wider load of the field's
// narrower stores and waits for them (see curve25519_field64.h): for those the
// formulas are written again, result in place, some 8% off a verification.
// The 51-bit ones keep their values in registers, which these forms would
// take from them.
template <class F>
void ToPointInto(PointOf<F>& r, const Completed<F>& c) {
  r = ToPoint(c);
}
template <class F>
void ToProjectiveInto(PointOf<F>& r, const Completed<F>& c) {
  r = ToProjective(c);
}
template <class F>
void DoubleInto(Completed<F>& r, const PointOf<F>& p) {
  r = Double(p);
}
template <class F>
void AddNielsInto(Completed<F>& r, const PointOf<F>& p, const NielsOf<F>& q, bool minus) {
  r = AddNiels(p, q, minus);
}
template <class F>
void AddCachedInto(Completed<F>& r, const PointOf<F>& p, const Cached<F>& q, bool minus) {
  r = AddCached(p, q, minus);
}

void ToPointInto(Point64& __restrict r, const Completed64& __restrict c) {
  Mul(r.x, c.x, c.t);
  Mul(r.y, c.y, c.z);
  Mul(r.z, c.z, c.t);
  Mul(r.t, c.x, c.y);
}

// Without T, when only a doubling follows.
void ToProjectiveInto(Point64& __restrict r, const Completed64& __restrict c) {
  Mul(r.x, c.x, c.t);
  Mul(r.y, c.y, c.z);
  Mul(r.z, c.z, c.t);
  r.t = Consts<Fe64>::kZero;
}

// a = -1 doubling with every intermediate negated, which saves the negations
// and leaves x and y as they are.
void DoubleInto(Completed64& __restrict r, const Point64& __restrict p) {
  Fe64 a, b, zz, s;
  Sq(a, p.x);
  Sq(b, p.y);
  Sq(zz, p.z);
  Add(r.y, a, b);  // h
  Sub(r.z, a, b);  // g
  Add(s, p.x, p.y);
  Sq(s, s);
  Sub(r.x, r.y, s);
  Add(zz, zz, zz);
  Add(r.t, zz, r.z);
}

// The unified a = -1 addition. With `minus` the second operand is negated:
// -(x, y) has y + x and y - x swapped and x*y negated.
void AddPartsInto(Completed64& __restrict r, const Point64& __restrict p, const Fe64& ypx,
                  const Fe64& ymx, const Fe64& c, const Fe64& d, bool minus) {
  Fe64 a, b, s;
  Sub(s, p.y, p.x);
  Mul(a, s, minus ? ypx : ymx);
  Add(s, p.y, p.x);
  Mul(b, s, minus ? ymx : ypx);
  Sub(r.x, b, a);
  Add(r.y, b, a);
  if (minus) {
    Sub(r.z, d, c);
    Add(r.t, d, c);
  } else {
    Add(r.z, d, c);
    Sub(r.t, d, c);
  }
}

void AddNielsInto(Completed64& __restrict r, const Point64& __restrict p, const Niels64& q,
                  bool minus) {
  Fe64 c, d;
  Mul(c, p.t, q.xy2d);
  Add(d, p.z, p.z);
  AddPartsInto(r, p, q.ypx, q.ymx, c, d, minus);
}

void AddCachedInto(Completed64& __restrict r, const Point64& __restrict p, const Cached64& q,
                   bool minus) {
  Fe64 c, d;
  Mul(d, p.z, q.z);
  Add(d, d, d);
  Mul(c, p.t, q.t2d);
  AddPartsInto(r, p, q.ypx, q.ymx, c, d, minus);
}

template <class F>
Cached<F> ToCached(const PointOf<F>& p) {
  return {Add(p.y, p.x), Sub(p.y, p.x), p.z, Mul(p.t, Consts<F>::kD2)};
}

Niels ToNiels(const Point& p) {
  const Fe zi = Invert(p.z);
  const Fe x = Mul(p.x, zi), y = Mul(p.y, zi);
  return {Add(y, x), Sub(y, x), Mul(Mul(x, y), kD2)};
}

// Between the field codes by the canonical bytes, at the ends of an operation
// that the 64-bit code computes.
Fe64 To64(const Fe& f) {
  std::uint8_t b[32];
  ToBytes(b, f);
  return curve25519::fe64::FromBytes(b);
}
Fe To51(const Fe64& f) {
  std::uint8_t b[32];
  ToBytes(b, f);
  return FromBytes(b);
}
Point64 To64(const Point& p) { return {To64(p.x), To64(p.y), To64(p.z), To64(p.t)}; }
Point To51(const Point64& p) { return {To51(p.x), To51(p.y), To51(p.z), To51(p.t)}; }
Niels64 To64(const Niels& n) { return {To64(n.ypx), To64(n.ymx), To64(n.xy2d)}; }

bool UseAdx() { return curve25519::ActiveFieldCode() == curve25519::FieldCode::kAdx; }

Point Base() { return {kBaseX, kBaseY, kOne, Mul(kBaseX, kBaseY)}; }

}  // namespace

// Row i holds 1..8 times 256^i * P, for signed base-16 digits whose odd and
// even positions are added in two passes around four doublings; `row64` the
// same in the 64-bit field code, where the CPU has it.
struct FixedTable {
  Niels row[32][8];
  Niels64 row64[32][8];
};

namespace {

void FillTable(FixedTable& t, Point p) {
  for (auto& row : t.row) {
    const Cached<Fe> step = ToCached(p);
    Point q = p;
    for (int j = 0; j < 8; ++j) {
      row[j] = ToNiels(q);
      q = ToPoint(AddCached(q, step));
    }
    for (int k = 0; k < 8; ++k) p = ToPoint(Double(p));
  }
  if (!curve25519::FieldCodeSupported(curve25519::FieldCode::kAdx)) return;
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 8; ++j) t.row64[i][j] = To64(t.row[i][j]);
  }
}

const FixedTable& Table() {
  // On the heap, built once: 60 KB is too much for a fiber's stack.
  static const FixedTable* const table = [] {
    auto* t = new FixedTable;
    FillTable(*t, Base());
    return t;
  }();
  return *table;
}

// |digit| * row's point, negated for a negative digit, reading all of row.
template <class F>
NielsOf<F> Select(const NielsOf<F> (&row)[8], std::int8_t digit) {
  const u64 negative = static_cast<u64>(static_cast<std::uint8_t>(digit)) >> 7;
  const u64 magnitude = static_cast<u64>(digit - ((-static_cast<int>(negative)) & (2 * digit)));
  NielsOf<F> r{Consts<F>::kOne, Consts<F>::kOne, Consts<F>::kZero};
  for (u64 j = 0; j < 8; ++j) {
    const u64 equal = ((magnitude ^ (j + 1)) - 1) >> 63;
    CMov(r.ypx, row[j].ypx, equal);
    CMov(r.ymx, row[j].ymx, equal);
    CMov(r.xy2d, row[j].xy2d, equal);
  }
  CSwap(r.ypx, r.ymx, negative);
  CMov(r.xy2d, Neg(r.xy2d), negative);
  return r;
}

// Odd multiples 1, 3, ..., 63 of B, for the width-7 digits of DoubleMulVartime,
// in both field codes.
struct OddMultiples {
  Niels b[32];
  Niels64 b64[32];
};

const OddMultiples& OddBaseMultiples() {
  static const OddMultiples* const table = [] {
    auto* t = new OddMultiples;
    const Point b = Base();
    const Cached<Fe> twice = ToCached(ToPoint(Double(b)));
    Point q = b;
    for (int j = 0; j < 32; ++j) {
      t->b[j] = ToNiels(q);
      t->b64[j] = To64(t->b[j]);
      q = ToPoint(AddCached(q, twice));
    }
    return t;
  }();
  return *table;
}

// Width-w non-adjacent form: odd digits below 2^(w-1) in magnitude, each
// followed by at least w - 1 zeros.
void Naf(const std::uint8_t k[32], int w, std::int8_t digits[257]) {
  u64 limb[5] = {curve25519::Load64(k), curve25519::Load64(k + 8), curve25519::Load64(k + 16),
                 curve25519::Load64(k + 24), 0};
  const u64 window = u64{1} << w;
  for (int i = 0; i < 257; ++i) {
    digits[i] = 0;
    if (limb[0] & 1) {
      int d = static_cast<int>(limb[0] & (window - 1));
      if (d >= static_cast<int>(window >> 1)) d -= static_cast<int>(window);
      digits[i] = static_cast<std::int8_t>(d);
      if (d > 0) {
        limb[0] -= static_cast<u64>(d);  // clears the low bits, no borrow
      } else {
        u64 carry = static_cast<u64>(-d);
        for (u64& l : limb) {
          l += carry;
          carry = l < carry ? 1 : 0;
        }
      }
    }
    for (int j = 0; j < 4; ++j) limb[j] = (limb[j] >> 1) | (limb[j + 1] << 63);
    limb[4] >>= 1;
  }
}

template <class F>
[[gnu::flatten]] PointOf<F> FixedMulOf(const NielsOf<F> (&rows)[32][8], const std::int8_t e[64]) {
  PointOf<F> h = kIdentityOf<F>;
  Completed<F> c;
  for (int i = 1; i < 64; i += 2) {
    AddNielsInto(c, h, Select(rows[i / 2], e[i]), false);
    ToPointInto(h, c);
  }
  for (int i = 0; i < 3; ++i) {
    DoubleInto(c, h);
    ToProjectiveInto(h, c);
  }
  DoubleInto(c, h);
  ToPointInto(h, c);
  for (int i = 0; i < 64; i += 2) {
    AddNielsInto(c, h, Select(rows[i / 2], e[i]), false);
    ToPointInto(h, c);
  }
  return h;
}

template <class F>
[[gnu::flatten]] PointOf<F> DoubleMulOf(const std::int8_t na[257], const PointOf<F>& A,
                                        const std::int8_t nb[257], const NielsOf<F>* odd_b) {
  Cached<F> odd_a[8];  // A, 3A, ..., 15A
  const Cached<F> twice = ToCached(ToPoint(Double(A)));
  PointOf<F> q = A;
  for (Cached<F>& c : odd_a) {
    c = ToCached(q);
    q = ToPoint(AddCached(q, twice));
  }
  int i = 256;
  while (i >= 0 && na[i] == 0 && nb[i] == 0) --i;
  PointOf<F> r = kIdentityOf<F>, t;
  Completed<F> c;
  for (; i >= 0; --i) {
    DoubleInto(c, r);
    if (na[i] != 0) {
      ToPointInto(t, c);
      AddCachedInto(c, t, odd_a[(na[i] < 0 ? -na[i] : na[i]) / 2], na[i] < 0);
    }
    if (nb[i] != 0) {
      ToPointInto(t, c);
      AddNielsInto(c, t, odd_b[(nb[i] < 0 ? -nb[i] : nb[i]) / 2], nb[i] < 0);
    }
    // A doubling comes next, which needs no T.
    if (i == 0) {
      ToPointInto(r, c);
    } else {
      ToProjectiveInto(r, c);
    }
  }
  return r;
}

template <class F>
void EncodeOf(const PointOf<F>& p, std::uint8_t out[32]) {
  const F zi = Invert(p.z);
  ToBytes(out, Mul(p.y, zi));
  out[31] = static_cast<std::uint8_t>(out[31] ^ (IsNegative(Mul(p.x, zi)) << 7));
}

template <class F>
bool DecodeOf(const std::uint8_t in[32], PointOf<F>* out) {
  using C = Consts<F>;
  F y;
  if constexpr (std::is_same_v<F, Fe>) {
    y = FromBytes(in);
  } else {
    y = curve25519::fe64::FromBytes(in);
  }
  const u64 sign = in[31] >> 7;
  // x^2 = u / v; x = u v^3 (u v^7)^((p-5)/8) is a root of it or of -u / v.
  const F yy = Sq(y);
  const F u = Sub(yy, C::kOne);
  const F v = Add(Mul(yy, C::kD), C::kOne);
  const F v3 = Mul(Sq(v), v);
  F x = Mul(Mul(u, v3), Pow22523(Mul(u, Mul(Sq(v3), v))));
  const F vxx = Mul(v, Sq(x));
  if (!IsZero(Sub(vxx, u))) {
    if (!IsZero(Add(vxx, u))) return false;
    x = Mul(x, C::kSqrtM1);
  }
  if (IsNegative(x) != sign) x = Neg(x);
  *out = {x, y, C::kOne, Mul(x, y)};
  return true;
}

template <class F>
void MontgomeryUOf(const PointOf<F>& p, std::uint8_t out[32]) {
  ToBytes(out, Mul(Add(p.z, p.y), Invert(Sub(p.z, p.y))));
}

}  // namespace

std::shared_ptr<const FixedTable> MakeFixedTable(const Point& p) {
  auto t = std::make_shared<FixedTable>();
  FillTable(*t, p);
  return t;
}

Point FixedMul(const FixedTable& table, const std::uint8_t k[32]) {
  // Signed digits in [-8, 8): the top one stays at most 8 for k below 2^255.
  std::int8_t e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<std::int8_t>(k[i] & 15);
    e[2 * i + 1] = static_cast<std::int8_t>(k[i] >> 4);
  }
  std::int8_t carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<std::int8_t>(e[i] + carry);
    carry = static_cast<std::int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<std::int8_t>(e[i] - carry * 16);
  }
  e[63] = static_cast<std::int8_t>(e[63] + carry);
  const Point h = UseAdx() ? To51(FixedMulOf(table.row64, e)) : FixedMulOf(table.row, e);
  std::memset(e, 0, sizeof e);
  return h;
}

Point BaseMul(const std::uint8_t k[32]) { return FixedMul(Table(), k); }

Point DoubleMulVartime(const std::uint8_t a[32], const Point& A, const std::uint8_t b[32]) {
  std::int8_t na[257], nb[257];
  Naf(a, 5, na);
  Naf(b, 7, nb);
  const OddMultiples& odd = OddBaseMultiples();
  return UseAdx() ? To51(DoubleMulOf(na, To64(A), nb, odd.b64)) : DoubleMulOf(na, A, nb, odd.b);
}

Point Negate(const Point& p) { return {Neg(p.x), p.y, p.z, Neg(p.t)}; }

void Encode(const Point& p, std::uint8_t out[32]) {
  if (UseAdx()) {
    EncodeOf(To64(p), out);
  } else {
    EncodeOf(p, out);
  }
}

bool DecodeVartime(const std::uint8_t in[32], Point* out) {
  if (!UseAdx()) return DecodeOf(in, out);
  Point64 p;
  if (!DecodeOf(in, &p)) return false;
  *out = To51(p);
  return true;
}

bool FromMontgomeryUVartime(const std::uint8_t u[32], Point* out) {
  // y = (u - 1) / (u + 1); u = -1 has no point on the Edwards curve.
  const Fe fu = FromBytes(u);
  const Fe den = Add(fu, kOne);
  if (IsZero(den)) return false;
  std::uint8_t y[32];
  ToBytes(y, Mul(Sub(fu, kOne), Invert(den)));
  return DecodeVartime(y, out);
}

void MontgomeryU(const Point& p, std::uint8_t out[32]) {
  if (UseAdx()) {
    MontgomeryUOf(To64(p), out);
  } else {
    MontgomeryUOf(p, out);
  }
}

}  // namespace tivane::platform::crypto::edwards25519
