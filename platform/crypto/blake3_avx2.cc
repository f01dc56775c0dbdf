// Eight BLAKE3 inputs (chunks or parents) at once, one per 32-bit lane of AVX2 registers.

#include <immintrin.h>

#include "platform/crypto/blake3_impl.h"

// Enables AVX2 for the marked functions alone, so HashMany8Avx2 must be called only on a CPU that
// has it.
#define TIVANE_AVX2 __attribute__((target("avx2")))

namespace tivane::platform::crypto::blake3_impl {
namespace {

TIVANE_AVX2 inline __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
TIVANE_AVX2 inline __m256i Xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }

// AVX2 has no 32-bit rotate, but a rotation by 16 merely reorders the bytes of each word, so one
// shuffle does it.
TIVANE_AVX2 inline __m256i Rotr16(__m256i x) {
  const __m256i k = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                                     2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  return _mm256_shuffle_epi8(x, k);
}
// Moves each word's lowest byte to the top: 0x44332211 becomes 0x11443322.
TIVANE_AVX2 inline __m256i Rotr8(__m256i x) {
  const __m256i k = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,  //
                                     1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  return _mm256_shuffle_epi8(x, k);
}
// Twelve bits are not whole bytes, so a shuffle cannot do this; the two shifts add up to 32.
TIVANE_AVX2 inline __m256i Rotr12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
TIVANE_AVX2 inline __m256i Rotr7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

// Mixes eight independent states at once: v[i] holds word i of each state, so a, b, c and d select
// words, not lanes.
TIVANE_AVX2 inline void G(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
  v[a] = Add(Add(v[a], v[b]), x);
  v[d] = Rotr16(Xor(v[d], v[a]));
  v[c] = Add(v[c], v[d]);
  v[b] = Rotr12(Xor(v[b], v[c]));
  v[a] = Add(Add(v[a], v[b]), y);
  v[d] = Rotr8(Xor(v[d], v[a]));
  v[c] = Add(v[c], v[d]);
  v[b] = Rotr7(Xor(v[b], v[c]));
}

// Rows r[0..7] become columns: afterwards r[j] lane i is the old r[i] lane j.
TIVANE_AVX2 inline void Transpose8(__m256i r[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    u[4 * i + 0] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  // The unpacks work within 128-bit halves, so u[j] now has column j of rows 0 to 3 in its low
  // half and column j + 4 in its high half; u[4 + j] has the same for rows 4 to 7. Selector 0x20
  // joins the low halves, 0x31 the high ones.
  for (int j = 0; j < 4; ++j) {
    r[j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x20);
    r[j + 4] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x31);
  }
}

// A block fills two registers per input, words 0 to 7 and 8 to 15. After the transposes m[w] holds
// word w of all eight inputs.
TIVANE_AVX2 inline void LoadMessage(const uint8_t* const inputs[8], size_t block, __m256i m[16]) {
  for (int i = 0; i < 8; ++i) {
    const uint8_t* p = inputs[i] + block * 64;
    m[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    m[8 + i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  }
  Transpose8(m);
  Transpose8(m + 8);
}

}  // namespace

// All eight lanes are computed, so each pointer must have params.blocks * 64 readable bytes, even
// where the caller drops the result.
TIVANE_AVX2 void HashMany8Avx2(const uint8_t* const inputs[8], const uint32_t key[8],
                               const ManyParams& params, uint32_t out_cvs[64]) {
  __m256i h[8];
  for (int j = 0; j < 8; ++j) h[j] = _mm256_set1_epi32(static_cast<int>(key[j]));
  alignas(32) uint32_t lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    // Adding in 64 bits before the split carries into the high word: from 0xFFFFFFFF, lane 1 gets
    // lo 0 and hi 1.
    uint64_t counter = params.counter + (params.increment_counter ? i : 0);
    lo[i] = static_cast<uint32_t>(counter);
    hi[i] = static_cast<uint32_t>(counter >> 32);
  }
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  for (size_t b = 0; b < params.blocks; ++b) {
    __m256i m[16];
    LoadMessage(inputs, b, m);
    uint32_t block_flags = params.flags | (b == 0 ? params.flags_start : 0) |
                           (b + 1 == params.blocks ? params.flags_end : 0);
    __m256i v[16];
    for (int j = 0; j < 8; ++j) v[j] = h[j];
    for (int j = 0; j < 4; ++j) v[8 + j] = _mm256_set1_epi32(static_cast<int>(kIv[j]));
    v[12] = counter_lo;
    v[13] = counter_hi;
    // The length is fixed, so only inputs made of full blocks can be hashed here.
    v[14] = _mm256_set1_epi32(64);
    v[15] = _mm256_set1_epi32(static_cast<int>(block_flags));
    for (int r = 0; r < 7; ++r) {
      const uint8_t* w = kSchedule[r];
      G(v, 0, 4, 8, 12, m[w[0]], m[w[1]]);
      G(v, 1, 5, 9, 13, m[w[2]], m[w[3]]);
      G(v, 2, 6, 10, 14, m[w[4]], m[w[5]]);
      G(v, 3, 7, 11, 15, m[w[6]], m[w[7]]);
      // The four calls above mix the columns of the 4x4 state, these four its diagonals.
      G(v, 0, 5, 10, 15, m[w[8]], m[w[9]]);
      G(v, 1, 6, 11, 12, m[w[10]], m[w[11]]);
      G(v, 2, 7, 8, 13, m[w[12]], m[w[13]]);
      G(v, 3, 4, 9, 14, m[w[14]], m[w[15]]);
    }
    for (int j = 0; j < 8; ++j) h[j] = Xor(v[j], v[j + 8]);
  }
  // Turns word j of every input into the whole chaining value of input i, ready to store in input
  // order.
  Transpose8(h);
  for (int i = 0; i < 8; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_cvs + 8 * i), h[i]);
  }
}

}  // namespace tivane::platform::crypto::blake3_impl
