#pragma once

#include <mutex>

#include "common/clock/clock.h"
#include "platform/sync/sync.h"

namespace korrin::common::clock {

// A clock that moves only when told. Advance runs every callback that falls
// due, in deadline order (ties in arming order), on the advancing thread; a
// callback sees Now() at its own deadline.
class FakeClock final : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  TimePoint Now() override;
  WallTime WallNow() override;
  TimerQueue& Timers() override { return timers_; }

  void Advance(Duration d);
  // Timers waiting to fire.
  std::size_t Pending() { return timers_.Size(); }

 private:
  tivane::platform::sync::Mutex mu_;
  TimePoint now_ GUARDED_BY(mu_);
  const WallTime wall_base_;
  const TimePoint steady_base_;
  TimerQueue timers_;
};

}  // namespace korrin::common::clock
