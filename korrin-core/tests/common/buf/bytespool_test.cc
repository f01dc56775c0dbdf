#include "common/bytespool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/bytespool/free_list.h"

namespace korrin::common::bytespool {
namespace {

TEST(BytesPool, ClassChoice) {
  struct Case {
    std::int32_t size;
    std::int32_t pool;  // class size GetPool picks, 0 for none
  } cases[] = {
      {-5, 2048},   {0, 2048},     {1, 2048},      {2048, 2048},     {2049, 8192},
      {8192, 8192}, {8193, 32768}, {32767, 32768}, {131072, 131072}, {131073, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Pool* p = GetPool(c.size);
    if (c.pool == 0) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Size(), c.pool);
    Block b = Alloc(c.size);
    EXPECT_GE(b.cap, c.pool);
    Free(b);
  }
}

TEST(BytesPool, BeyondTheLargestClassIsAFreshExactBlock) {
  Block b = Alloc(131073);
  ASSERT_TRUE(b);
  EXPECT_EQ(b.cap, 131073);
  for (auto byte : b.bytes()) ASSERT_EQ(byte, 0);
  Free(b);  // large enough for the 131072 class
}

// A block goes back to the largest class it can serve and comes out of that
// class at its full capacity; one under 2048 bytes goes nowhere.
TEST(BytesPool, FreeRoutesByCapacity) {
  struct Case {
    std::int32_t cap;
    std::int32_t class_size;  // 0: dropped
  } cases[] = {{20000, 8192}, {300000, 131072}, {2048, 2048}, {8191, 2048}, {1000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    Block b{static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(c.cap), 1)), c.cap};
    Free(b);
    if (c.class_size == 0) {
      // Never handed out again: a class only serves blocks of its size or more.
      Block got = Alloc(1);
      EXPECT_GE(got.cap, 2048);
      Free(got);
      continue;
    }
    // The last block freed on this thread is the first one handed out.
    Block got = GetPool(c.class_size)->Get();
    EXPECT_EQ(got.data, b.data);
    EXPECT_EQ(got.cap, c.cap);
    Free(got);
  }
}

TEST(BytesPool, FreshBlocksAreZeroedReusedOnesKeepTheirBytes) {
  Pool* p = GetPool(32768);
  // Take blocks until the pool has to make one.
  std::vector<Block> taken;
  std::uint64_t before = p->FreshBlocks();
  while (p->FreshBlocks() == before && taken.size() < 10000) {
    taken.push_back(p->Get());
    std::memset(taken.back().data, 0xab, 16);  // dirty, as a user would leave it
  }
  ASSERT_GT(p->FreshBlocks(), before);
  // The block just made: dirty only where we wrote.
  for (std::size_t i = 16; i < static_cast<std::size_t>(taken.back().cap); ++i) {
    ASSERT_EQ(taken.back().data[i], 0) << i;
  }
  std::uint8_t* last = taken.back().data;
  for (auto& b : taken) p->Put(b);
  std::uint64_t fresh = p->FreshBlocks();
  Block again = GetPool(32768)->Get();
  EXPECT_EQ(again.data, last);
  EXPECT_EQ(again.data[0], 0xab);  // Free does not clear
  EXPECT_EQ(p->FreshBlocks(), fresh);
  p->Put(again);
}

TEST(BytesPool, PutOfASmallerBlockDropsIt) {
  Pool* p = GetPool(8192);
  Block small{static_cast<std::uint8_t*>(std::calloc(4096, 1)), 4096};
  p->Put(small);  // LeakSanitizer reports it if it is neither kept nor freed
  Block got = p->Get();
  EXPECT_GE(got.cap, 8192);
  p->Put(got);
}

TEST(FreeList, SharedStackKeepsAtMostItsBound) {
  SharedStack<int> s(4);
  int in[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(s.Put(in, 6), 4u);
  EXPECT_EQ(s.Size(), 4u);
  int out[6] = {};
  EXPECT_EQ(s.Take(out, 3), 3u);
  EXPECT_EQ(out[0], 2);  // top of the stack first, order kept within a batch
  EXPECT_EQ(out[2], 4);
  EXPECT_EQ(s.Take(out, 6), 1u);
  EXPECT_EQ(s.Take(out, 6), 0u);
}

TEST(FreeList, LocalCacheSpillsAndRefillsInHalves) {
  SharedStack<int> shared(3);
  LocalCache<int, 8> cache(4);
  std::vector<int> disposed;
  auto dispose = [&](int v) { disposed.push_back(v); };
  for (int i = 1; i <= 4; ++i) cache.Push(shared, i, dispose);
  EXPECT_EQ(shared.Size(), 0u);
  cache.Push(shared, 5, dispose);  // full: the upper half (3, 4) spills
  EXPECT_EQ(shared.Size(), 2u);
  cache.Push(shared, 6, dispose);
  cache.Push(shared, 7, dispose);  // spills 5, 6: one fits the shared bound, one is disposed
  cache.Push(shared, 8, dispose);
  EXPECT_EQ(shared.Size(), 3u);
  EXPECT_EQ(disposed, std::vector<int>{6});

  std::vector<int> popped;
  int v;
  while (cache.Pop(shared, &v)) popped.push_back(v);
  // 8, 7, 2, 1 from the cache, then refills of at most two from the shared stack.
  EXPECT_EQ(popped, (std::vector<int>{8, 7, 2, 1, 5, 4, 3}));
  cache.Drain(shared, dispose);
  EXPECT_EQ(shared.Size(), 0u);
}

// Blocks handed out are never handed to two holders at once, also when they
// are freed on another thread than the one that took them.
TEST(BytesPoolConcurrency, BlocksMoveBetweenThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  std::atomic<int> bad{0};
  std::vector<std::vector<Block>> handoff(kThreads);
  std::vector<std::mutex> mus(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::int32_t sizes[] = {100, 5000, 20000, 100000};
      for (int i = 0; i < kRounds; ++i) {
        Block b = Alloc(sizes[(i + t) % 4]);
        auto tag = static_cast<std::uint8_t>(t * 31 + i);
        std::memset(b.data, tag, 64);
        std::memset(b.data + b.cap - 64, tag, 64);
        std::this_thread::yield();
        if (b.data[0] != tag || b.data[b.cap - 1] != tag) bad++;
        // Every other block is freed by the next thread.
        if (i % 2) {
          std::lock_guard lock(mus[(t + 1) % kThreads]);
          handoff[(t + 1) % kThreads].push_back(b);
        } else {
          Free(b);
        }
        std::vector<Block> mine;
        {
          std::lock_guard lock(mus[t]);
          mine.swap(handoff[t]);
        }
        for (Block m : mine) Free(m);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& h : handoff) {
    for (Block b : h) Free(b);
  }
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace korrin::common::bytespool
