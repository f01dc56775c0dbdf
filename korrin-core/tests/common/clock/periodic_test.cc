#include "common/clock/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/clock/fake_clock.h"
#include "common/errors/errors.h"

namespace korrin::common::clock {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr clock::Duration kInterval = seconds(10);

// A Periodic on a fake clock whose passes are counted and may be told to fail.
class PeriodicTest : public ::testing::Test {
 protected:
  clock::FakeClock clk;
  int passes = 0;
  int fail_at = 0;  // the pass number that fails; 0 = none
  std::vector<clock::TimePoint> starts;
  error failure = errors::New("pass failed");
  Periodic task{kInterval,
                [this]() -> error {
                  ++passes;
                  starts.push_back(clk.Now());
                  return passes == fail_at ? failure : nullptr;
                },
                clk};
};

TEST_F(PeriodicTest, StartRunsFirstPassAtOnceAndLaterOnesEveryInterval) {
  clock::TimePoint t0 = clk.Now();
  ASSERT_EQ(task.Start(), nullptr);
  EXPECT_EQ(passes, 1);
  clk.Advance(kInterval - milliseconds(1));
  EXPECT_EQ(passes, 1);
  clk.Advance(milliseconds(1));
  EXPECT_EQ(passes, 2);
  clk.Advance(3 * kInterval);
  ASSERT_EQ(passes, 5);
  for (int i = 0; i < passes; ++i) EXPECT_EQ(starts[i], t0 + i * kInterval) << "pass " << i;
}

TEST_F(PeriodicTest, StartWhileRunningStartsNoSecondChain) {
  ASSERT_EQ(task.Start(), nullptr);
  ASSERT_EQ(task.Start(), nullptr);
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(clk.Pending(), 1u);
  clk.Advance(kInterval);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(clk.Pending(), 1u);
}

TEST_F(PeriodicTest, FirstPassFailureIsReturnedAndStops) {
  fail_at = 1;
  EXPECT_EQ(task.Start(), failure);
  EXPECT_EQ(clk.Pending(), 0u);
  clk.Advance(5 * kInterval);
  EXPECT_EQ(passes, 1);
  // Stopped, so Start runs it again.
  EXPECT_EQ(task.Start(), nullptr);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(clk.Pending(), 1u);
}

TEST_F(PeriodicTest, LaterPassFailureStopsSilently) {
  fail_at = 3;
  ASSERT_EQ(task.Start(), nullptr);
  clk.Advance(kInterval);
  clk.Advance(kInterval);
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(clk.Pending(), 0u);
  clk.Advance(10 * kInterval);
  EXPECT_EQ(passes, 3);
}

TEST_F(PeriodicTest, CloseBetweenPassesStopsAndStartRestarts) {
  ASSERT_EQ(task.Start(), nullptr);
  clk.Advance(kInterval);
  ASSERT_EQ(passes, 2);
  EXPECT_EQ(task.Close(), nullptr);
  EXPECT_EQ(task.Close(), nullptr);
  EXPECT_EQ(clk.Pending(), 0u);
  clk.Advance(10 * kInterval);
  EXPECT_EQ(passes, 2);
  ASSERT_EQ(task.Start(), nullptr);
  EXPECT_EQ(passes, 3);
  clk.Advance(kInterval);
  EXPECT_EQ(passes, 4);
}

// Execute may stop and restart its own task; neither waits for the pass that
// calls it, and one chain of passes is left.
TEST(PeriodicSelf, CloseAndStartFromInsideExecute) {
  clock::FakeClock clk;
  int passes = 0;
  Periodic* self = nullptr;
  Periodic task{kInterval,
                [&]() -> error {
                  ++passes;
                  if (passes == 2) self->Close();
                  if (passes == 3) {
                    self->Close();
                    EXPECT_EQ(self->Start(), nullptr);  // runs pass 4 right here
                  }
                  return nullptr;
                },
                clk};
  self = &task;
  ASSERT_EQ(task.Start(), nullptr);
  clk.Advance(kInterval);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(clk.Pending(), 0u);
  ASSERT_EQ(task.Start(), nullptr);
  EXPECT_EQ(passes, 4);
  EXPECT_EQ(clk.Pending(), 1u);
  clk.Advance(kInterval);
  EXPECT_EQ(passes, 5);
}

// The owner may free what Execute uses as soon as the Periodic is gone, even
// when a pass was running on the timer thread at that moment.
TEST(PeriodicSelf, DestructorWaitsForPassOnTimerThread) {
  std::atomic<bool> in_pass{false};
  std::atomic<bool> release{false};
  auto task = std::make_unique<Periodic>(
      milliseconds(1),
      [&]() -> error {
        in_pass = true;
        while (!release) std::this_thread::yield();
        in_pass = false;
        return nullptr;
      },
      clock::System());
  release = true;
  ASSERT_EQ(task->Start(), nullptr);
  release = false;
  while (!in_pass) std::this_thread::yield();  // a timer pass is inside Execute
  std::thread releaser([&] {
    // Gives a destructor that does not wait the time to return early.
    std::this_thread::sleep_for(milliseconds(20));
    release = true;
  });
  task.reset();
  EXPECT_FALSE(in_pass);
  releaser.join();
}

// Close and Start from one thread race the passes run by the clock on another:
// passes never overlap, and after destruction nothing is left scheduled.
TEST(PeriodicConcurrency, StartCloseRacePassesNeverOverlap) {
  clock::FakeClock clk;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> passes{0};
  auto task = std::make_unique<Periodic>(
      milliseconds(10),
      [&]() -> error {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        passes.fetch_add(1);
        std::this_thread::yield();
        inside.fetch_sub(1);
        return nullptr;
      },
      clk);
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) clk.Advance(milliseconds(10));
  });
  std::vector<std::thread> togglers;
  for (int t = 0; t < 4; ++t) {
    togglers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        (void)task->Start();
        if (i % 3 == 0) (void)task->Close();
      }
    });
  }
  for (auto& t : togglers) t.join();
  stop = true;
  ticker.join();
  task.reset();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(passes, 0);
  EXPECT_EQ(clk.Pending(), 0u);
}

}  // namespace
}  // namespace korrin::common::clock
