// Four BLAKE3 inputs (chunks or parents) at once, one per 32-bit lane of SSE registers.

#include <immintrin.h>

#include "platform/crypto/blake3_impl.h"

// Turns on SSE4.1 for one function at a time, so the rest of the build can keep a lower baseline.
// The helpers carry it too, since a function using these intrinsics needs the target itself.
#define TIVANE_SSE41 __attribute__((target("sse4.1")))

namespace tivane::platform::crypto::blake3_impl {
namespace {

TIVANE_SSE41 inline __m128i Add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
TIVANE_SSE41 inline __m128i Xor(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }

// A rotation by whole bytes is one shuffle: lanes are little-endian, so result byte 0 is old byte
// 2.
TIVANE_SSE41 inline __m128i Rotr16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
TIVANE_SSE41 inline __m128i Rotr8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
// 12 is not a whole number of bytes, so two shifts make the rotation: 12 + 20 = 32.
TIVANE_SSE41 inline __m128i Rotr12(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
TIVANE_SSE41 inline __m128i Rotr7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

// The quarter round on four independent states: a..d index state words, x and y are message words.
TIVANE_SSE41 inline void G(__m128i* v, int a, int b, int c, int d, __m128i x, __m128i y) {
  v[a] = Add(Add(v[a], v[b]), x);
  v[d] = Rotr16(Xor(v[d], v[a]));
  v[c] = Add(v[c], v[d]);
  v[b] = Rotr12(Xor(v[b], v[c]));
  v[a] = Add(Add(v[a], v[b]), y);
  v[d] = Rotr8(Xor(v[d], v[a]));
  v[c] = Add(v[c], v[d]);
  v[b] = Rotr7(Xor(v[b], v[c]));
}

// Rows r[0..3] become columns: afterwards r[j] lane i is the old r[i] lane j.
TIVANE_SSE41 inline void Transpose4(__m128i r[4]) {
  // t0 is r0[0], r1[0], r0[1], r1[1] and t2 the same of r2 and r3, so their low halves join into
  // lane 0 of all four rows.
  __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]);
  __m128i t1 = _mm_unpackhi_epi32(r[0], r[1]);
  __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]);
  __m128i t3 = _mm_unpackhi_epi32(r[2], r[3]);
  r[0] = _mm_unpacklo_epi64(t0, t2);
  r[1] = _mm_unpackhi_epi64(t0, t2);
  r[2] = _mm_unpacklo_epi64(t1, t3);
  r[3] = _mm_unpackhi_epi64(t1, t3);
}

TIVANE_SSE41 inline void LoadMessage(const uint8_t* const inputs[4], size_t block, __m128i m[16]) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t* p = inputs[i] + block * 64;
    for (int q = 0; q < 4; ++q) {
      // Row i of group q is words 4q..4q+3 of input i; once transposed, m[k] holds word k of all
      // four inputs. The loads need no alignment.
      m[4 * q + i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
    }
  }
  for (int q = 0; q < 4; ++q) Transpose4(m + 4 * q);
}

}  // namespace

TIVANE_SSE41 void HashMany4Sse41(const uint8_t* const inputs[4], const uint32_t key[8],
                                 const ManyParams& params, uint32_t out_cvs[32]) {
  __m128i h[8];
  for (int j = 0; j < 8; ++j) h[j] = _mm_set1_epi32(static_cast<int>(key[j]));
  alignas(16) uint32_t lo[4], hi[4];
  for (int i = 0; i < 4; ++i) {
    // Added in 64 bits before the split, so a carry reaches the high word: from 0xFFFFFFFF, lane 1
    // gets lo 0 and hi 1.
    uint64_t counter = params.counter + (params.increment_counter ? i : 0);
    lo[i] = static_cast<uint32_t>(counter);
    hi[i] = static_cast<uint32_t>(counter >> 32);
  }
  const __m128i counter_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
  const __m128i counter_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
  for (size_t b = 0; b < params.blocks; ++b) {
    __m128i m[16];
    LoadMessage(inputs, b, m);
    // With a single block, as for parents, both the start and end flags land on it.
    uint32_t block_flags = params.flags | (b == 0 ? params.flags_start : 0) |
                           (b + 1 == params.blocks ? params.flags_end : 0);
    __m128i v[16];
    for (int j = 0; j < 8; ++j) v[j] = h[j];
    for (int j = 0; j < 4; ++j) v[8 + j] = _mm_set1_epi32(static_cast<int>(kIv[j]));
    v[12] = counter_lo;
    v[13] = counter_hi;
    // Every block counts as full, so a shorter one cannot be hashed here.
    v[14] = _mm_set1_epi32(64);
    v[15] = _mm_set1_epi32(static_cast<int>(block_flags));
    for (int r = 0; r < 7; ++r) {
      const uint8_t* w = kSchedule[r];
      G(v, 0, 4, 8, 12, m[w[0]], m[w[1]]);
      G(v, 1, 5, 9, 13, m[w[2]], m[w[3]]);
      G(v, 2, 6, 10, 14, m[w[4]], m[w[5]]);
      G(v, 3, 7, 11, 15, m[w[6]], m[w[7]]);
      // The four calls above mix the columns of the state, these four its diagonals.
      G(v, 0, 5, 10, 15, m[w[8]], m[w[9]]);
      G(v, 1, 6, 11, 12, m[w[10]], m[w[11]]);
      G(v, 2, 7, 8, 13, m[w[12]], m[w[13]]);
      G(v, 3, 4, 9, 14, m[w[14]], m[w[15]]);
    }
    for (int j = 0; j < 8; ++j) h[j] = Xor(v[j], v[j + 8]);
  }
  // Afterwards h[i] holds words 0..3 of input i and h[4 + i] its words 4..7.
  Transpose4(h);
  Transpose4(h + 4);
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_cvs + 8 * i), h[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_cvs + 8 * i + 4), h[4 + i]);
  }
}

}  // namespace tivane::platform::crypto::blake3_impl
