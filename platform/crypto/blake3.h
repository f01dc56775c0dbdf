#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tivane::platform::crypto {

inline constexpr size_t kBlake3OutLen = 32;
inline constexpr size_t kBlake3KeyLen = 32;
inline constexpr size_t kBlake3BlockLen = 64;
inline constexpr size_t kBlake3ChunkLen = 1024;

// Incremental BLAKE3 in its three modes. The digest does not depend on how the
// input is split across Update calls. Finalize does not change the state: it
// may be called more than once, and Update may go on afterwards. Not
// thread-safe; copy the hasher to fork a prefix.
class Blake3 {
 public:
  // Plain hash.
  Blake3();
  // Keyed hash (a MAC / PRF) under a 32-byte key.
  static Blake3 Keyed(std::span<const uint8_t, kBlake3KeyLen> key);
  // Key derivation: the context should be a hard-coded, globally unique,
  // application-specific string; the key material goes in through Update.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const uint8_t> input);
  void Update(std::string_view input);

  // Writes out.size() bytes of output (any length: BLAKE3 is an XOF).
  void Finalize(std::span<uint8_t> out) const;
  // Same stream, starting at byte `offset` of the output.
  void FinalizeSeek(uint64_t offset, std::span<uint8_t> out) const;
  std::array<uint8_t, kBlake3OutLen> Finalize() const;

 private:
  // 2^54 chunks of 1 KiB cover any 64-bit input length.
  static constexpr size_t kMaxTreeDepth = 54;
  // Whole chunks hashed together, and merged into one subtree when aligned.
  static constexpr size_t kSubtreeChunks = 16;

  Blake3(const uint32_t key[8], uint32_t flags);
  void UpdateChunk(const uint8_t* input, size_t len);
  void HashWholeChunks(const uint8_t* input, size_t n);
  void FinishChunk();
  // Pushes the chaining value of the count-th subtree of its size.
  void PushCv(const uint32_t cv[8], uint64_t count);

  uint32_t key_[8];
  uint32_t flags_;
  // Current chunk.
  uint32_t cv_[8];
  uint64_t chunk_counter_ = 0;
  uint8_t block_[kBlake3BlockLen] = {};
  uint8_t block_len_ = 0;
  uint8_t blocks_compressed_ = 0;
  // Chaining values of complete subtrees, merged lazily so that the last
  // chunk is never merged before we know whether it is the root.
  uint32_t stack_[kMaxTreeDepth][8];
  uint8_t stack_len_ = 0;
};

std::array<uint8_t, kBlake3OutLen> Blake3Hash(std::span<const uint8_t> input);
std::array<uint8_t, kBlake3OutLen> Blake3KeyedHash(std::span<const uint8_t, kBlake3KeyLen> key,
                                                   std::span<const uint8_t> input);
// Derives out.size() bytes from key material under a fixed context string.
void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material,
                     std::span<uint8_t> out);

}  // namespace tivane::platform::crypto
