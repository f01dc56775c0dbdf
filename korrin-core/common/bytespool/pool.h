#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korrin::common::bytespool {

// Size classes: class i holds blocks of 2048·4^i bytes.
inline constexpr int kNumClasses = 4;
inline constexpr std::int32_t kClassSizes[kNumClasses] = {2048, 8192, 32768, 131072};
// Free blocks one thread keeps per class before it spills half to the shared stack.
inline constexpr std::size_t kThreadCacheBlocks[kNumClasses] = {64, 64, 16, 4};
// Free blocks the process keeps per class beyond the thread caches (8 to 16 MiB
// each); further blocks go back to the system.
inline constexpr std::size_t kSharedBlocks[kNumClasses] = {4096, 2048, 256, 64};

// A block of bytes, as a plain handle: whoever holds it owns the memory and
// ends with Free (back to a pool) or Drop (back to the system). Its usable
// length is its whole capacity.
struct Block {
  std::uint8_t* data = nullptr;
  std::int32_t cap = 0;

  explicit operator bool() const { return data != nullptr; }
  std::span<std::uint8_t> bytes() const { return {data, static_cast<std::size_t>(cap)}; }
};

// The free blocks of one size class. Safe for any number of threads. A block
// made fresh is zero-filled; a block handed back keeps its bytes. The pool may
// drop free blocks at will: Get can always make a fresh one.
class Pool {
 public:
  constexpr explicit Pool(int index) : index_(index), size_(kClassSizes[index]) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::int32_t Size() const { return size_; }
  // A free block of at least Size() bytes, or a fresh one of exactly Size().
  Block Get();
  // Takes a block of at least Size() bytes; a smaller one is dropped.
  void Put(Block b);
  // Fresh blocks made by Get since start-up: tests and benchmarks check reuse with it.
  std::uint64_t FreshBlocks() const { return fresh_.load(std::memory_order_relaxed); }

 private:
  const int index_;
  const std::int32_t size_;
  std::atomic<std::uint64_t> fresh_{0};
};

// The pool of the smallest class of at least size bytes (the 2048 class for
// size <= 0); null when size exceeds the largest class.
Pool* GetPool(std::int32_t size);
// A block from GetPool(size), at its full capacity; beyond the largest class a
// fresh zero-filled block of exactly size bytes.
Block Alloc(std::int32_t size);
// Hands a block back to the largest class that it can serve (a block of 20000
// bytes goes to the 8192 class); a block under 2048 bytes is dropped.
void Free(Block b);
// Gives a block's memory back to the system. A null block is ignored.
void Drop(Block b);

}  // namespace korrin::common::bytespool
