#include "platform/crypto/aes_gcm.h"

#include <cpuid.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

#include "platform/crypto/immintrin_quiet.h"

// GHASH is computed as POLYVAL over byte-reversed blocks (RFC 8452,
// appendix A): with H' = mulX(reverse(H)), GHASH(H, X...) =
// reverse(POLYVAL(H', reverse(X)...)), whose product a*b*x^-128 reduces by
// two folds of 64 bits with no bit reflection.

#define TIVANE_GCM __attribute__((target("avx2,aes,pclmul,vaes,vpclmulqdq")))
#define TIVANE_GCM512 \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx2,aes,pclmul,vaes,vpclmulqdq")))

namespace tivane::platform::crypto {
namespace {

constexpr int kPowers = AesGcm::kPowers;
// Blocks and bytes per step of the bulk loop on each width.
constexpr int kYmmBlocks = 16;
constexpr size_t kWide = kYmmBlocks * 16;
constexpr int kZmmBlocks = 32;
constexpr size_t kWide512 = kZmmBlocks * 16;
static_assert(kZmmBlocks <= kPowers);

TIVANE_GCM inline __m128i Reverse(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}
TIVANE_GCM inline __m256i Reverse2(__m256i x) {
  const __m256i m = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,  //
                                    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm256_shuffle_epi8(x, m);
}

TIVANE_GCM inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
TIVANE_GCM inline void Store(uint8_t* p, __m128i x) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
}

// (hi:lo) * x^-128 mod x^128 + x^127 + x^126 + x^121 + 1.
TIVANE_GCM inline __m128i Reduce(__m128i lo, __m128i hi) {
  const __m128i poly = _mm_set_epi64x(static_cast<long long>(0xC200000000000000ULL), 1);
  __m128i t = _mm_clmulepi64_si128(lo, poly, 0x10);
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), t);
  t = _mm_clmulepi64_si128(lo, poly, 0x10);
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), t);
  return _mm_xor_si128(hi, lo);
}

TIVANE_GCM inline __m128i Dot(__m128i a, __m128i b) {
  __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  return Reduce(lo, hi);
}

TIVANE_GCM inline __m128i EncryptBlock(const uint8_t (*rk)[16], int rounds, __m128i x) {
  x = _mm_xor_si128(x, Load(rk[0]));
  for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, Load(rk[r]));
  return _mm_aesenclast_si128(x, Load(rk[rounds]));
}

TIVANE_GCM inline __m128i Expand128Step(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xff);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 8));
  return _mm_xor_si128(key, assist);
}

template <int kRcon>
TIVANE_GCM inline __m128i Next128(__m128i key) {
  return Expand128Step(key, _mm_aeskeygenassist_si128(key, kRcon));
}

// The odd round keys of AES-256 take SubWord without the rotation.
TIVANE_GCM inline __m128i Expand256Odd(__m128i odd, __m128i even) {
  const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa);
  odd = _mm_xor_si128(odd, _mm_slli_si128(odd, 4));
  odd = _mm_xor_si128(odd, _mm_slli_si128(odd, 8));
  return _mm_xor_si128(odd, assist);
}

TIVANE_GCM void ExpandKey128(const uint8_t* key, uint8_t (*rk)[16]) {
  __m128i k = Load(key);
  Store(rk[0], k);
  k = Next128<0x01>(k), Store(rk[1], k);
  k = Next128<0x02>(k), Store(rk[2], k);
  k = Next128<0x04>(k), Store(rk[3], k);
  k = Next128<0x08>(k), Store(rk[4], k);
  k = Next128<0x10>(k), Store(rk[5], k);
  k = Next128<0x20>(k), Store(rk[6], k);
  k = Next128<0x40>(k), Store(rk[7], k);
  k = Next128<0x80>(k), Store(rk[8], k);
  k = Next128<0x1b>(k), Store(rk[9], k);
  k = Next128<0x36>(k), Store(rk[10], k);
}

// Round keys 2i and 2i + 1 of AES-256 from the two before them.
template <int kRcon>
TIVANE_GCM inline void Next256(__m128i& a, __m128i& b, uint8_t (*rk)[16], int i) {
  a = Expand128Step(a, _mm_aeskeygenassist_si128(b, kRcon));
  Store(rk[2 * i], a);
  if (i == 7) return;  // 15 round keys
  b = Expand256Odd(b, a);
  Store(rk[2 * i + 1], b);
}

TIVANE_GCM void ExpandKey256(const uint8_t* key, uint8_t (*rk)[16]) {
  __m128i a = Load(key), b = Load(key + 16);
  Store(rk[0], a);
  Store(rk[1], b);
  Next256<0x01>(a, b, rk, 1);
  Next256<0x02>(a, b, rk, 2);
  Next256<0x04>(a, b, rk, 3);
  Next256<0x08>(a, b, rk, 4);
  Next256<0x10>(a, b, rk, 5);
  Next256<0x20>(a, b, rk, 6);
  Next256<0x40>(a, b, rk, 7);
}

// The counter block of a counter value: the nonce, then the value big-endian.
TIVANE_GCM inline __m128i CounterBlock(const uint8_t* first, uint32_t counter) {
  return _mm_insert_epi32(Load(first), static_cast<int>(__builtin_bswap32(counter)), 3);
}

TIVANE_GCM void SetUp(const uint8_t* key, size_t size, uint8_t (*rk)[16], uint8_t (*powers)[16],
                      int* rounds) {
  if (size == 16) {
    ExpandKey128(key, rk);
    *rounds = 10;
  } else {
    ExpandKey256(key, rk);
    *rounds = 14;
  }
  const __m128i h = Reverse(EncryptBlock(rk, *rounds, _mm_setzero_si128()));
  // mulX: one bit up, x^128 folded back in.
  alignas(16) uint64_t v[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(v), h);
  const bool carry = (v[1] >> 63) != 0;
  v[1] = v[1] << 1 | v[0] >> 63;
  v[0] <<= 1;
  if (carry) {
    v[1] ^= 0xC200000000000000ULL;
    v[0] ^= 1;
  }
  __m128i p = _mm_load_si128(reinterpret_cast<const __m128i*>(v));
  const __m128i h1 = p;
  Store(powers[kPowers - 1], p);
  for (int i = kPowers - 2; i >= 0; --i) {
    p = Dot(p, h1);
    Store(powers[i], p);
  }
}

TIVANE_GCM void Absorb(uint8_t* acc, const uint8_t (*powers)[16], __m128i block) {
  Store(acc, Dot(_mm_xor_si128(Load(acc), Reverse(block)), Load(powers[kPowers - 1])));
}

// Two products, unreduced, added to lo, hi and the middle terms.
TIVANE_GCM inline void Mul(__m256i d, __m256i h, __m256i& lo, __m256i& hi, __m256i& mid) {
  lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(d, h, 0x00));
  hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(d, h, 0x11));
  mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(d, h, 0x01));
  mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(d, h, 0x10));
}

// The sums of both lanes' products, reduced.
TIVANE_GCM inline __m128i FoldReduce(__m256i lo, __m256i hi, __m256i mid) {
  __m128i l = _mm_xor_si128(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
  __m128i h = _mm_xor_si128(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
  const __m128i m = _mm_xor_si128(_mm256_castsi256_si128(mid), _mm256_extracti128_si256(mid, 1));
  l = _mm_xor_si128(l, _mm_slli_si128(m, 8));
  h = _mm_xor_si128(h, _mm_srli_si128(m, 8));
  return Reduce(l, h);
}

// The blocks of `pairs` registers into the hash, one reduction for all;
// block i is taken with hp[i], so hp ends with H^1 at the last block. When
// `odd`, the last register holds one block (its upper lane zero).
TIVANE_GCM inline __m128i HashPairs(__m128i acc, const uint8_t (*hp)[16], const __m256i* text,
                                    size_t pairs, bool odd) {
  __m256i lo = _mm256_setzero_si256(), hi = lo, mid = lo;
  for (size_t j = 0; j < pairs; ++j) {
    __m256i t = Reverse2(text[j]);
    if (j == 0) t = _mm256_xor_si256(t, _mm256_zextsi128_si256(acc));
    const __m256i h = odd && j + 1 == pairs
                          ? _mm256_zextsi128_si256(Load(hp[2 * j]))
                          : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hp[2 * j]));
    Mul(t, h, lo, hi, mid);
  }
  return FoldReduce(lo, hi, mid);
}

// The counters of the next two blocks, byte-reversed so that one 32-bit add
// steps them.
TIVANE_GCM inline __m256i FirstCounters(const uint8_t* first, uint32_t counter) {
  const __m256i base = Reverse2(_mm256_broadcastsi128_si256(Load(first)));
  return _mm256_add_epi32(base, _mm256_set_epi32(0, 0, 0, static_cast<int>(counter + 1), 0, 0, 0,
                                                 static_cast<int>(counter)));
}

// kWide bytes at a time: the keystream of 2N counters, the ciphertext into
// the hash.
TIVANE_GCM void Bulk(const uint8_t (*rk)[16], int rounds, const uint8_t (*powers)[16],
                     const uint8_t* first, uint32_t* counter, uint8_t* acc_bytes, const uint8_t* in,
                     uint8_t* out, size_t steps, bool encrypt) {
  constexpr int N = kWide / 32;
  __m256i keys[15];
  for (int r = 0; r <= rounds; ++r) keys[r] = _mm256_broadcastsi128_si256(Load(rk[r]));
  const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
  __m256i c = FirstCounters(first, *counter);
  __m128i acc = Load(acc_bytes);
  for (size_t i = 0; i < steps; ++i, in += kWide, out += kWide) {
    __m256i x[N], d[N];
    for (int j = 0; j < N; ++j) {
      x[j] = _mm256_xor_si256(Reverse2(c), keys[0]);
      c = _mm256_add_epi32(c, two);
    }
    for (int r = 1; r < rounds; ++r) {
      for (int j = 0; j < N; ++j) x[j] = _mm256_aesenc_epi128(x[j], keys[r]);
    }
    const __m256i* src = reinterpret_cast<const __m256i*>(in);
    __m256i* dst = reinterpret_cast<__m256i*>(out);
    for (int j = 0; j < N; ++j) {
      x[j] = _mm256_aesenclast_epi128(x[j], keys[rounds]);
      d[j] = _mm256_loadu_si256(src + j);
      x[j] = _mm256_xor_si256(d[j], x[j]);
      _mm256_storeu_si256(dst + j, x[j]);
      // The hash takes the ciphertext from d either way: choosing between
      // the arrays by pointer put both on the stack, some 6% of a seal.
      if (encrypt) d[j] = x[j];
    }
    acc = HashPairs(acc, powers + (kPowers - kYmmBlocks), d, N, false);
  }
  Store(acc_bytes, acc);
  *counter += static_cast<uint32_t>(steps * (kWide / 16));
}

// 1 to kYmmBlocks - 1 whole blocks: their keystream two at a time (the last
// block's pair-mate is thrown away), the hash with one reduction.
TIVANE_GCM void Tail(const uint8_t (*rk)[16], int rounds, const uint8_t (*powers)[16],
                     const uint8_t* first, uint32_t* counter, uint8_t* acc_bytes, const uint8_t* in,
                     uint8_t* out, size_t blocks, bool encrypt) {
  const size_t pairs = (blocks + 1) / 2;
  const bool odd = (blocks & 1) != 0;
  __m256i x[kYmmBlocks / 2], d[kYmmBlocks / 2];
  const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
  __m256i c = FirstCounters(first, *counter);
  const __m256i k0 = _mm256_broadcastsi128_si256(Load(rk[0]));
  for (size_t j = 0; j < pairs; ++j) {
    x[j] = _mm256_xor_si256(Reverse2(c), k0);
    c = _mm256_add_epi32(c, two);
  }
  for (int r = 1; r < rounds; ++r) {
    const __m256i k = _mm256_broadcastsi128_si256(Load(rk[r]));
    for (size_t j = 0; j < pairs; ++j) x[j] = _mm256_aesenc_epi128(x[j], k);
  }
  const __m256i last = _mm256_broadcastsi128_si256(Load(rk[rounds]));
  for (size_t j = 0; j < pairs; ++j) {
    x[j] = _mm256_aesenclast_epi128(x[j], last);
    if (odd && j + 1 == pairs) {
      d[j] = _mm256_zextsi128_si256(Load(in + 32 * j));
      const __m128i o = _mm_xor_si128(_mm256_castsi256_si128(d[j]), _mm256_castsi256_si128(x[j]));
      Store(out + 32 * j, o);
      x[j] = _mm256_zextsi128_si256(o);
    } else {
      d[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j));
      x[j] = _mm256_xor_si256(d[j], x[j]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), x[j]);
    }
    if (encrypt) d[j] = x[j];
  }
  Store(acc_bytes, HashPairs(Load(acc_bytes), powers + (kPowers - blocks), d, pairs, odd));
  *counter += static_cast<uint32_t>(blocks);
}

TIVANE_GCM512 inline __m512i Reverse4(__m512i x) {
  return _mm512_shuffle_epi8(x, _mm512_broadcast_i32x4(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                                                    10, 11, 12, 13, 14, 15)));
}

// The lanes of the first `blocks` blocks (1 to 4) of a register, for masked
// loads and stores by 64-bit words.
TIVANE_GCM512 inline __mmask8 LaneMask(size_t blocks) {
  return static_cast<__mmask8>((1u << (2 * blocks)) - 1);
}

// Four products, unreduced, added to lo, hi and the middle terms.
TIVANE_GCM512 inline void Mul4(__m512i d, __m512i h, __m512i& lo, __m512i& hi, __m512i& mid) {
  lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(d, h, 0x00));
  hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(d, h, 0x11));
  // mid ^= d*h (01) ^ d*h (10), in one instruction.
  mid = _mm512_ternarylogic_epi64(mid, _mm512_clmulepi64_epi128(d, h, 0x01),
                                  _mm512_clmulepi64_epi128(d, h, 0x10), 0x96);
}

TIVANE_GCM512 inline __m256i Halves(__m512i x) {
  return _mm256_xor_si256(_mm512_castsi512_si256(x), _mm512_extracti64x4_epi64(x, 1));
}

// The blocks of `quads` registers into the hash, one reduction for all;
// block i is taken with hp[i], so hp ends with H^1 at the last block. The
// last register holds `last` blocks (1 to 4): the powers of the others are
// not read, and zero, their products are.
TIVANE_GCM512 inline __m128i HashQuads(__m128i acc, const uint8_t (*hp)[16], const __m512i* text,
                                       size_t quads, size_t last) {
  __m512i lo = _mm512_setzero_si512(), hi = lo, mid = lo;
  for (size_t j = 0; j < quads; ++j) {
    __m512i t = Reverse4(text[j]);
    if (j == 0) t = _mm512_xor_si512(t, _mm512_zextsi128_si512(acc));
    const __m512i h = j + 1 == quads && last < 4
                          ? _mm512_maskz_loadu_epi64(LaneMask(last), hp[4 * j])
                          : _mm512_loadu_si512(hp[4 * j]);
    Mul4(t, h, lo, hi, mid);
  }
  return FoldReduce(Halves(lo), Halves(hi), Halves(mid));
}

// The counters of the next four blocks, byte-reversed so that one 32-bit
// add steps them.
TIVANE_GCM512 inline __m512i FirstCounters4(const uint8_t* first, uint32_t counter) {
  const __m512i base = Reverse4(_mm512_broadcast_i32x4(Load(first)));
  const auto c = [counter](uint32_t i) { return static_cast<int>(counter + i); };
  return _mm512_add_epi32(
      base, _mm512_set_epi32(0, 0, 0, c(3), 0, 0, 0, c(2), 0, 0, 0, c(1), 0, 0, 0, c(0)));
}

// kWide512 bytes at a time, as Bulk on registers twice as wide.
TIVANE_GCM512 void Bulk512(const uint8_t (*rk)[16], int rounds, const uint8_t (*powers)[16],
                           const uint8_t* first, uint32_t* counter, uint8_t* acc_bytes,
                           const uint8_t* in, uint8_t* out, size_t steps, bool encrypt) {
  constexpr int N = kZmmBlocks / 4;
  __m512i keys[15];
  for (int r = 0; r <= rounds; ++r) keys[r] = _mm512_broadcast_i32x4(Load(rk[r]));
  const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
  __m512i c = FirstCounters4(first, *counter);
  __m128i acc = Load(acc_bytes);
  for (size_t i = 0; i < steps; ++i, in += kWide512, out += kWide512) {
    __m512i x[N], d[N];
    for (int j = 0; j < N; ++j) {
      x[j] = _mm512_xor_si512(Reverse4(c), keys[0]);
      c = _mm512_add_epi32(c, four);
    }
    for (int r = 1; r < rounds; ++r) {
      for (int j = 0; j < N; ++j) x[j] = _mm512_aesenc_epi128(x[j], keys[r]);
    }
    for (int j = 0; j < N; ++j) {
      x[j] = _mm512_aesenclast_epi128(x[j], keys[rounds]);
      d[j] = _mm512_loadu_si512(in + 64 * j);
      x[j] = _mm512_xor_si512(d[j], x[j]);
      _mm512_storeu_si512(out + 64 * j, x[j]);
      if (encrypt) d[j] = x[j];
    }
    acc = HashQuads(acc, powers + (kPowers - kZmmBlocks), d, N, 4);
  }
  Store(acc_bytes, acc);
  *counter += static_cast<uint32_t>(steps * kZmmBlocks);
}

// 1 to kZmmBlocks - 1 whole blocks: their keystream four at a time, the
// last register's loads and stores masked to its blocks, the hash with one
// reduction.
TIVANE_GCM512 void Tail512(const uint8_t (*rk)[16], int rounds, const uint8_t (*powers)[16],
                           const uint8_t* first, uint32_t* counter, uint8_t* acc_bytes,
                           const uint8_t* in, uint8_t* out, size_t blocks, bool encrypt) {
  const size_t quads = (blocks + 3) / 4, last = blocks - 4 * (quads - 1);
  __m512i x[kZmmBlocks / 4], d[kZmmBlocks / 4];
  const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
  __m512i c = FirstCounters4(first, *counter);
  const __m512i k0 = _mm512_broadcast_i32x4(Load(rk[0]));
  for (size_t j = 0; j < quads; ++j) {
    x[j] = _mm512_xor_si512(Reverse4(c), k0);
    c = _mm512_add_epi32(c, four);
  }
  for (int r = 1; r < rounds; ++r) {
    const __m512i k = _mm512_broadcast_i32x4(Load(rk[r]));
    for (size_t j = 0; j < quads; ++j) x[j] = _mm512_aesenc_epi128(x[j], k);
  }
  const __m512i k_last = _mm512_broadcast_i32x4(Load(rk[rounds]));
  const __mmask8 mask = LaneMask(last);
  for (size_t j = 0; j < quads; ++j) {
    x[j] = _mm512_aesenclast_epi128(x[j], k_last);
    const bool part = j + 1 == quads;
    d[j] = part ? _mm512_maskz_loadu_epi64(mask, in + 64 * j) : _mm512_loadu_si512(in + 64 * j);
    x[j] = _mm512_xor_si512(d[j], x[j]);
    if (part) {
      _mm512_mask_storeu_epi64(out + 64 * j, mask, x[j]);
    } else {
      _mm512_storeu_si512(out + 64 * j, x[j]);
    }
    if (encrypt) d[j] = x[j];
  }
  Store(acc_bytes, HashQuads(Load(acc_bytes), powers + (kPowers - blocks), d, quads, last));
  *counter += static_cast<uint32_t>(blocks);
}

TIVANE_GCM void NextStream(const uint8_t (*rk)[16], int rounds, const uint8_t* first,
                           uint32_t* counter, uint8_t* stream) {
  Store(stream, EncryptBlock(rk, rounds, CounterBlock(first, (*counter)++)));
}

TIVANE_GCM void StartMessage(const uint8_t (*rk)[16], int rounds, const uint8_t (*powers)[16],
                             const uint8_t* nonce, const uint8_t* aad, size_t aad_len,
                             uint8_t* first, uint8_t* tag_mask, uint8_t* acc) {
  std::memcpy(first, nonce, 12);
  std::memset(first + 12, 0, 4);
  Store(tag_mask, EncryptBlock(rk, rounds, CounterBlock(first, 1)));
  Store(acc, _mm_setzero_si128());
  for (; aad_len >= 16; aad += 16, aad_len -= 16) Absorb(acc, powers, Load(aad));
  if (aad_len > 0) {
    alignas(16) uint8_t last[16] = {};
    std::memcpy(last, aad, aad_len);
    Absorb(acc, powers, Load(last));
  }
}

TIVANE_GCM void AbsorbBlock(uint8_t* acc, const uint8_t (*powers)[16], const uint8_t* block) {
  Absorb(acc, powers, Load(block));
}

TIVANE_GCM void FinishMessage(uint8_t* acc, const uint8_t (*powers)[16], uint64_t aad_len,
                              uint64_t text_len, const uint8_t* tag_mask, uint8_t* tag) {
  // The lengths block, in bits, already byte-reversed.
  const __m128i lengths =
      _mm_set_epi64x(static_cast<long long>(aad_len * 8), static_cast<long long>(text_len * 8));
  Store(acc, Dot(_mm_xor_si128(Load(acc), lengths), Load(powers[kPowers - 1])));
  Store(tag, _mm_xor_si128(Reverse(Load(acc)), Load(tag_mask)));
}

bool Detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool aes = (c & bit_AES) != 0, pclmul = (c & bit_PCLMUL) != 0;
  const bool osxsave = (c & bit_OSXSAVE) != 0, avx = (c & bit_AVX) != 0;
  if (!aes || !pclmul || !osxsave || !avx) return false;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;  // the OS saves the YMM state
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & bit_AVX2) != 0 && (c & bit_VAES) != 0 && (c & bit_VPCLMULQDQ) != 0;
}

// AVX-512 F, BW and VL, with the OS saving the opmask and all of the zmm
// registers.
bool DetectZmm() {
  if (!AesGcm::Supported()) return false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  if ((b & bit_AVX512F) == 0 || (b & bit_AVX512BW) == 0 || (b & bit_AVX512VL) == 0) return false;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0xe6) == 0xe6;
}

std::atomic<internal::Width> chosen_width{internal::Width::kZmm};

}  // namespace

bool AesGcm::Supported() {
  static const bool supported = Detect();
  return supported;
}

AesGcm::~AesGcm() {
  OPENSSL_cleanse(round_keys_, sizeof round_keys_);
  OPENSSL_cleanse(powers_, sizeof powers_);
  OPENSSL_cleanse(stream_, sizeof stream_);
  OPENSSL_cleanse(tag_mask_, sizeof tag_mask_);
}

namespace internal {

Width WidestWidth() {
  static const Width widest = DetectZmm() ? Width::kZmm : Width::kYmm;
  return widest;
}

void SetWidth(Width w) { chosen_width = w < WidestWidth() ? w : WidestWidth(); }

}  // namespace internal

bool AesGcm::SetKey(std::span<const uint8_t> key) {
  if ((key.size() != 16 && key.size() != 32) || !Supported()) return false;
  zmm_ = chosen_width.load() == internal::Width::kZmm &&
         internal::WidestWidth() == internal::Width::kZmm;
  SetUp(key.data(), key.size(), round_keys_, powers_, &rounds_);
  return true;
}

void AesGcm::Start(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad) {
  StartMessage(round_keys_, rounds_, powers_, nonce.data(), aad.data(), aad.size(), first_block_,
               tag_mask_, acc_);
  counter_ = 2;
  aad_len_ = aad.size();
  text_len_ = 0;
}

void AesGcm::Encrypt(const uint8_t* in, uint8_t* out, size_t n) { Crypt(in, out, n, true); }
void AesGcm::Decrypt(const uint8_t* in, uint8_t* out, size_t n) { Crypt(in, out, n, false); }

void AesGcm::Crypt(const uint8_t* in, uint8_t* out, size_t n, bool encrypt) {
  // A block begun by the last piece: its keystream and its ciphertext so far.
  size_t at = text_len_ % 16;
  text_len_ += n;
  if (at != 0) {
    const size_t k = n < 16 - at ? n : 16 - at;
    for (size_t i = 0; i < k; ++i) {
      const uint8_t ct = encrypt ? static_cast<uint8_t>(in[i] ^ stream_[at + i]) : in[i];
      out[i] = static_cast<uint8_t>(in[i] ^ stream_[at + i]);
      partial_[at + i] = ct;
    }
    in += k, out += k, n -= k;
    if (at + k < 16) return;
    AbsorbBlock(acc_, powers_, partial_);
  }
  const size_t wide = zmm_ ? kWide512 : kWide;
  if (n >= wide) {
    const size_t steps = n / wide;
    (zmm_ ? Bulk512 : Bulk)(round_keys_, rounds_, powers_, first_block_, &counter_, acc_, in, out,
                            steps, encrypt);
    in += steps * wide, out += steps * wide, n -= steps * wide;
  }
  if (n >= 16) {
    const size_t blocks = n / 16;
    (zmm_ ? Tail512 : Tail)(round_keys_, rounds_, powers_, first_block_, &counter_, acc_, in, out,
                            blocks, encrypt);
    in += blocks * 16, out += blocks * 16, n -= blocks * 16;
  }
  if (n > 0) {
    // Less than a block: its keystream kept for the next piece.
    NextStream(round_keys_, rounds_, first_block_, &counter_, stream_);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t ct = encrypt ? static_cast<uint8_t>(in[i] ^ stream_[i]) : in[i];
      out[i] = static_cast<uint8_t>(in[i] ^ stream_[i]);
      partial_[i] = ct;
    }
  }
}

void AesGcm::Finish(uint8_t tag[kTagSize]) {
  if (const size_t at = text_len_ % 16; at != 0) {
    std::memset(partial_ + at, 0, 16 - at);
    AbsorbBlock(acc_, powers_, partial_);
  }
  FinishMessage(acc_, powers_, aad_len_, text_len_, tag_mask_, tag);
}

}  // namespace tivane::platform::crypto
