#pragma once

#include <thread>

#include "common/clock/clock.h"

namespace korrin::common::clock {

// Steady time with one timer thread serving every timer of the clock. The
// process has one (System()); tests make their own to see it torn down: the
// destructor stops and joins the thread, waiting for a running callback, and
// destroys the callbacks of timers still armed.
class SystemClock final : public Clock {
 public:
  SystemClock() : thread_([this](std::stop_token st) { timers_.Serve(st); }) {}
  ~SystemClock() override = default;

  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }
  TimerQueue& Timers() override { return timers_; }

 private:
  TimerQueue timers_;
  std::jthread thread_;  // last: started after the table exists, joined before it goes
};

}  // namespace korrin::common::clock
