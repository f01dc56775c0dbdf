// Sixteen BLAKE3 inputs (chunks or parents) at once, one per 32-bit lane of
// AVX-512 registers, with the native rotates.

#include "platform/crypto/blake3_impl.h"
#include "platform/crypto/immintrin_quiet.h"

#define TIVANE_AVX512 __attribute__((target("avx512f")))

namespace tivane::platform::crypto::blake3_impl {
namespace {

TIVANE_AVX512 inline __m512i Add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
TIVANE_AVX512 inline __m512i Xor(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }

TIVANE_AVX512 inline void G(__m512i* v, int a, int b, int c, int d, __m512i x, __m512i y) {
  v[a] = Add(Add(v[a], v[b]), x);
  v[d] = _mm512_ror_epi32(Xor(v[d], v[a]), 16);
  v[c] = Add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(Xor(v[b], v[c]), 12);
  v[a] = Add(Add(v[a], v[b]), y);
  v[d] = _mm512_ror_epi32(Xor(v[d], v[a]), 8);
  v[c] = Add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(Xor(v[b], v[c]), 7);
}

// Rows r[0..15] become columns: afterwards r[j] lane i is the old r[i] lane j.
TIVANE_AVX512 inline void Transpose16(__m512i r[16]) {
  // Within each 128-bit lane, 4x4 transposes of each group of four rows:
  // t[4 * g + k] lane l holds column 4 l + k of rows 4 g .. 4 g + 3.
  __m512i t[16];
  for (int g = 0; g < 4; ++g) {
    __m512i lo01 = _mm512_unpacklo_epi32(r[4 * g], r[4 * g + 1]);
    __m512i hi01 = _mm512_unpackhi_epi32(r[4 * g], r[4 * g + 1]);
    __m512i lo23 = _mm512_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]);
    __m512i hi23 = _mm512_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
    t[4 * g + 0] = _mm512_unpacklo_epi64(lo01, lo23);
    t[4 * g + 1] = _mm512_unpackhi_epi64(lo01, lo23);
    t[4 * g + 2] = _mm512_unpacklo_epi64(hi01, hi23);
    t[4 * g + 3] = _mm512_unpackhi_epi64(hi01, hi23);
  }
  // Then a 4x4 transpose of 128-bit lanes across the groups.
  for (int k = 0; k < 4; ++k) {
    __m512i a = _mm512_shuffle_i32x4(t[k], t[4 + k], _MM_SHUFFLE(1, 0, 1, 0));
    __m512i b = _mm512_shuffle_i32x4(t[k], t[4 + k], _MM_SHUFFLE(3, 2, 3, 2));
    __m512i c = _mm512_shuffle_i32x4(t[8 + k], t[12 + k], _MM_SHUFFLE(1, 0, 1, 0));
    __m512i d = _mm512_shuffle_i32x4(t[8 + k], t[12 + k], _MM_SHUFFLE(3, 2, 3, 2));
    r[k] = _mm512_shuffle_i32x4(a, c, _MM_SHUFFLE(2, 0, 2, 0));
    r[4 + k] = _mm512_shuffle_i32x4(a, c, _MM_SHUFFLE(3, 1, 3, 1));
    r[8 + k] = _mm512_shuffle_i32x4(b, d, _MM_SHUFFLE(2, 0, 2, 0));
    r[12 + k] = _mm512_shuffle_i32x4(b, d, _MM_SHUFFLE(3, 1, 3, 1));
  }
}

}  // namespace

TIVANE_AVX512 void HashMany16Avx512(const uint8_t* const inputs[16], const uint32_t key[8],
                                    const ManyParams& params, uint32_t out_cvs[128]) {
  __m512i h[8];
  for (int j = 0; j < 8; ++j) h[j] = _mm512_set1_epi32(static_cast<int>(key[j]));
  alignas(64) uint32_t lo[16], hi[16];
  for (int i = 0; i < 16; ++i) {
    uint64_t counter = params.counter + (params.increment_counter ? i : 0);
    lo[i] = static_cast<uint32_t>(counter);
    hi[i] = static_cast<uint32_t>(counter >> 32);
  }
  const __m512i counter_lo = _mm512_load_si512(lo);
  const __m512i counter_hi = _mm512_load_si512(hi);
  for (size_t b = 0; b < params.blocks; ++b) {
    __m512i m[16];
    for (int i = 0; i < 16; ++i) m[i] = _mm512_loadu_si512(inputs[i] + b * 64);
    Transpose16(m);
    uint32_t block_flags = params.flags | (b == 0 ? params.flags_start : 0) |
                           (b + 1 == params.blocks ? params.flags_end : 0);
    __m512i v[16];
    for (int j = 0; j < 8; ++j) v[j] = h[j];
    for (int j = 0; j < 4; ++j) v[8 + j] = _mm512_set1_epi32(static_cast<int>(kIv[j]));
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = _mm512_set1_epi32(64);
    v[15] = _mm512_set1_epi32(static_cast<int>(block_flags));
    for (int r = 0; r < 7; ++r) {
      const uint8_t* w = kSchedule[r];
      G(v, 0, 4, 8, 12, m[w[0]], m[w[1]]);
      G(v, 1, 5, 9, 13, m[w[2]], m[w[3]]);
      G(v, 2, 6, 10, 14, m[w[4]], m[w[5]]);
      G(v, 3, 7, 11, 15, m[w[6]], m[w[7]]);
      G(v, 0, 5, 10, 15, m[w[8]], m[w[9]]);
      G(v, 1, 6, 11, 12, m[w[10]], m[w[11]]);
      G(v, 2, 7, 8, 13, m[w[12]], m[w[13]]);
      G(v, 3, 4, 9, 14, m[w[14]], m[w[15]]);
    }
    for (int j = 0; j < 8; ++j) h[j] = Xor(v[j], v[j + 8]);
  }
  // Eight words of sixteen chunks: a plain scatter costs little next to the rounds.
  alignas(64) uint32_t words[8][16];
  for (int j = 0; j < 8; ++j) _mm512_store_si512(words[j], h[j]);
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 8; ++j) out_cvs[8 * i + j] = words[j][i];
  }
}

}  // namespace tivane::platform::crypto::blake3_impl
