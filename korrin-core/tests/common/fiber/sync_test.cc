// The core's locks and waits (platform/sync through the fibers' bridge): a
// fiber that waits for a holder or a waker on its own worker must leave the
// worker to it, and nothing may be lost between fibers and threads.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fiber/runtime.h"
#include "platform/sync/sync.h"
#include "test_pipe.h"

namespace korrin::common::fiber {
namespace {

using namespace std::chrono_literals;
namespace psync = tivane::platform::sync;

// Waits for done; a worker blocked by a wait never comes back, so the test
// stops the process with the case's name rather than hanging.
void WaitOrDie(const std::atomic<bool>& done, const char* what) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!done.load()) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "%s: the worker stayed blocked\n", what);
      std::abort();
    }
    std::this_thread::sleep_for(1ms);
  }
}

struct HeldCase {
  const char* name;
  // Runs on the first fiber: takes the resource, then sleeps (suspending)
  // while the second waits for it, then lets it go.
  std::function<void()> holder;
  std::function<void()> waiter;
};

TEST(FiberSync, AWaiterLeavesItsWorkerToTheHolderOnTheSameWorker) {
  psync::Mutex mu;
  psync::SharedMutex rw;
  psync::CondVar cv;
  bool flag = false;
  psync::Latch latch(1);
  psync::BinarySemaphore sem(0);
  const std::vector<HeldCase> cases = {
      {"mutex",
       [&] {
         std::lock_guard lock(mu);
         psync::SleepFor(20ms);
       },
       [&] { std::lock_guard lock(mu); }},
      {"shared mutex, a reader behind a writer",
       [&] {
         std::unique_lock lock(rw);
         psync::SleepFor(20ms);
       },
       [&] { std::shared_lock lock(rw); }},
      {"shared mutex, a writer behind a reader",
       [&] {
         std::shared_lock lock(rw);
         psync::SleepFor(20ms);
       },
       [&] { std::unique_lock lock(rw); }},
      {"condition variable",
       [&] {
         psync::SleepFor(20ms);
         std::lock_guard lock(mu);
         flag = true;
         cv.notify_one();
       },
       [&] {
         std::unique_lock lock(mu);
         cv.wait(lock, [&] { return flag; });
       }},
      {"latch",
       [&] {
         psync::SleepFor(20ms);
         latch.count_down();
       },
       [&] { latch.wait(); }},
      {"semaphore",
       [&] {
         psync::SleepFor(20ms);
         sem.release();
       },
       [&] { sem.acquire(); }},
  };
  Options o;
  o.workers = 1;
  Runtime rt(o);
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    auto a = rt.Spawn(c.holder);
    ASSERT_TRUE(a.ok());
    auto b = rt.Spawn([&] {
      psync::SleepFor(2ms);  // the holder goes first
      c.waiter();
      done = true;
    });
    ASSERT_TRUE(b.ok());
    WaitOrDie(done, c.name);
    a->Join();
    b->Join();
  }
}

TEST(FiberSyncConcurrency, LocksExcludeAcrossFibersAndThreadsThatSuspendInside) {
  Options o;
  o.workers = 4;
  Runtime rt(o);
  psync::Mutex mu;
  psync::SharedMutex rw;
  long counter = 0;     // under mu
  long shared_sum = 0;  // written under rw held alone
  std::atomic<int> readers_inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kFibers = 64, kThreads = 4, kRounds = 300;
  auto body = [&](int who) {
    for (int i = 0; i < kRounds; ++i) {
      {
        std::lock_guard lock(mu);
        long seen = counter;
        if ((i + who) % 7 == 0) Yield();  // suspended while holding it
        counter = seen + 1;
      }
      if (i % 3 == 0) {
        std::unique_lock lock(rw);
        if (readers_inside.load() != 0) overlap = true;
        long seen = shared_sum;
        if (i % 2 == 0) Yield();
        shared_sum = seen + 1;
      } else {
        std::shared_lock lock(rw);
        readers_inside.fetch_add(1);
        if (i % 5 == 0) Yield();
        readers_inside.fetch_sub(1);
      }
    }
  };
  std::vector<FiberHandle> fibers;
  for (int f = 0; f < kFibers; ++f) {
    auto h = rt.Spawn([&, f] { body(f); });
    ASSERT_TRUE(h.ok());
    fibers.push_back(*h);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { body(1000 + t); });
  for (auto& h : fibers) h.Join();
  for (auto& t : threads) t.join();
  const long writes_each = (kRounds + 2) / 3;
  EXPECT_EQ(counter, long{kFibers + kThreads} * kRounds);
  EXPECT_EQ(shared_sum, long{kFibers + kThreads} * writes_each);
  EXPECT_FALSE(overlap) << "a writer held the lock beside a reader";
}

TEST(FiberSyncConcurrency, NoItemOrWakeLostBetweenFibersAndThreadsWithTimedWaits) {
  Options o;
  o.workers = 3;
  Runtime rt(o);
  psync::Mutex mu;
  psync::CondVar cv;
  std::deque<int> queue;  // under mu
  bool closed = false;    // under mu
  std::atomic<long> taken{0}, timeouts{0};
  constexpr int kProducers = 8, kItems = 2000, kConsumers = 6;
  auto consume = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      // Short timed waits race the notifications: a timed-out wait must not
      // swallow a notify_one meant for another waiter.
      if (!cv.wait_for(lock, 1ms, [&] { return !queue.empty() || closed; })) {
        timeouts.fetch_add(1);
        continue;
      }
      if (queue.empty()) return;
      queue.pop_front();
      taken.fetch_add(1);
    }
  };
  auto produce = [&] {
    for (int i = 0; i < kItems; ++i) {
      {
        std::lock_guard lock(mu);
        queue.push_back(i);
      }
      cv.notify_one();
      if (i % 50 == 0) Yield();
    }
  };
  std::vector<FiberHandle> consumers, producers;
  for (int c = 0; c < kConsumers; ++c) {
    auto h = rt.Spawn(consume);
    ASSERT_TRUE(h.ok());
    consumers.push_back(*h);
  }
  std::thread thread_consumer(consume);
  for (int p = 0; p < kProducers; ++p) {
    auto h = rt.Spawn(produce);
    ASSERT_TRUE(h.ok());
    producers.push_back(*h);
  }
  std::thread thread_producer(produce);
  for (auto& h : producers) h.Join();
  thread_producer.join();
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  cv.notify_all();
  for (auto& h : consumers) h.Join();
  thread_consumer.join();
  EXPECT_EQ(taken.load(), long{kProducers + 1} * kItems);
}

using testing::Pipe;

TEST(FiberSync, PollAnswersAsPollDoesOnFibersAndThreads) {
  Options o;
  o.workers = 1;
  Runtime rt(o);
  for (bool on_fiber : {false, true}) {
    SCOPED_TRACE(on_fiber ? "fiber" : "thread");
    Pipe a, b;
    ASSERT_GE(a.r, 0);
    ASSERT_GE(b.r, 0);
    auto run = [&](const std::function<void()>& fn) {
      if (!on_fiber) return fn();
      auto h = rt.Spawn(fn);
      ASSERT_TRUE(h.ok());
      h->Join();
    };
    run([&] {
      pollfd p[2] = {{a.r, POLLIN, 0}, {b.r, POLLIN, 0}};
      EXPECT_EQ(psync::Poll(p, 2, 10), 0) << "nothing ready: the time-out";
      EXPECT_EQ(p[0].revents | p[1].revents, 0);
      // The second becomes readable while the caller waits.
      std::thread writer([&] {
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(::write(b.w, "x", 1), 1);
      });
      EXPECT_EQ(psync::Poll(p, 2, 5000), 1);
      EXPECT_EQ(p[0].revents, 0);
      EXPECT_EQ(p[1].revents & POLLIN, POLLIN);
      writer.join();
      // A closed descriptor number is reported, not waited on.
      pollfd bad{1 << 20, POLLIN, 0};
      EXPECT_EQ(psync::Poll(&bad, 1, 5000), 1);
      EXPECT_EQ(bad.revents, POLLNVAL);
    });
  }
}

}  // namespace
}  // namespace korrin::common::fiber
