#include "common/retry/retry.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(at, (std::vector<clock::Duration>{0ms, 0ms, 200ms, 600ms, 1200ms}));
  EXPECT_EQ(clk.Now() - start, 2000ms);
  EXPECT_NE(e->Error().find("[tests/common/retry: dial a tests/common/retry: dial b tests/common/retry: dial a]"), std::string::npos)
      << e->Error();
  EXPECT_EQ(errors::Cause(e), ErrRetryFailed());
}

TEST(RetryOnFakeClock, FirstSuccessEnds) {
  clock::FakeClock clk;
  int calls = 0;
  error e = ExponentialBackoff(5, 200ms, clk).On([&]() -> error {
    return ++calls == 1 ? errors::New("once") : nullptr;
  });
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace korrin::common::retry
