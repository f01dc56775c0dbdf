#pragma once

// Internals shared by the BLAKE3 hasher and its SIMD chunk paths.

#include <cstddef>
#include <cstdint>

namespace tivane::platform::crypto::blake3_impl {

// Domain flags of a compression.
inline constexpr uint32_t kChunkStart = 1;
inline constexpr uint32_t kChunkEnd = 2;
inline constexpr uint32_t kParent = 4;
inline constexpr uint32_t kRoot = 8;
inline constexpr uint32_t kKeyedHash = 16;
inline constexpr uint32_t kDeriveKeyContext = 32;
inline constexpr uint32_t kDeriveKeyMaterial = 64;

inline constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order for each of the 7 rounds.
inline constexpr uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// Compresses one block (block_len bytes used, rest zero) into cv.
void CompressInPlace(uint32_t cv[8], const uint8_t block[64], uint32_t block_len,
                     uint64_t counter, uint32_t flags);
// The full 16-word output of one compression, as 64 bytes (root output).
void CompressXof(const uint32_t cv[8], const uint8_t block[64], uint32_t block_len,
                 uint64_t counter, uint32_t flags, uint8_t out[64]);

// Ordered: each one implies the CPU runs the ones before it.
enum class Backend { kPortable, kSse41, kAvx2, kAvx512 };

bool BackendSupported(Backend backend);
// The fastest backend this CPU runs, chosen once.
Backend BestBackend();

// Independent inputs of `blocks` 64-byte blocks each, laid out one after
// another: whole chunks (16 blocks, counter per chunk, start and end flags) or
// parents (one block of two child chaining values, counter 0).
struct ManyParams {
  size_t blocks;
  uint64_t counter;        // of the first input
  bool increment_counter;  // input i gets counter + i
  uint32_t flags;          // on every block
  uint32_t flags_start;    // on the first block of each input
  uint32_t flags_end;      // on the last block of each input
};

// Chaining values (8 words each) of `n` inputs; none of them may be the root.
void HashMany(Backend backend, const uint8_t* input, size_t n, const uint32_t key[8],
              const ManyParams& params, uint32_t* out_cvs);

// `n` whole chunks, the first with chunk counter `counter`.
void HashChunks(Backend backend, const uint8_t* input, size_t n, const uint32_t key[8],
                uint64_t counter, uint32_t flags, uint32_t* out_cvs);
// `n` parents of the 2n chaining values at child_cvs, in order.
void HashParents(Backend backend, const uint32_t* child_cvs, size_t n, const uint32_t key[8],
                 uint32_t flags, uint32_t* out_cvs);

// 16 (AVX-512), 8 (AVX2) or 4 (SSE4.1) inputs at once; only call where
// supported. Callers with fewer inputs repeat a pointer and drop lanes.
void HashMany16Avx512(const uint8_t* const inputs[16], const uint32_t key[8],
                      const ManyParams& params, uint32_t out_cvs[128]);
void HashMany8Avx2(const uint8_t* const inputs[8], const uint32_t key[8], const ManyParams& params,
                   uint32_t out_cvs[64]);
void HashMany4Sse41(const uint8_t* const inputs[4], const uint32_t key[8], const ManyParams& params,
                    uint32_t out_cvs[32]);

}  // namespace tivane::platform::crypto::blake3_impl
