#include "common/signal/activity_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "common/clock/fake_clock.h"
#include "common/context/context.h"

namespace korrin::common::signal {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr clock::Duration kTimeout = seconds(10);

class ActivityTimerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ActivityTimer> Arm(clock::Duration timeout = kTimeout) {
    return CancelAfterInactivity(
        context::Background(),
        [this] {
          ++fired;
          fired_at = clk.Now();
        },
        timeout, clk);
  }

  // Advances in small steps, so a fire time is seen to the step.
  void Step(clock::Duration total, clock::Duration step = milliseconds(100)) {
    for (clock::Duration d{}; d < total; d += step) clk.Advance(step);
  }

  clock::FakeClock clk;
  int fired = 0;
  std::optional<clock::TimePoint> fired_at;
};

TEST_F(ActivityTimerTest, SteadyTrafficNeverFires) {
  auto timer = Arm();
  // One mark per period is enough, wherever in the period it lands.
  for (int i = 0; i < 100; ++i) {
    clk.Advance(kTimeout - milliseconds(1 + i * 97 % 9000));
    timer->Update();
    clk.Advance(milliseconds(1 + i * 97 % 9000));
  }
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(clk.Pending(), 1u);
}

TEST_F(ActivityTimerTest, FiresBetweenOneAndTwoTimeoutsAfterLastUpdate) {
  // Traffic every 100 ms for this long after arming, then none.
  for (clock::Duration traffic :
       {clock::Duration::zero(), clock::Duration(milliseconds(100)), clock::Duration(seconds(5)),
        clock::Duration(milliseconds(9900)), clock::Duration(seconds(10)),
        clock::Duration(seconds(25)), clock::Duration(milliseconds(29900))}) {
    SCOPED_TRACE(std::to_string(traffic.count()) + " ns of traffic");
    fired = 0;
    fired_at.reset();
    clock::TimePoint t0 = clk.Now();
    auto timer = Arm();
    clock::TimePoint last_activity = t0;
    while (clk.Now() - t0 < traffic) {
      clk.Advance(milliseconds(100));
      timer->Update();
      last_activity = clk.Now();
    }
    ASSERT_EQ(fired, 0);
    Step(3 * kTimeout);
    ASSERT_EQ(fired, 1);
    EXPECT_GE(*fired_at - last_activity, kTimeout);
    EXPECT_LE(*fired_at - last_activity, 2 * kTimeout);
    EXPECT_EQ(clk.Pending(), 0u);
    timer->Update();  // no effect once fired
    Step(3 * kTimeout, seconds(1));
    EXPECT_EQ(fired, 1);
  }
}

TEST_F(ActivityTimerTest, ZeroTimeoutFiresAtOnceAndLaterSetTimeoutDoesNothing) {
  auto timer = Arm();
  timer->SetTimeout(clock::Duration::zero());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clk.Pending(), 0u);
  timer->SetTimeout(kTimeout);
  timer->SetTimeout(clock::Duration::zero());
  EXPECT_EQ(clk.Pending(), 0u);
  clk.Advance(10 * kTimeout);
  EXPECT_EQ(fired, 1);
}

TEST_F(ActivityTimerTest, ArmingWithZeroFiresAtOnce) {
  auto timer = Arm(clock::Duration::zero());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clk.Pending(), 0u);
}

TEST_F(ActivityTimerTest, SetTimeoutRestartsThePeriodWithTheNewLength) {
  clock::TimePoint t0 = clk.Now();
  auto timer = Arm();
  Step(seconds(8));
  timer->SetTimeout(seconds(30));  // the old check at 10 s must not fire it
  EXPECT_EQ(clk.Pending(), 1u);
  Step(seconds(29));
  EXPECT_EQ(fired, 0);
  Step(seconds(2));
  ASSERT_EQ(fired, 1);
  EXPECT_EQ(*fired_at - t0, seconds(38));
}

TEST_F(ActivityTimerTest, DroppingTheTimerDisarmsIt) {
  auto timer = Arm();
  timer.reset();
  EXPECT_EQ(clk.Pending(), 0u);
  clk.Advance(10 * kTimeout);
  EXPECT_EQ(fired, 0);
}

// On the process clock, end to end: the cancel action ends the context.
TEST(ActivityTimerSystemClock, CancelsTheContextWhenIdle) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto timer = CancelAfterInactivity(ctx, cancel, milliseconds(5));
  Wait(ctx.Done());
  EXPECT_EQ(ctx.Err(), context::Canceled());
}

// Two copy loops hammer Update while another thread keeps changing the timeout
// and the clock runs the checks: the timer fires at most once, and fires once
// the traffic stops.
TEST(ActivityTimerConcurrency, UpdatesAndSetTimeoutRaceTheChecks) {
  clock::FakeClock clk;
  std::atomic<int> fired{0};
  auto timer = CancelAfterInactivity(
      context::Background(), [&] { fired.fetch_add(1); }, seconds(1), clk);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop) timer->Update();
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) timer->SetTimeout(seconds(1 + i % 3));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20000; ++i) clk.Advance(milliseconds(50));
    stop = true;
  });
  for (auto& t : threads) t.join();
  EXPECT_LE(fired, 1);
  clk.Advance(seconds(10));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clk.Pending(), 0u);
}

// Many flows on the process clock, each dropped while its checks may run.
TEST(ActivityTimerConcurrency, ManyTimersArmedAndDropped) {
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto timer = CancelAfterInactivity(
            context::Background(), [&] { fired.fetch_add(1); },
            std::chrono::microseconds(50 + (i + t) % 100));
        for (int k = 0; k < 50; ++k) timer->Update();
        if (i % 5 == 0) timer->SetTimeout(clock::Duration::zero());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(fired, 8 * 200 / 5);
  EXPECT_LE(fired, 8 * 200);
}

}  // namespace
}  // namespace korrin::common::signal
