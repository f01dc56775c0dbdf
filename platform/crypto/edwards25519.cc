#include "platform/crypto/edwards25519.h"

#include <cstring>
#include <memory>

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
struct Completed {
  Fe x, y, z, t;
};

// An affine point as y + x, y - x, 2d*x*y: the cheapest to add.
struct Niels {
  Fe ypx, ymx, xy2d;
};

// A projective point made ready for several additions.
struct Cached {
  Fe ypx, ymx, z, t2d;
};

constexpr Point kIdentity{kZero, kOne, kOne, kZero};

Point ToPoint(const Completed& c) {
  return {Mul(c.x, c.t), Mul(c.y, c.z), Mul(c.z, c.t), Mul(c.x, c.y)};
}

// Without T, when only a doubling follows.
Point ToProjective(const Completed& c) {
  return {Mul(c.x, c.t), Mul(c.y, c.z), Mul(c.z, c.t), kZero};
}

// a = -1 doubling with every intermediate negated, which saves the negations
// and leaves x and y as they are.
Completed Double(const Point& p) {
  const Fe a = Sq(p.x), b = Sq(p.y), zz = Sq(p.z);
  const Fe h = Add(a, b);
  const Fe g = Sub(a, b);
  return {Sub(h, Sq(Add(p.x, p.y))), h, g, Add(Add(zz, zz), g)};
}

// The unified a = -1 addition. With `minus` the second operand is negated:
// -(x, y) has y + x and y - x swapped and x*y negated.
Completed AddParts(const Point& p, const Fe& ypx, const Fe& ymx, const Fe& c, const Fe& d,
                   bool minus) {
  const Fe a = Mul(Sub(p.y, p.x), minus ? ypx : ymx);
  const Fe b = Mul(Add(p.y, p.x), minus ? ymx : ypx);
  const Fe e = Sub(b, a), h = Add(b, a);
  return minus ? Completed{e, h, Sub(d, c), Add(d, c)} : Completed{e, h, Add(d, c), Sub(d, c)};
}

Completed AddNiels(const Point& p, const Niels& q, bool minus = false) {
  return AddParts(p, q.ypx, q.ymx, Mul(p.t, q.xy2d), Add(p.z, p.z), minus);
}

Completed AddCached(const Point& p, const Cached& q, bool minus = false) {
  const Fe zz = Mul(p.z, q.z);
  return AddParts(p, q.ypx, q.ymx, Mul(p.t, q.t2d), Add(zz, zz), minus);
}

Cached ToCached(const Point& p) { return {Add(p.y, p.x), Sub(p.y, p.x), p.z, Mul(p.t, kD2)}; }

Niels ToNiels(const Point& p) {
  const Fe zi = Invert(p.z);
  const Fe x = Mul(p.x, zi), y = Mul(p.y, zi);
  return {Add(y, x), Sub(y, x), Mul(Mul(x, y), kD2)};
}

Point Base() { return {kBaseX, kBaseY, kOne, Mul(kBaseX, kBaseY)}; }

}  // namespace

// Row i holds 1..8 times 256^i * P, for signed base-16 digits whose odd and
// even positions are added in two passes around four doublings.
struct FixedTable {
  Niels row[32][8];
};

namespace {

void FillTable(FixedTable& t, Point p) {
  for (auto& row : t.row) {
    const Cached step = ToCached(p);
    Point q = p;
    for (int j = 0; j < 8; ++j) {
      row[j] = ToNiels(q);
      q = ToPoint(AddCached(q, step));
    }
    for (int k = 0; k < 8; ++k) p = ToPoint(Double(p));
  }
}

const FixedTable& Table() {
  // On the heap, built once: 30 KB is too much for a fiber's stack.
  static const FixedTable* const table = [] {
    auto* t = new FixedTable;
    FillTable(*t, Base());
    return t;
  }();
  return *table;
}

// |digit| * row's point, negated for a negative digit, reading all of row.
Niels Select(const Niels (&row)[8], std::int8_t digit) {
  const u64 negative = static_cast<u64>(static_cast<std::uint8_t>(digit)) >> 7;
  const u64 magnitude = static_cast<u64>(digit - ((-static_cast<int>(negative)) & (2 * digit)));
  Niels r{kOne, kOne, kZero};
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

// Odd multiples 1, 3, ..., 63 of B, for the width-7 digits of DoubleMulVartime.
const Niels* OddBaseMultiples() {
  static const Niels* const table = [] {
    auto* t = new Niels[32];
    const Point b = Base();
    const Cached twice = ToCached(ToPoint(Double(b)));
    Point q = b;
    for (int j = 0; j < 32; ++j) {
      t[j] = ToNiels(q);
      q = ToPoint(AddCached(q, twice));
    }
    return t;
  }();
  return table;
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

  Point h = kIdentity;
  for (int i = 1; i < 64; i += 2) h = ToPoint(AddNiels(h, Select(table.row[i / 2], e[i])));
  h = ToProjective(Double(h));
  h = ToProjective(Double(h));
  h = ToProjective(Double(h));
  h = ToPoint(Double(h));
  for (int i = 0; i < 64; i += 2) h = ToPoint(AddNiels(h, Select(table.row[i / 2], e[i])));
  std::memset(e, 0, sizeof e);
  return h;
}

Point BaseMul(const std::uint8_t k[32]) { return FixedMul(Table(), k); }

Point DoubleMulVartime(const std::uint8_t a[32], const Point& A, const std::uint8_t b[32]) {
  std::int8_t na[257], nb[257];
  Naf(a, 5, na);
  Naf(b, 7, nb);
  Cached odd_a[8];  // A, 3A, ..., 15A
  const Cached twice = ToCached(ToPoint(Double(A)));
  Point q = A;
  for (Cached& c : odd_a) {
    c = ToCached(q);
    q = ToPoint(AddCached(q, twice));
  }
  const Niels* odd_b = OddBaseMultiples();

  int i = 256;
  while (i >= 0 && na[i] == 0 && nb[i] == 0) --i;
  Point r = kIdentity;
  for (; i >= 0; --i) {
    Completed c = Double(r);
    if (na[i] != 0) c = AddCached(ToPoint(c), odd_a[(na[i] < 0 ? -na[i] : na[i]) / 2], na[i] < 0);
    if (nb[i] != 0) c = AddNiels(ToPoint(c), odd_b[(nb[i] < 0 ? -nb[i] : nb[i]) / 2], nb[i] < 0);
    r = i == 0 ? ToPoint(c) : ToProjective(c);  // a doubling comes next, which needs no T
  }
  return r;
}

Point Negate(const Point& p) { return {Neg(p.x), p.y, p.z, Neg(p.t)}; }

void Encode(const Point& p, std::uint8_t out[32]) {
  const Fe zi = Invert(p.z);
  ToBytes(out, Mul(p.y, zi));
  out[31] = static_cast<std::uint8_t>(out[31] ^ (IsNegative(Mul(p.x, zi)) << 7));
}

bool DecodeVartime(const std::uint8_t in[32], Point* out) {
  const Fe y = FromBytes(in);
  const u64 sign = in[31] >> 7;
  // x^2 = u / v; x = u v^3 (u v^7)^((p-5)/8) is a root of it or of -u / v.
  const Fe yy = Sq(y);
  const Fe u = Sub(yy, kOne);
  const Fe v = Add(Mul(yy, kD), kOne);
  const Fe v3 = Mul(Sq(v), v);
  Fe x = Mul(Mul(u, v3), Pow22523(Mul(u, Mul(Sq(v3), v))));
  const Fe vxx = Mul(v, Sq(x));
  if (!IsZero(Sub(vxx, u))) {
    if (!IsZero(Add(vxx, u))) return false;
    x = Mul(x, kSqrtM1);
  }
  if (IsNegative(x) != sign) x = Neg(x);
  *out = {x, y, kOne, Mul(x, y)};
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
  ToBytes(out, Mul(Add(p.z, p.y), Invert(Sub(p.z, p.y))));
}

}  // namespace tivane::platform::crypto::edwards25519
