// Portable BLAKE3 compression, and many-input hashing spread over the SIMD paths.

#include <bit>
#include <cstring>

#include "platform/crypto/blake3_impl.h"

namespace tivane::platform::crypto::blake3_impl {
namespace {

// n must be from 1 to 31, since shifting by 32 is undefined; G uses 16, 12, 8 and 7.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void Store32(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>(w);
  p[1] = static_cast<uint8_t>(w >> 8);
  p[2] = static_cast<uint8_t>(w >> 16);
  p[3] = static_cast<uint8_t>(w >> 24);
}

// Each line reads what the one before it wrote, so the order is fixed; the additions wrap modulo
// 2^32.
inline void G(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// Runs the 7 rounds; s ends as the 16-word state before the output xors.
inline void Permute(uint32_t s[16], const uint32_t cv[8], const uint8_t block[64],
                    uint32_t block_len, uint64_t counter, uint32_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) s[i] = cv[i];
  for (int i = 0; i < 4; ++i) s[8 + i] = kIv[i];
  s[12] = static_cast<uint32_t>(counter);
  s[13] = static_cast<uint32_t>(counter >> 32);
  s[14] = block_len;
  s[15] = flags;
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    // The schedule row picks the message order for this round, so m itself is never rearranged.
    const uint8_t* w = kSchedule[r];
    G(s, 0, 4, 8, 12, m[w[0]], m[w[1]]);
    G(s, 1, 5, 9, 13, m[w[2]], m[w[3]]);
    G(s, 2, 6, 10, 14, m[w[4]], m[w[5]]);
    G(s, 3, 7, 11, 15, m[w[6]], m[w[7]]);
    G(s, 0, 5, 10, 15, m[w[8]], m[w[9]]);
    G(s, 1, 6, 11, 12, m[w[10]], m[w[11]]);
    G(s, 2, 7, 8, 13, m[w[12]], m[w[13]]);
    G(s, 3, 4, 9, 14, m[w[14]], m[w[15]]);
  }
}

// Hashes one input after another, each made of p.blocks full blocks; n may be zero, which writes
// nothing.
void HashManyPortable(const uint8_t* input, size_t n, const uint32_t key[8],
                      const ManyParams& p, uint32_t* out_cvs) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t* cv = out_cvs + 8 * i;
    std::memcpy(cv, key, 32);
    const uint8_t* in = input + i * p.blocks * 64;
    uint64_t counter = p.counter + (p.increment_counter ? i : 0);
    for (size_t b = 0; b < p.blocks; ++b) {
      uint32_t block_flags =
          p.flags | (b == 0 ? p.flags_start : 0) | (b + 1 == p.blocks ? p.flags_end : 0);
      CompressInPlace(cv, in + 64 * b, 64, counter, block_flags);
    }
  }
}

}  // namespace

// Permute copies cv into the state first, so it can be overwritten with the result here.
void CompressInPlace(uint32_t cv[8], const uint8_t block[64], uint32_t block_len,
                     uint64_t counter, uint32_t flags) {
  uint32_t s[16];
  Permute(s, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
}

// The first 32 bytes are the value CompressInPlace would give; the other 32 mix in cv, which is
// still read after writing has begun, so out must not overlap it.
void CompressXof(const uint32_t cv[8], const uint8_t block[64], uint32_t block_len,
                 uint64_t counter, uint32_t flags, uint8_t out[64]) {
  uint32_t s[16];
  Permute(s, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    Store32(out + 4 * i, s[i] ^ s[i + 8]);
    Store32(out + 32 + 4 * i, s[i + 8] ^ cv[i]);
  }
}

bool BackendSupported(Backend backend) {
  __builtin_cpu_init();
  switch (backend) {
    case Backend::kPortable:
      return true;
    case Backend::kSse41:
      return __builtin_cpu_supports("sse4.1");
    case Backend::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Backend::kAvx512:
      // AVX2 is required as well, because HashMany gives the 8-lane code any remainder of 8 or
      // fewer inputs.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
  }
  return false;
}

Backend BestBackend() {
  // Detection runs once, on the first call; initialization of a local static is thread-safe.
  static const Backend best = [] {
    if (BackendSupported(Backend::kAvx512)) return Backend::kAvx512;
    if (BackendSupported(Backend::kAvx2)) return Backend::kAvx2;
    if (BackendSupported(Backend::kSse41)) return Backend::kSse41;
    return Backend::kPortable;
  }();
  return best;
}

// The inputs lie back to back, and out_cvs needs room for 8 * n words. The CPU must support the
// given backend, which is not checked again here.
void HashMany(Backend backend, const uint8_t* input, size_t n, const uint32_t key[8],
              const ManyParams& params, uint32_t* out_cvs) {
  // A SIMD call costs about the same with any number of live lanes, and
  // beats the portable path from three inputs on; a 16-lane call pays off
  // once more than 8 are left.
  constexpr size_t kMinSimdInputs = 3;
  const size_t stride = params.blocks * 64;
  ManyParams p = params;
  while (backend != Backend::kPortable && n >= kMinSimdInputs) {
    // On AVX2, 11 inputs take a full call and one with 3 live lanes, while 10 take one call and
    // leave 2 to the portable path. The comparison relies on kAvx512 being ordered after kAvx2.
    size_t lanes = backend == Backend::kAvx512 && n > 8 ? 16 : backend >= Backend::kAvx2 ? 8 : 4;
    size_t live = n < lanes ? n : lanes;
    const uint8_t* inputs[16];
    // Spare lanes repeat the last live input, so that they read valid memory.
    for (size_t i = 0; i < lanes; ++i) inputs[i] = input + (i < live ? i : live - 1) * stride;
    uint32_t cvs[128];
    if (lanes == 16) {
      HashMany16Avx512(inputs, key, p, cvs);
    } else if (lanes == 8) {
      HashMany8Avx2(inputs, key, p, cvs);
    } else {
      HashMany4Sse41(inputs, key, p, cvs);
    }
    // The SIMD calls write every lane, which could run past the end of out_cvs; only the live
    // results are copied from the local buffer.
    std::memcpy(out_cvs, cvs, live * 32);
    input += live * stride;
    // Keeps chunk numbers continuous across calls, while parents stay at their fixed counter.
    if (p.increment_counter) p.counter += live;
    out_cvs += live * 8;
    n -= live;
  }
  HashManyPortable(input, n, key, p, out_cvs);
}

// Takes full chunks only, 16 blocks of 64 bytes each; input i is hashed with counter + i.
void HashChunks(Backend backend, const uint8_t* input, size_t n, const uint32_t key[8],
                uint64_t counter, uint32_t flags, uint32_t* out_cvs) {
  HashMany(backend, input, n, key, {16, counter, true, flags, kChunkStart, kChunkEnd}, out_cvs);
}

// n counts parents, so child_cvs holds 2 * n values of 32 bytes, and each pair forms one 64-byte
// block. For n = 8, 16 values become 8.
void HashParents(Backend backend, const uint32_t* child_cvs, size_t n, const uint32_t key[8],
                 uint32_t flags, uint32_t* out_cvs) {
  // A parent's block is its children's chaining values, adjacent in memory
  // and already little-endian on the CPUs this runs on.
  static_assert(std::endian::native == std::endian::little);
  HashMany(backend, reinterpret_cast<const uint8_t*>(child_cvs), n, key,
           {1, 0, false, flags | kParent, 0, 0}, out_cvs);
}

}  // namespace tivane::platform::crypto::blake3_impl
