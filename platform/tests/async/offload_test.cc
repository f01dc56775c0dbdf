#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/offload.h"

namespace tivane::platform::async {
namespace {

Task<int> twice(OffloadPool* pool, int x) {
  Offload<int> job = offload(*pool, [x] { return 2 * x; });
  int v = co_await job;
  co_return v;
}

// The worker's thread, and the thread the task resumed on.
Task<std::pair<std::thread::id, std::thread::id>> threadsOf(OffloadPool* pool) {
  Offload<std::thread::id> job = offload(*pool, [] { return std::this_thread::get_id(); });
  std::thread::id worker = co_await job;
  co_return std::make_pair(worker, std::this_thread::get_id());
}

Task<void> fails(OffloadPool* pool) {
  Offload<void> job = offload(*pool, [] { throw std::runtime_error("disk gone"); });
  co_await job;
}

Task<void> blocked(OffloadPool* pool, std::shared_future<void> gate, std::shared_ptr<std::atomic<bool>> ran) {
  Offload<void> job = offload(*pool, [gate, ran] {
    gate.wait();
    ran->store(true);
  });
  co_await job;
}

Task<void> record(std::vector<std::string>* log, OffloadPool* pool) {
  Offload<void> job = offload(*pool, [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
  co_await job;
  log->push_back("job");
}

Task<void> sleeper(std::vector<std::string>* log) {
  Sleep s = sleep(0.001);
  co_await s;
  log->push_back("timer");
}

// Whether the work's captures were already gone when the awaiter resumed.
Task<bool> capturesGoneOnResume(OffloadPool* pool, std::shared_ptr<int> held, std::weak_ptr<int> seen) {
  Offload<int> job = offload(*pool, [held = std::move(held)] { return *held; });
  (void)co_await job;
  co_return seen.expired();
}

TEST(OffloadTest, ResultsAndErrorsComeBackOnTheLoop) {
  VirtualLoop loop;
  OffloadPool pool(2);
  auto a = spawn(loop, twice(&pool, 21));
  auto t = spawn(loop, threadsOf(&pool));
  auto e = spawn(loop, fails(&pool));
  ASSERT_TRUE(loop.runUntil([&] { return a.done() && t.done() && e.done(); }));
  EXPECT_EQ(a.get(), 42);
  EXPECT_NE(t.get().first, std::this_thread::get_id());
  EXPECT_EQ(t.get().second, std::this_thread::get_id());
  try {
    e.get();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "disk gone");
  }
}

TEST(OffloadTest, VirtualClockStandsStillWhileWorkRuns) {
  VirtualLoop loop;
  OffloadPool pool(1);
  std::vector<std::string> log;
  auto j = spawn(loop, record(&log, &pool));
  auto s = spawn(loop, sleeper(&log));
  loop.run();
  EXPECT_EQ(log, (std::vector<std::string>{"job", "timer"}));
}

TEST(OffloadTest, CancelResumesAtOnceAndTheWorkRunsOn) {
  VirtualLoop loop;
  OffloadPool pool(1);
  std::promise<void> open;
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto h = spawn(loop, blocked(&pool, open.get_future().share(), ran));
  loop.post([&h] { h.cancel(); });
  ASSERT_TRUE(loop.runUntil([&] { return h.done(); }));
  EXPECT_THROW(h.get(), TaskCancelled);
  EXPECT_FALSE(ran->load());
  open.set_value();
  // The pool's destructor waits for the job; its late result is dropped.
}

TEST(OffloadTest, QueueBoundRefusesMoreJobs) {
  OffloadPool pool(1);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  pool.submit([gate] { gate.wait(); });
  try {
    for (size_t i = 0; i <= OffloadPool::kMaxQueued; ++i) pool.submit([] {});
    ADD_FAILURE() << "no bound";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "offload pool: too many queued jobs");
  }
  open.set_value();
}

// Jobs that hang do not hold up the next one while the bound allows
// another thread; at the bound, jobs queue again.
TEST(OffloadTest, BusyThreadsStartAnotherUpToTheBound) {
  // Declared before the pool, which runs what is left when it goes.
  std::atomic<int> stuck{0};
  std::atomic<bool> queued{false};
  std::promise<void> ran;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  OffloadPool pool(1, 3);
  for (int i = 0; i < 2; ++i)
    pool.submit([gate, &stuck] {
      ++stuck;
      gate.wait();
    });
  pool.submit([&ran] { ran.set_value(); });
  ran.get_future().wait();  // never returns while the first two hold every thread
  // Three threads, all busy now: a fourth job waits for one.
  pool.submit([gate, &stuck] {
    ++stuck;
    gate.wait();
  });
  pool.submit([&queued] { queued = true; });
  EXPECT_FALSE(queued.load());
  open.set_value();
}

// The pool thread lets go of the work (and of what it captured) before the
// awaiter resumes, so the awaiter can never race with that thread freeing it.
TEST(OffloadTest, WorkIsReleasedBeforeTheAwaiterResumes) {
  VirtualLoop loop;
  OffloadPool pool(2);
  for (int i = 0; i < 50; ++i) {
    auto held = std::make_shared<int>(i);
    std::weak_ptr<int> seen = held;
    auto t = spawn(loop, capturesGoneOnResume(&pool, std::move(held), seen));
    ASSERT_TRUE(loop.runUntil([&] { return t.done(); }));
    EXPECT_TRUE(t.get()) << i;
  }
}

}  // namespace
}  // namespace tivane::platform::async
