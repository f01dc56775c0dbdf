#include "common/clock/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace korrin::common::clock {
namespace {

using namespace std::chrono_literals;

// The Timer contract that owners rely on to free what a callback uses: a
// Stop from another thread returns only after a running callback is done.
TEST(FakeClock, StopWaitsForARunningCallback) {
  FakeClock fake;
  std::latch entered(1);
  std::atomic<bool> release{false}, finished{false};
  auto t = fake.AfterFunc(1s, [&] {
    entered.count_down();
    while (!release.load()) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  std::thread advancer([&] { fake.Advance(1s); });
  entered.wait();
  auto stop = std::async(std::launch::async, [&] {
    bool was_pending = t->Stop();
    return std::pair{was_pending, finished.load()};
  });
  EXPECT_EQ(stop.wait_for(100ms), std::future_status::timeout);
  release = true;
  auto [was_pending, done_first] = stop.get();
  EXPECT_FALSE(was_pending);
  EXPECT_TRUE(done_first);
  advancer.join();
}

TEST(FakeClock, StopFromInsideItsOwnCallbackReturns) {
  FakeClock fake;
  std::unique_ptr<Timer> t;
  bool ran = false;
  t = fake.AfterFunc(1s, [&] {
    EXPECT_FALSE(t->Stop());
    ran = true;
  });
  fake.Advance(1s);
  EXPECT_TRUE(ran);
  EXPECT_EQ(fake.Pending(), 0u);
}

}  // namespace
}  // namespace korrin::common::clock
