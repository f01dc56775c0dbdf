/*
 * Checks how the notifier and the semaphore hand out signals and tokens, alone and between
 * threads. The checks lean on TakeOrWouldBlock, which takes a signal or token if there is one and
 * otherwise returns 1 at once, so counts are found by taking until nothing is left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/signal/done/done.h"
#include "common/signal/notifier.h"
#include "common/signal/semaphore/semaphore.h"

namespace korrin::common::signal {
namespace {

// Select with a raised done signal behind it: index 1 means the first source
// would have blocked.
std::size_t TakeOrWouldBlock(Waitable& w) {
  done::Instance raised;
  raised.Close();
  // raised is already closed, so this cannot hang. w is listed first because the earlier source
  // has to win when both are ready.
  return Select({&w, &raised});
}

TEST(NotifierTest, TwoSignalsWakeOneWait) {
  auto n = NewNotifier();
  n->Signal();
  n->Signal();
  EXPECT_EQ(TakeOrWouldBlock(n->Wait()), 0u);
  EXPECT_EQ(TakeOrWouldBlock(n->Wait()), 1u);
  n->Signal();
  EXPECT_EQ(TakeOrWouldBlock(n->Wait()), 0u);
}

TEST(NotifierTest, SignalWakesABlockedWaiter) {
  auto n = NewNotifier();
  std::thread waiter([&] { Wait(n->Wait()); });
  // May run before or after the waiter blocks; either order works, as a signal sent early stays
  // pending.
  n->Signal();
  waiter.join();
  EXPECT_EQ(TakeOrWouldBlock(n->Wait()), 1u);
}

TEST(SemaphoreTest, HandsOutNTokensAndTakesThemBack) {
  auto sem = semaphore::New(2);
  EXPECT_EQ(TakeOrWouldBlock(sem->Wait()), 0u);
  EXPECT_EQ(TakeOrWouldBlock(sem->Wait()), 0u);
  EXPECT_EQ(TakeOrWouldBlock(sem->Wait()), 1u);
  sem->Signal();
  EXPECT_EQ(TakeOrWouldBlock(sem->Wait()), 0u);
  EXPECT_EQ(TakeOrWouldBlock(sem->Wait()), 1u);
}

TEST(SemaphoreTest, SignalOnAFullSemaphoreWaitsForATokenToBeTaken) {
  auto sem = semaphore::New(1);
  done::Instance returned;
  std::thread extra([&] {
    sem->Signal();  // one more than was taken
    returned.Close();
  });
  // Holds however the threads are scheduled: the extra Signal() cannot return until a token is
  // taken below.
  EXPECT_FALSE(returned.Done());
  Wait(sem->Wait());
  Wait(returned.Wait());
  extra.join();
  // Still one token at most.
  EXPECT_EQ(TakeOrWouldBlock(sem->Wait()), 0u);
  EXPECT_EQ(TakeOrWouldBlock(sem->Wait()), 1u);
}

TEST(SemaphoreConcurrency, NeverMoreHoldersThanTokens) {
  constexpr int kTokens = 3;
  auto sem = semaphore::New(kTokens);
  std::atomic<int> holders{0};
  std::atomic<int> too_many{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Wait(sem->Wait());
        // fetch_add returns the count before this thread, so 3 means a fourth holder.
        if (holders.fetch_add(1) >= kTokens) too_many.fetch_add(1);
        std::this_thread::yield();
        // Before Signal(): otherwise the next holder could be counted while this one still is.
        holders.fetch_sub(1);
        sem->Signal();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(too_many, 0);
  // All three tokens must be back, with no extra one.
  for (int i = 0; i < kTokens; ++i) EXPECT_EQ(TakeOrWouldBlock(sem->Wait()), 0u);
  EXPECT_EQ(TakeOrWouldBlock(sem->Wait()), 1u);
}

}  // namespace
}  // namespace korrin::common::signal
