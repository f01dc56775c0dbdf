/*
 * Hashes a byte stream with BLAKE3 by cutting it into 1024-byte chunks and merging their chaining
 * values into a binary tree. Update sends runs of whole chunks to HashWholeChunks and the rest to
 * UpdateChunk; finished values from both paths reach PushCv, which keeps a stack of complete
 * subtrees. The newest chunk stays open in the hasher, because only finalization can tell that it
 * is the last. FinalizeSeek folds that chunk with the stack into the root node and reads output
 * from it. The keyed and derivation modes differ only in the starting key words and the flags.
 */
#include "platform/crypto/blake3.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/blake3_impl.h"

namespace tivane::platform::crypto {
namespace {

using namespace blake3_impl;

// Builds each word by shifts, so the result is little-endian on any host and the input needs no
// alignment.
void WordsFromBytes(const uint8_t* in, uint32_t* out, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    out[i] = uint32_t{in[4 * i]} | uint32_t{in[4 * i + 1]} << 8 | uint32_t{in[4 * i + 2]} << 16 |
             uint32_t{in[4 * i + 3]} << 24;
  }
}

void BytesFromWords(const uint32_t* in, uint8_t* out, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(in[i] >> (8 * b));
  }
}

// A node whose compression has not run yet: either turned into a chaining
// value for its parent, or, at the root, into output bytes.
struct Node {
  uint32_t cv[8];
  uint8_t block[64];
  uint32_t block_len;
  uint64_t counter;
  uint32_t flags;

  // Works on a copy of cv, since CompressInPlace overwrites the value it is given and the node
  // must stay unchanged.
  void ChainingValue(uint32_t out[8]) const {
    std::memcpy(out, cv, 32);
    CompressInPlace(out, block, block_len, counter, flags);
  }

  // Each 64 bytes of output are a new compression of the same node with only the counter changed,
  // so any offset is reached directly. Offset 130 gives block 2 and skip 2: the first pass yields
  // at most 62 bytes, later ones start at byte 0 of their block.
  void RootBytes(uint64_t offset, std::span<uint8_t> out) const {
    uint64_t block_counter = offset / 64;
    size_t skip = offset % 64;
    uint8_t buf[64];
    for (size_t pos = 0; pos < out.size(); ++block_counter) {
      CompressXof(cv, block, block_len, block_counter, flags | kRoot, buf);
      size_t take = std::min(out.size() - pos, size_t{64} - skip);
      std::memcpy(out.data() + pos, buf + skip, take);
      pos += take;
      skip = 0;
    }
  }
};

// A parent starts from the key, and its children fill the block, left half first; swapping them
// would change the hash.
Node ParentNode(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8],
                uint32_t flags) {
  Node n;
  std::memcpy(n.cv, key, 32);
  BytesFromWords(left, n.block, 8);
  BytesFromWords(right, n.block + 32, 8);
  n.block_len = 64;
  n.counter = 0;
  n.flags = flags | kParent;
  return n;
}

// The current chunk, ready for its last compression.
Node ChunkNode(const uint32_t cv[8], const uint8_t* block, uint8_t block_len, uint64_t counter,
               uint32_t flags, bool started) {
  Node n{};  // zero padding after block_len matters
  std::memcpy(n.cv, cv, 32);
  std::memcpy(n.block, block, block_len);
  n.block_len = block_len;
  n.counter = counter;
  // A chunk of 64 bytes or fewer has compressed nothing yet, so its last block is also its first
  // and carries both flags.
  n.flags = flags | kChunkEnd | (started ? 0 : kChunkStart);
  return n;
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

// key_ stays fixed as the starting value of each chunk and parent, while cv_ runs on through the
// current chunk.
Blake3::Blake3(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  std::memcpy(cv_, key, sizeof cv_);
}

Blake3 Blake3::Keyed(std::span<const uint8_t, kBlake3KeyLen> key) {
  uint32_t words[8];
  WordsFromBytes(key.data(), words, 8);
  return Blake3(words, kKeyedHash);
}

Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.Update(context);
  std::array<uint8_t, 32> context_key = context_hasher.Finalize();
  uint32_t words[8];
  WordsFromBytes(context_key.data(), words, 8);
  return Blake3(words, kDeriveKeyMaterial);
}

void Blake3::Update(std::string_view input) {
  Update(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
}

void Blake3::Update(std::span<const uint8_t> input) {
  const uint8_t* p = input.data();
  size_t len = input.size();
  while (len > 0) {
    // UpdateChunk holds back the last block, so a full chunk shows here as 15 compressed blocks
    // plus 64 buffered bytes: 15 * 64 + 64 = 1024.
    size_t chunk_len = size_t{blocks_compressed_} * kBlake3BlockLen + block_len_;
    if (chunk_len == kBlake3ChunkLen) {
      FinishChunk();  // more input follows, so this chunk is not the root
      chunk_len = 0;
    }
    // With 2048 bytes left, (2048 - 1) / 1024 takes one chunk here and leaves the other for
    // UpdateChunk.
    if (chunk_len == 0 && len > kBlake3ChunkLen) {
      // Whole chunks straight from the input, always leaving a tail that
      // might turn out to be the root chunk.
      size_t n = std::min((len - 1) / kBlake3ChunkLen, kSubtreeChunks);
      // At chunk 5, for instance, at most 11 chunks are taken, so the next run starts at 16 and
      // can form a full subtree.
      n = std::min(n, kSubtreeChunks - chunk_counter_ % kSubtreeChunks);  // stay aligned
      HashWholeChunks(p, n);
      p += n * kBlake3ChunkLen;
      len -= n * kBlake3ChunkLen;
      continue;
    }
    size_t take = std::min(len, kBlake3ChunkLen - chunk_len);
    UpdateChunk(p, take);
    p += take;
    len -= take;
  }
}

// Needs an empty current chunk, more input after the run, and a run that does not cross a multiple
// of kSubtreeChunks; Update ensures all three.
void Blake3::HashWholeChunks(const uint8_t* input, size_t n) {
  const Backend backend = BestBackend();
  uint32_t cvs[kSubtreeChunks * 8];
  HashChunks(backend, input, n, key_, chunk_counter_, flags_, cvs);
  if (n < kSubtreeChunks) {
    for (size_t i = 0; i < n; ++i) PushCv(cvs + 8 * i, chunk_counter_ + i + 1);
  } else {
    // An aligned, complete subtree: its parents level by level, many at once.
    uint32_t parents[kSubtreeChunks * 4];
    for (size_t width = n / 2; width >= 1; width /= 2) {
      HashParents(backend, cvs, width, key_, flags_, parents);
      std::memcpy(cvs, parents, width * 32);
    }
    // The count is in units of whole subtrees: after chunks 16 to 31 it is 32 / 16 = 2, whose one
    // trailing zero merges this subtree with the one before it.
    PushCv(cvs, (chunk_counter_ + n) / kSubtreeChunks);
  }
  chunk_counter_ += n;
}

// The caller passes no more than the chunk has room for. A full buffer is compressed only once
// another byte arrives, so the chunk's last block is still in block_ when ChunkNode adds the end
// flag.
void Blake3::UpdateChunk(const uint8_t* input, size_t len) {
  while (len > 0) {
    uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
    if (block_len_ == kBlake3BlockLen) {
      CompressInPlace(cv_, block_, kBlake3BlockLen, chunk_counter_, flags_ | start);
      ++blocks_compressed_;
      block_len_ = 0;
      continue;
    }
    // Skips the copy into block_; the strict comparison keeps a final block of exactly 64 bytes
    // out of this path.
    if (block_len_ == 0 && len > kBlake3BlockLen) {
      CompressInPlace(cv_, input, kBlake3BlockLen, chunk_counter_, flags_ | start);
      ++blocks_compressed_;
      input += kBlake3BlockLen;
      len -= kBlake3BlockLen;
      continue;
    }
    size_t take = std::min(len, kBlake3BlockLen - block_len_);
    std::memcpy(block_ + block_len_, input, take);
    block_len_ = static_cast<uint8_t>(block_len_ + take);
    input += take;
    len -= take;
  }
}

void Blake3::FinishChunk() {
  uint32_t cv[8];
  ChunkNode(cv_, block_, block_len_, chunk_counter_, flags_, blocks_compressed_ > 0)
      .ChainingValue(cv);
  PushCv(cv, chunk_counter_ + 1);
  ++chunk_counter_;
  std::memcpy(cv_, key_, 32);
  block_len_ = 0;
  blocks_compressed_ = 0;
}

// After chunk 12 (binary 1100) the stack holds subtrees of 8, 2 and 1 chunks; two merges turn the
// new chunk into a subtree of 4, leaving 8 and 4. The count must not be zero, or the loop would
// never end.
void Blake3::PushCv(const uint32_t cv[8], uint64_t count) {
  // Each trailing zero bit of the count is a larger subtree this one completes.
  uint32_t merged[8];
  std::memcpy(merged, cv, 32);
  while ((count & 1) == 0) {
    // ParentNode copies both children into its block, so merged can serve as input and output.
    ParentNode(stack_[--stack_len_], merged, key_, flags_).ChainingValue(merged);
    count >>= 1;
  }
  std::memcpy(stack_[stack_len_++], merged, 32);
}

void Blake3::FinalizeSeek(uint64_t offset, std::span<uint8_t> out) const {
  Node node = ChunkNode(cv_, block_, block_len_, chunk_counter_, flags_, blocks_compressed_ > 0);
  // Goes from the newest, smallest subtree to the oldest, each being the left child of all that
  // came after it. The node is compressed only once a parent is known to exist, so that kRoot
  // reaches the final node alone; with an empty stack that is the chunk itself.
  for (size_t i = stack_len_; i-- > 0;) {
    uint32_t right[8];
    node.ChainingValue(right);
    node = ParentNode(stack_[i], right, key_, flags_);
  }
  node.RootBytes(offset, out);
}

void Blake3::Finalize(std::span<uint8_t> out) const { FinalizeSeek(0, out); }

std::array<uint8_t, kBlake3OutLen> Blake3::Finalize() const {
  std::array<uint8_t, kBlake3OutLen> out;
  Finalize(out);
  return out;
}

std::array<uint8_t, kBlake3OutLen> Blake3Hash(std::span<const uint8_t> input) {
  Blake3 h;
  h.Update(input);
  return h.Finalize();
}

std::array<uint8_t, kBlake3OutLen> Blake3KeyedHash(std::span<const uint8_t, kBlake3KeyLen> key,
                                                   std::span<const uint8_t> input) {
  Blake3 h = Blake3::Keyed(key);
  h.Update(input);
  return h.Finalize();
}

void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material,
                     std::span<uint8_t> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace tivane::platform::crypto
