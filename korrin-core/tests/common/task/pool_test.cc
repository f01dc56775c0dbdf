/*
 * Exercises the task pool both on its own threads and on a fiber runtime. Latches hold tasks open
 * so that concurrency is forced rather than hoped for, and WaitIdle or the pool's destructor then
 * marks the point where counters and thread ids can be compared. Tasks capture locals by
 * reference, so each test must see its tasks end before those locals go out of scope.
 */
#include "common/task/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "common/fiber/runtime.h"
#include "platform/sync/sync.h"
#include "testutil/process_threads.h"
#include "testutil/task_runtime.h"

namespace korrin::common::task {
namespace {

TEST(TaskPool, RunsTasksSideBySideAndReusesIdleThreads) {
  testutil::ThreadTasks threads;
  constexpr std::size_t kIdle = 2;
  constexpr int kTasks = 5;
  Pool pool(kIdle);
  std::mutex mu;
  std::set<std::thread::id> first_ids;
  // Every task waits for all the others: it only ends if they run at once.
  std::latch all_in(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    pool.Go([&] {
      {
        std::lock_guard lock(mu);
        first_ids.insert(std::this_thread::get_id());
      }
      all_in.arrive_and_wait();
    });
  }
  pool.WaitIdle();
  // No task can pass the latch before all five have arrived, so no thread can take a second task:
  // five tasks need five distinct ids.
  EXPECT_EQ(first_ids.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(pool.IdleThreads(), kIdle);
  EXPECT_EQ(pool.Threads(), kIdle);

  std::set<std::thread::id> second_ids;
  // Without this latch one idle thread could run both tasks in turn, and the reuse of the second
  // would go untested.
  std::latch both_in(kIdle);
  for (std::size_t i = 0; i < kIdle; ++i) {
    pool.Go([&] {
      {
        std::lock_guard lock(mu);
        second_ids.insert(std::this_thread::get_id());
      }
      both_in.arrive_and_wait();
    });
  }
  pool.WaitIdle();
  EXPECT_EQ(pool.Threads(), kIdle);
  for (auto id : second_ids)
    EXPECT_TRUE(first_ids.count(id)) << "a new thread instead of an idle one";
}

TEST(TaskPool, ShutdownWaitsForTasksAndJoinsEveryThread) {
  testutil::ThreadTasks threads;
  const auto before = testutil::ThreadIds();
  constexpr int kParents = 24;
  std::atomic<int> ran{0};
  {
    auto pool = std::make_unique<Pool>(4);
    // The tasks need the raw pointer: reset() nulls the unique_ptr before it deletes the pool,
    // while parents may still be calling Go.
    Pool* p = pool.get();
    for (int i = 0; i < kParents; ++i) {
      p->Go([p, &ran] {
        std::this_thread::yield();
        // Started while the pool may already be shutting down.
        p->Go([&ran] { ran.fetch_add(1); });
        ran.fetch_add(1);
      });
    }
    pool.reset();
  }
  // Each of the 24 parents counts itself and one child, so 48 in all; a child dropped during
  // shutdown would leave fewer.
  EXPECT_EQ(ran, 2 * kParents);
  EXPECT_EQ(testutil::ThreadsLeftSince(before), 0u);
}

TEST(TaskPool, GoUsesTheProcessPool) {
  std::latch done(3);
  for (int i = 0; i < 3; ++i) Go([&] { done.count_down(); });
  done.wait();
  DefaultPool().WaitIdle();
  EXPECT_LE(DefaultPool().IdleThreads(), kMaxIdleThreads);
}

TEST(TaskPool, OnFibersARefusedTaskThrowsAndThePoolGoesOn) {
  fiber::Options o;
  o.workers = 2;
  o.max_fibers = 2;
  fiber::Runtime rt(o);
  fiber::Runtime* saved = TaskRuntime();
  UseRuntime(&rt);
  // Put back however the test ends: later tests must not reach a runtime gone.
  struct Restore {
    fiber::Runtime* saved;
    ~Restore() { UseRuntime(saved); }
  } restore{saved};
  {
    // Scope order matters: the pool ends with this inner block, then restore puts the old runtime
    // back, and rt is destroyed last.
    Pool pool;
    // Taken after rt is built, so worker threads it has already started are not counted as new.
    const auto threads_before = testutil::ThreadIds();
    tivane::platform::sync::Latch release(1);
    std::atomic<int> ran{0};
    for (int i = 0; i < 2; ++i)
      pool.Go([&] {
        release.wait();
        ran.fetch_add(1);
      });
    try {
      // Adds 100 rather than 1, so a refused task that ran anyway would show up in the count of 2
      // checked below.
      pool.Go([&] { ran.fetch_add(100); });
      ADD_FAILURE() << "a third fiber started past the limit";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find("fiber limit reached"), std::string::npos) << e.what();
    }
    EXPECT_EQ(testutil::ThreadsSince(threads_before), 0u) << "tasks on fibers start no thread";
    release.count_down();
    pool.WaitIdle();
    EXPECT_EQ(ran.load(), 2);
    // Room again once the first fibers have ended: WaitIdle sees their tasks
    // done, and a fiber's slot frees a moment later, when it switches out
    // for the last time.
    bool started = false;
    for (int tries = 0; !started && tries < 2000; ++tries) {
      try {
        pool.Go([&] { ran.fetch_add(1); });
        started = true;
      } catch (const std::system_error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ASSERT_TRUE(started);
    pool.WaitIdle();
    EXPECT_EQ(ran.load(), 3);
  }
}

TEST(TaskPoolConcurrency, ManySubmittersAndNestedTasks) {
  const auto before = testutil::ThreadIds();
  std::atomic<int> ran{0};
  {
    Pool pool(3);
    std::vector<std::jthread> submitters;
    for (int t = 0; t < 8; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          pool.Go([&] {
            // fetch_add returns the old value, so counts 0, 7, 14 and so on start a nested task.
            // Nested tasks raise the same counter, which is why the final check is a lower bound
            // of 800.
            if (ran.fetch_add(1) % 7 == 0) pool.Go([&] { ran.fetch_add(1); });
          });
        }
      });
    }
    // Joins the submitters, so once the pool's destructor begins only running tasks can still call
    // Go.
    submitters.clear();
  }
  EXPECT_GE(ran, 8 * 100);
  EXPECT_EQ(testutil::ThreadsLeftSince(before), 0u);
}

}  // namespace
}  // namespace korrin::common::task
