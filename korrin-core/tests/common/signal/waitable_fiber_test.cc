#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/fiber/runtime.h"
#include "common/signal/notifier.h"
#include "common/signal/waitable.h"

namespace korrin::common::signal {
namespace {

// A fiber in Select parks itself, not its worker: with a single worker the
// fiber that signals it could not run otherwise.
TEST(SelectOnFiber, ParksTheFiberAndLeavesTheWorkerToOthers) {
  fiber::Runtime rt({.workers = 1});
  Notifier first, second;
  std::size_t chosen = 99;
  auto waiter = rt.Spawn([&] { chosen = Select({&first, &second}); });
  auto signaller = rt.Spawn([&] { second.Signal(); });
  ASSERT_TRUE(waiter.ok() && signaller.ok());
  signaller->Join();
  waiter->Join();
  EXPECT_EQ(chosen, 1u);
}

// Marks signalled from threads and from fibers on other workers, each taken
// once: a lost wake-up leaves a waiting fiber behind and the test never ends.
TEST(SelectOnFiberConcurrency, EveryMarkIsTakenOnce) {
  constexpr int kMarks = 5'000;
  fiber::Runtime rt({.workers = 3});
  Notifier n;
  std::atomic<int> taken{0};
  Notifier stop;  // never signalled: the first source must not win by mistake
  auto consumer = rt.SpawnOn(0, [&] {
    while (Select({&stop, &n}) == 1) {
      if (taken.fetch_add(1) + 1 == kMarks) return;
    }
  });
  ASSERT_TRUE(consumer.ok());
  // One mark at a time, even ones from a fiber, odd ones from a thread: the
  // next is left only once the last was taken.
  auto fiber_producer = rt.SpawnOn(1, [&] {
    for (int i = 0; i < kMarks; i += 2) {
      while (taken.load() < i) fiber::Yield();
      n.Signal();
    }
  });
  ASSERT_TRUE(fiber_producer.ok());
  std::thread thread_producer([&] {
    for (int i = 1; i < kMarks; i += 2) {
      while (taken.load() < i) std::this_thread::yield();
      n.Signal();
    }
  });
  consumer->Join();
  fiber_producer->Join();
  thread_producer.join();
  EXPECT_EQ(taken.load(), kMarks);
}

}  // namespace
}  // namespace korrin::common::signal
