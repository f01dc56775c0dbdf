/*
 * Runs ExponentialBackoff against a fake clock to check when attempts happen, which errors are
 * kept and how a cancelled context ends the run. Where a wait has to be observed, the strategy
 * runs in its own thread and the test thread watches clk.Pending() to learn that it sleeps, then
 * moves the clock or cancels.
 */
#include "common/retry/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "common/clock/fake_clock.h"
#include "common/errors/errors.h"

namespace korrin::common::retry {
namespace {

using namespace std::chrono_literals;

TEST(RetryOnFakeClock, BackoffWaitsAndErrorList) {
  clock::FakeClock clk;
  const clock::TimePoint start = clk.Now();
  std::vector<clock::Duration> at;
  const char* texts[] = {"dial a", "dial a", "dial b", "dial a", "dial a"};
  auto run = std::async(std::launch::async, [&] {
    return ExponentialBackoff(5, 200ms, clk).On([&]() -> error {
      // Pushed first, so that size() - 1 is the index of this attempt's text.
      at.push_back(clk.Now() - start);
      return errors::New(texts[at.size() - 1]);
    });
  });
  // Move time only while the strategy waits on the clock.
  while (run.wait_for(0ms) != std::future_status::ready) {
    if (clk.Pending() > 0) {
      clk.Advance(100ms);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  error e = run.get();
  ASSERT_NE(e, nullptr);
  // The waits grow by 200 ms from zero: 0, 200, 400, 600. A last wait of 800 follows the fifth
  // failure, so the run ends at 1200 + 800 = 2000 ms.
  EXPECT_EQ(at, (std::vector<clock::Duration>{0ms, 0ms, 200ms, 600ms, 1200ms}));
  EXPECT_EQ(clk.Now() - start, 2000ms);
  // Only neighbouring repeats are merged: a, a, b, a, a becomes a, b, a.
  EXPECT_NE(e->Error().find("[tests/common/retry: dial a tests/common/retry: dial b tests/common/retry: dial a]"), std::string::npos)
      << e->Error();
  EXPECT_EQ(errors::Cause(e), ErrRetryFailed());
}

TEST(RetryOnFakeClock, FirstSuccessEnds) {
  clock::FakeClock clk;
  int calls = 0;
  // Can run on the test's own thread: the only wait is the first, of 0, so nobody has to advance
  // the clock.
  error e = ExponentialBackoff(5, 200ms, clk).On([&]() -> error {
    return ++calls == 1 ? errors::New("once") : nullptr;
  });
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(calls, 2);
}

// The clock never moves here: only the cancellation can end a wait.
TEST(RetryOnFakeClock, CancellationEndsTheWaitAndTheAttempts) {
  struct Case {
    const char* name;
    bool cancelBefore;
    int calls;  // attempts made
  } cases[] = {{"cancelled while waiting", false, 2},
               {"cancelled before the first attempt", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock::FakeClock clk;
    auto [ctx, cancel] = context::WithCancel(context::Background());
    if (c.cancelBefore) cancel();
    std::atomic<int> calls = 0;
    auto run = std::async(std::launch::async, [&, ctx = ctx] {
      return ExponentialBackoff(5, 200ms, clk).On(ctx, [&]() -> error {
        ++calls;
        return errors::New("dial failed");
      });
    });
    if (!c.cancelBefore) {
      // The first wait is 0; the strategy sleeps on the second.
      while (clk.Pending() == 0) std::this_thread::sleep_for(1ms);
      cancel();
    }
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the wait outlived its context";
    error e = run.get();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(calls, c.calls);
    // The cause is the cancellation, not ErrRetryFailed, even after two failed attempts.
    EXPECT_EQ(errors::Cause(e), context::Canceled()) << e->Error();
    EXPECT_EQ(clk.Pending(), 0u) << "the stopped wait's timer is still armed";
  }
}

}  // namespace
}  // namespace korrin::common::retry
