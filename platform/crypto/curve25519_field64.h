#pragma once

// Arithmetic mod p = 2^255 - 19 on four 64-bit limbs, with MULX, ADCX and
// ADOX in inline assembly: some 16 multiplications a product where the
// 51-bit limbs take 25, and two carry chains at once. Only for CPUs with
// BMI2 and ADX (see FieldCodeSupported); everything here is constant time.
//
// An element is any value below 2^256, so not unique: 2^256 = 38 (mod p)
// folds every carry out of the top limb back to the bottom.

#include <x86intrin.h>

#include <cstdint>

#include "platform/crypto/curve25519_field.h"

namespace tivane::platform::crypto::curve25519::fe64 {

struct Fe {
  u64 v[4];
};

inline constexpr Fe kZero{{0, 0, 0, 0}};
inline constexpr Fe kOne{{1, 0, 0, 0}};

// The same value from 51-bit limbs below 2^51 each, as constants are written.
constexpr Fe From51(const curve25519::Fe& f) {
  return {{f.v[0] | (f.v[1] << 51), (f.v[1] >> 13) | (f.v[2] << 38),
           (f.v[2] >> 26) | (f.v[3] << 25), (f.v[3] >> 39) | (f.v[4] << 12)}};
}

// The low 255 bits, as the 51-bit FromBytes takes them.
inline Fe FromBytes(const std::uint8_t* s) {
  return {{Load64(s), Load64(s + 8), Load64(s + 16), Load64(s + 24) & ~(u64{1} << 63)}};
}

// The canonical encoding, below p.
inline void ToBytes(std::uint8_t* out, const Fe& f) {
  // Fold bit 255 once: below 2^255 + 19 after it, so at most one p to take.
  unsigned long long r[4], s[4];
  unsigned char c = _addcarry_u64(0, f.v[0], 19 * (f.v[3] >> 63), &r[0]);
  c = _addcarry_u64(c, f.v[1], 0, &r[1]);
  c = _addcarry_u64(c, f.v[2], 0, &r[2]);
  _addcarry_u64(c, f.v[3] & ~(u64{1} << 63), 0, &r[3]);
  // r >= p exactly when r + 19 reaches bit 255; then r - p is r + 19 - 2^255.
  c = _addcarry_u64(0, r[0], 19, &s[0]);
  c = _addcarry_u64(c, r[1], 0, &s[1]);
  c = _addcarry_u64(c, r[2], 0, &s[2]);
  _addcarry_u64(c, r[3], 0, &s[3]);
  const u64 mask = 0 - (s[3] >> 63);
  s[3] &= ~(u64{1} << 63);
  for (int i = 0; i < 4; ++i) Store64(out + 8 * i, (s[i] & mask) | (r[i] & ~mask));
}

// Elements the assembly reads or writes through a pointer, as memory operands
// where the compiler has registers to spare for their addresses. Unoptimized
// and sanitized code has not, so there a memory clobber says it instead (and
// volatile keeps the compiler from dropping an asm whose outputs it never
// reads).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TIVANE_FE64_SANITIZED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TIVANE_FE64_SANITIZED
#endif
#if defined(__OPTIMIZE__) && !defined(TIVANE_FE64_SANITIZED)
#define TIVANE_FE64_READS(x) , "m"(x)
#define TIVANE_FE64_WRITES(x) , "=m"(x)
#define TIVANE_FE64_MEMORY
#else
#define TIVANE_FE64_READS(x)
#define TIVANE_FE64_WRITES(x)
#define TIVANE_FE64_MEMORY , "memory"
#endif
#undef TIVANE_FE64_SANITIZED

// Every result is written with 8-byte stores at the end, after the last read
// of the inputs (so an output may be an input), and every input read with
// 8-byte loads: a wider load of narrower stores, as compilers make of struct
// copies, waits for them to reach the cache. Hence no value-returning forms
// in the hot loops.
#define TIVANE_FE64_STORE(r0, r1, r2, r3) \
  "movq " r0                              \
  ", 0(%[out])\n\t"                       \
  "movq " r1                              \
  ", 8(%[out])\n\t"                       \
  "movq " r2                              \
  ", 16(%[out])\n\t"                      \
  "movq " r3 ", 24(%[out])\n\t"

// The high half H of a 512-bit product in registers h0..h3, its limb 3 in l3
// and limbs 0..2 at 0..16(low): h0..h3 = L + 38 H, folded below 2^256. lo
// and hi are scratch; rdx is taken.
#define TIVANE_FE64_REDUCE(h0, h1, h2, h3, l3, lo, hi) \
  "movl $38, %%edx\n\t"                                \
  "mulxq " h0 ", " h0 ", " hi                          \
  "\n\t"                                               \
  "mulxq " h1 ", " h1 ", " lo                          \
  "\n\t"                                               \
  "addq " hi ", " h1                                   \
  "\n\t"                                               \
  "mulxq " h2 ", " h2 ", " hi                          \
  "\n\t"                                               \
  "adcq " lo ", " h2                                   \
  "\n\t"                                               \
  "mulxq " h3 ", " h3 ", " lo                          \
  "\n\t"                                               \
  "adcq " hi ", " h3                                   \
  "\n\t"                                               \
  "adcq $0, " lo                                       \
  "\n\t"                                               \
  "addq 0(%[low]), " h0                                \
  "\n\t"                                               \
  "adcq 8(%[low]), " h1                                \
  "\n\t"                                               \
  "adcq 16(%[low]), " h2                               \
  "\n\t"                                               \
  "adcq " l3 ", " h3                                   \
  "\n\t"                                               \
  "adcq $0, " lo                                       \
  "\n\t"                                               \
  "imulq $38, " lo ", " lo                             \
  "\n\t"                                               \
  "addq " lo ", " h0                                   \
  "\n\t"                                               \
  "adcq $0, " h1                                       \
  "\n\t"                                               \
  "adcq $0, " h2                                       \
  "\n\t"                                               \
  "adcq $0, " h3                                       \
  "\n\t"                                               \
  "sbbq " lo ", " lo                                   \
  "\n\t"                                               \
  "andq $38, " lo                                      \
  "\n\t"                                               \
  "addq " lo ", " h0 "\n\t"

// 38 times the carry out of the top limb added in again, and once more for
// the carry of that, which leaves r0 below 38 and so cannot carry on.
#define TIVANE_FE64_FOLD_CARRY(r0, r1, r2, r3, t) \
  "sbbq " t ", " t                                \
  "\n\t"                                          \
  "andq $38, " t                                  \
  "\n\t"                                          \
  "addq " t ", " r0                               \
  "\n\t"                                          \
  "adcq $0, " r1                                  \
  "\n\t"                                          \
  "adcq $0, " r2                                  \
  "\n\t"                                          \
  "adcq $0, " r3                                  \
  "\n\t"                                          \
  "sbbq " t ", " t                                \
  "\n\t"                                          \
  "andq $38, " t                                  \
  "\n\t"                                          \
  "addq " t ", " r0 "\n\t"

#define TIVANE_FE64_LOAD(r0, r1, r2, r3) \
  "movq 0(%[f]), " r0                    \
  "\n\t"                                 \
  "movq 8(%[f]), " r1                    \
  "\n\t"                                 \
  "movq 16(%[f]), " r2                   \
  "\n\t"                                 \
  "movq 24(%[f]), " r3 "\n\t"

inline void Add(Fe& h, const Fe& f, const Fe& g) {
  u64 r0, r1, r2, r3, t;
  asm volatile(TIVANE_FE64_LOAD("%[r0]", "%[r1]", "%[r2]", "%[r3]")
      "addq 0(%[g]), %[r0]\n\t"
      "adcq 8(%[g]), %[r1]\n\t"
      "adcq 16(%[g]), %[r2]\n\t"
      "adcq 24(%[g]), %[r3]\n\t"
      TIVANE_FE64_FOLD_CARRY("%[r0]", "%[r1]", "%[r2]", "%[r3]", "%[t]")
      TIVANE_FE64_STORE("%[r0]", "%[r1]", "%[r2]", "%[r3]")
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [t] "=&r"(t)
            TIVANE_FE64_WRITES(h)
      : [f] "r"(f.v), [g] "r"(g.v), [out] "r"(h.v) TIVANE_FE64_READS(f) TIVANE_FE64_READS(g)
      : "cc" TIVANE_FE64_MEMORY);
}

// A borrow out of the top is -2^256 = -38; a second one leaves r0 at least
// 2^64 - 38, so taking 38 once more cannot borrow.
inline void Sub(Fe& h, const Fe& f, const Fe& g) {
  u64 r0, r1, r2, r3, t;
  asm volatile(TIVANE_FE64_LOAD("%[r0]", "%[r1]", "%[r2]", "%[r3]")
      "subq 0(%[g]), %[r0]\n\t"
      "sbbq 8(%[g]), %[r1]\n\t"
      "sbbq 16(%[g]), %[r2]\n\t"
      "sbbq 24(%[g]), %[r3]\n\t"
      "sbbq %[t], %[t]\n\t"
      "andq $38, %[t]\n\t"
      "subq %[t], %[r0]\n\t"
      "sbbq $0, %[r1]\n\t"
      "sbbq $0, %[r2]\n\t"
      "sbbq $0, %[r3]\n\t"
      "sbbq %[t], %[t]\n\t"
      "andq $38, %[t]\n\t"
      "subq %[t], %[r0]\n\t"
      TIVANE_FE64_STORE("%[r0]", "%[r1]", "%[r2]", "%[r3]")
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [t] "=&r"(t)
            TIVANE_FE64_WRITES(h)
      : [f] "r"(f.v), [g] "r"(g.v), [out] "r"(h.v) TIVANE_FE64_READS(f) TIVANE_FE64_READS(g)
      : "cc" TIVANE_FE64_MEMORY);
}

// f * 121665, the ladder's (A - 2) / 4: five limbs, the fifth below 2^17
// folded as 38 times itself.
inline void Mul121665(Fe& h, const Fe& f) {
  u64 r0, r1, r2, r3, t, hi;
  asm volatile(
      "movl $121665, %%edx\n\t"
      "mulxq 0(%[f]), %[r0], %[r1]\n\t"
      "mulxq 8(%[f]), %[t], %[r2]\n\t"
      "addq %[t], %[r1]\n\t"
      "mulxq 16(%[f]), %[t], %[r3]\n\t"
      "adcq %[t], %[r2]\n\t"
      "mulxq 24(%[f]), %[t], %[hi]\n\t"
      "adcq %[t], %[r3]\n\t"
      "adcq $0, %[hi]\n\t"
      "imulq $38, %[hi], %[hi]\n\t"
      "addq %[hi], %[r0]\n\t"
      "adcq $0, %[r1]\n\t"
      "adcq $0, %[r2]\n\t"
      "adcq $0, %[r3]\n\t"
      "sbbq %[t], %[t]\n\t"
      "andq $38, %[t]\n\t"
      "addq %[t], %[r0]\n\t" TIVANE_FE64_STORE("%[r0]", "%[r1]", "%[r2]", "%[r3]")
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [t] "=&r"(t),
        [hi] "=&r"(hi)TIVANE_FE64_WRITES(h)
      : [f] "r"(f.v), [out] "r"(h.v)TIVANE_FE64_READS(f)
      : "rdx", "cc" TIVANE_FE64_MEMORY);
}

#define TIVANE_FE64_CSWAP_LIMB(off) \
  "movq " off                       \
  "(%[a]), %[x]\n\t"                \
  "movq " off                       \
  "(%[b]), %[y]\n\t"                \
  "movq %[x], %[t]\n\t"             \
  "xorq %[y], %[t]\n\t"             \
  "andq %[mask], %[t]\n\t"          \
  "xorq %[t], %[x]\n\t"             \
  "xorq %[t], %[y]\n\t"             \
  "movq %[x], " off                 \
  "(%[a])\n\t"                      \
  "movq %[y], " off "(%[b])\n\t"

// Swaps a and b when swap is 1, keeps them when it is 0.
inline void CSwap(Fe& a, Fe& b, u64 swap) {
  u64 mask = 0 - swap, x, y, t;
  asm volatile(TIVANE_FE64_CSWAP_LIMB("0") TIVANE_FE64_CSWAP_LIMB("8") TIVANE_FE64_CSWAP_LIMB("16")
                   TIVANE_FE64_CSWAP_LIMB("24")
               : [x] "=&r"(x), [y] "=&r"(y), [t] "=&r"(t),
                 [mask] "+r"(mask)TIVANE_FE64_WRITES(a) TIVANE_FE64_WRITES(b)
               : [a] "r"(a.v), [b] "r"(b.v)TIVANE_FE64_READS(a) TIVANE_FE64_READS(b)
               : "cc" TIVANE_FE64_MEMORY);
}

#undef TIVANE_FE64_CSWAP_LIMB

inline void Mul(Fe& h, const Fe& f, const Fe& g) {
  u64 low[3];
  u64 t0, t1, t2, t3, t4, lo, hi;
  // Row i adds f * g[i] at limb i: products' low words on the ADCX chain,
  // high words on the ADOX one, both carries into the row's top limb by a
  // zero that MOV makes without touching the flags. A finished low limb goes
  // to low.
  asm volatile(
      "movq 0(%[g]), %%rdx\n\t"
      "mulxq 0(%[f]), %[t0], %[t1]\n\t"
      "mulxq 8(%[f]), %[lo], %[t2]\n\t"
      "addq %[lo], %[t1]\n\t"
      "mulxq 16(%[f]), %[lo], %[t3]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "mulxq 24(%[f]), %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      "movq %[t0], 0(%[low])\n\t"

      "movq 8(%[g]), %%rdx\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "mulxq 0(%[f]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t1]\n\t"
      "adoxq %[hi], %[t2]\n\t"
      "mulxq 8(%[f]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "mulxq 16(%[f]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq 24(%[f]), %[lo], %[t0]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "movl $0, %k[hi]\n\t"
      "adoxq %[hi], %[t0]\n\t"
      "adcxq %[hi], %[t0]\n\t"
      "movq %[t1], 8(%[low])\n\t"

      "movq 16(%[g]), %%rdx\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "mulxq 0(%[f]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "mulxq 8(%[f]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq 16(%[f]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t0]\n\t"
      "mulxq 24(%[f]), %[lo], %[t1]\n\t"
      "adcxq %[lo], %[t0]\n\t"
      "movl $0, %k[hi]\n\t"
      "adoxq %[hi], %[t1]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "movq %[t2], 16(%[low])\n\t"

      "movq 24(%[g]), %%rdx\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "mulxq 0(%[f]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq 8(%[f]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t0]\n\t"
      "mulxq 16(%[f]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t0]\n\t"
      "adoxq %[hi], %[t1]\n\t"
      "mulxq 24(%[f]), %[lo], %[t2]\n\t"
      "adcxq %[lo], %[t1]\n\t"
      "movl $0, %k[hi]\n\t"
      "adoxq %[hi], %[t2]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      // Limbs 3..7 are t3, t4, t0, t1, t2.
      TIVANE_FE64_REDUCE("%[t4]", "%[t0]", "%[t1]", "%[t2]", "%[t3]", "%[lo]", "%[hi]")
          TIVANE_FE64_STORE("%[t4]", "%[t0]", "%[t1]", "%[t2]")
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [lo] "=&r"(lo), [hi] "=&r"(hi), "=m"(low)TIVANE_FE64_WRITES(h)
      : [f] "r"(f.v), [g] "r"(g.v), [low] "r"(low),
        [out] "r"(h.v)TIVANE_FE64_READS(f) TIVANE_FE64_READS(g)
      : "rdx", "cc" TIVANE_FE64_MEMORY);
}

inline void Sq(Fe& h, const Fe& f) {
  u64 low[3];
  u64 r1, r2, r3, r4, r5, r6, lo, hi, t;
  // The cross products once, then doubled on the ADCX chain while the
  // squares go in on the ADOX one.
  asm volatile(
      "movq 0(%[f]), %%rdx\n\t"
      "mulxq 8(%[f]), %[r1], %[r2]\n\t"
      "mulxq 16(%[f]), %[lo], %[r3]\n\t"
      "addq %[lo], %[r2]\n\t"
      "mulxq 24(%[f]), %[lo], %[r4]\n\t"
      "adcq %[lo], %[r3]\n\t"
      "adcq $0, %[r4]\n\t"

      "movq 8(%[f]), %%rdx\n\t"
      "mulxq 16(%[f]), %[lo], %[hi]\n\t"
      "mulxq 24(%[f]), %[t], %[r5]\n\t"
      "addq %[t], %[hi]\n\t"
      "adcq $0, %[r5]\n\t"
      "addq %[lo], %[r3]\n\t"
      "adcq %[hi], %[r4]\n\t"
      "adcq $0, %[r5]\n\t"

      "movq 16(%[f]), %%rdx\n\t"
      "mulxq 24(%[f]), %[lo], %[r6]\n\t"
      "addq %[lo], %[r5]\n\t"
      "adcq $0, %[r6]\n\t"

      "xorl %k[lo], %k[lo]\n\t"
      "movq 0(%[f]), %%rdx\n\t"
      "mulxq %%rdx, %[t], %[hi]\n\t"
      "movq %[t], 0(%[low])\n\t"
      "adcxq %[r1], %[r1]\n\t"
      "adoxq %[hi], %[r1]\n\t"
      "movq %[r1], 8(%[low])\n\t"
      "movq 8(%[f]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[r2], %[r2]\n\t"
      "adoxq %[lo], %[r2]\n\t"
      "movq %[r2], 16(%[low])\n\t"
      "adcxq %[r3], %[r3]\n\t"
      "adoxq %[hi], %[r3]\n\t"
      "movq 16(%[f]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[r4], %[r4]\n\t"
      "adoxq %[lo], %[r4]\n\t"
      "adcxq %[r5], %[r5]\n\t"
      "adoxq %[hi], %[r5]\n\t"
      "movq 24(%[f]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[r1]\n\t"
      "adcxq %[r6], %[r6]\n\t"
      "adoxq %[lo], %[r6]\n\t"
      "movl $0, %k[t]\n\t"  // keeps the flags
      "adcxq %[t], %[r1]\n\t"
      "adoxq %[t], %[r1]\n\t"
      // Limbs 3..7 are r3, r4, r5, r6, r1.
      TIVANE_FE64_REDUCE("%[r4]", "%[r5]", "%[r6]", "%[r1]", "%[r3]", "%[lo]", "%[hi]")
          TIVANE_FE64_STORE("%[r4]", "%[r5]", "%[r6]", "%[r1]")
      : [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5),
        [r6] "=&r"(r6), [lo] "=&r"(lo), [hi] "=&r"(hi), [t] "=&r"(t), "=m"(low)TIVANE_FE64_WRITES(h)
      : [f] "r"(f.v), [low] "r"(low), [out] "r"(h.v)TIVANE_FE64_READS(f)
      : "rdx", "cc" TIVANE_FE64_MEMORY);
}

#undef TIVANE_FE64_REDUCE
#undef TIVANE_FE64_FOLD_CARRY
#undef TIVANE_FE64_LOAD
#undef TIVANE_FE64_STORE
#undef TIVANE_FE64_READS
#undef TIVANE_FE64_WRITES
#undef TIVANE_FE64_MEMORY

// Value forms, for the inversion chains and the group formulas.
inline Fe Add(const Fe& f, const Fe& g) {
  Fe h;
  Add(h, f, g);
  return h;
}

inline Fe Sub(const Fe& f, const Fe& g) {
  Fe h;
  Sub(h, f, g);
  return h;
}

inline Fe Neg(const Fe& f) { return Sub(kZero, f); }

inline Fe Mul(const Fe& f, const Fe& g) {
  Fe h;
  Mul(h, f, g);
  return h;
}

inline Fe Sq(const Fe& f) {
  Fe h;
  Sq(h, f);
  return h;
}

inline Fe SqTimes(Fe f, int n) {
  for (int i = 0; i < n; ++i) Sq(f, f);
  return f;
}

}  // namespace tivane::platform::crypto::curve25519::fe64
