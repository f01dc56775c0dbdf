#include "common/clock/system_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "testutil/process_threads.h"

namespace korrin::common::clock {
namespace {

using namespace std::chrono_literals;

// Tearing a clock down with live timers: its thread is gone, a running
// callback finished first, and the captures of timers that never fired are
// destroyed without running.
TEST(SystemClock, TeardownWithLiveTimers) {
  const auto before = testutil::ThreadIds();
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  std::atomic<bool> finished{false};
  std::latch entered(1);
  {
    SystemClock clk;
    for (int i = 0; i < 1000; ++i) {
      clk.Arm(1h + 1ms * i, [&ran, token] { ++ran; });
    }
    auto legacy = clk.AfterFunc(1h, [&ran, token] { ++ran; });
    clk.Arm(0ms, [&] {
      entered.count_down();
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    entered.wait();
    EXPECT_EQ(token.use_count(), 1002);
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(testutil::ThreadsLeftSince(before), 0u);
}

TEST(SystemClock, FiresInDeadlineOrderAndWakesForAnEarlierOne) {
  SystemClock clk;
  std::mutex mu;
  std::vector<int> order;
  std::latch done(3);
  auto note = [&](int i) {
    return [&, i] {
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      done.count_down();
    };
  };
  clk.Arm(1h, note(9));  // the thread sleeps for this one first
  TimerHandle late = clk.Arm(60ms, note(3));
  clk.Arm(40ms, note(2));
  clk.Arm(20ms, note(1));
  ASSERT_TRUE(clk.Rearm(late, 80ms));
  done.wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Many threads arm, re-arm and cancel short timers while the timer thread
// fires them; callbacks cancel other threads' timers. Every arming ends
// exactly once, fired or cancelled with Cancel saying so; a re-arm that
// caught its callback running adds one firing at most. Also run under
// ThreadSanitizer.
TEST(SystemClockConcurrency, ArmRearmCancelFromManyThreads) {
  SystemClock clk;
  constexpr int kThreads = 4;
  constexpr int kTimersPerThread = 2000;
  struct Slot {
    std::atomic<TimerHandle> h{};
    std::atomic<int> fired{0}, cancelled{0}, rearmed{0};
  };
  std::vector<std::unique_ptr<Slot[]>> slots;
  for (int t = 0; t < kThreads; ++t) slots.push_back(std::make_unique<Slot[]>(kTimersPerThread));
  std::atomic<Slot*> shared{nullptr};  // a timer other threads' callbacks go after

  std::vector<std::jthread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      Slot* mine = slots[static_cast<std::size_t>(t)].get();
      for (int i = 0; i < kTimersPerThread; ++i) {
        Slot& s = mine[i];
        TimerHandle h = clk.Arm(std::chrono::microseconds(rng() % 2000), [&s, &clk, &shared] {
          s.fired.fetch_add(1);
          if (Slot* other = shared.load(); other && clk.Cancel(other->h.load())) other->cancelled.fetch_add(1);
        });
        ASSERT_TRUE(h);
        s.h.store(h);
        if (i % 3 == 0) shared.store(&s);
        switch (rng() % 4) {
          case 0:
            if (clk.Cancel(h)) s.cancelled.fetch_add(1);
            break;
          case 1:
            if (clk.Rearm(h, std::chrono::microseconds(rng() % 2000))) s.rearmed.fetch_add(1);
            break;
          default:
            break;
        }
        if (i % 64 == 0) std::this_thread::sleep_for(100us);
      }
    });
  }
  workers.clear();
  // Everything still armed fires within a few milliseconds.
  for (int i = 0; i < 5000 && clk.Timers().Size() != 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clk.Timers().Size(), 0u);

  for (auto& per : slots) {
    for (int i = 0; i < kTimersPerThread; ++i) {
      Slot& s = per[i];
      int ends = s.fired.load() + s.cancelled.load();
      EXPECT_GE(ends, 1);
      EXPECT_LE(ends, 1 + s.rearmed.load());
      EXPECT_FALSE(clk.Cancel(s.h.load()));  // stale, whatever became of it
    }
  }
}

}  // namespace
}  // namespace korrin::common::clock
