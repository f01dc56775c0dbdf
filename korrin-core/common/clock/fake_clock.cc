/*
 * Keeps a manual time that starts at 1000 hours and moves forward as Advance takes due timers from
 * the table and runs them on the calling thread.
 */
#include "common/clock/fake_clock.h"

#include <algorithm>

namespace korrin::common::clock {

FakeClock::FakeClock()
    : now_(TimePoint{} + std::chrono::hours(1000)),
      wall_base_(std::chrono::system_clock::now()),
      steady_base_(now_) {}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() {
  tivane::platform::sync::MutexLock lock(mu_);
  return now_;
}

WallTime FakeClock::WallNow() {
  tivane::platform::sync::MutexLock lock(mu_);
  return wall_base_ + std::chrono::duration_cast<WallTime::duration>(now_ - steady_base_);
}

void FakeClock::Advance(Duration d) {
  TimePoint target = Now() + d;
  // Timers armed by callbacks fire in the same Advance when they fall due.
  while (auto due = timers_.Take(target)) {
    {
      // Released before Run, since a callback may call Now(), which takes mu_. The max keeps time
      // from stepping back when a callback arms a deadline already past.
      tivane::platform::sync::MutexLock lock(mu_);
      now_ = std::max(now_, due->at);
    }
    timers_.Run(*due);
  }
  tivane::platform::sync::MutexLock lock(mu_);
  now_ = std::max(now_, target);
}

}  // namespace korrin::common::clock
