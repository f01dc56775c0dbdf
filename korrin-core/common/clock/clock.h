#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/clock/timer_queue.h"

namespace korrin::common::clock {

using WallTime = std::chrono::system_clock::time_point;

class Clock;

// A one-shot timer made by Clock::AfterFunc. Dropping it leaves the timer
// armed; only Stop cancels it.
class Timer {
 public:
  virtual ~Timer() = default;
  // Cancels the timer. True when it had not fired yet. When the callback is
  // running on another thread, waits until it has returned, so that the
  // owner may free what the callback uses; from inside the callback it
  // returns at once.
  virtual bool Stop() = 0;
};

// The source of time for everything with long timers, injectable so that tests
// run on a fake clock. Callbacks run on the clock's timer thread (or on the
// thread advancing a fake clock) and must be short: they signal, they do not
// do the work.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual WallTime WallNow() = 0;
  // The table every timer of this clock lives in.
  virtual TimerQueue& Timers() = 0;

  // Allocates a little per call; owners that arm often use the handles below.
  // Throws std::length_error when the timer table is full.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn);

  // Handle timers: arming, re-arming and cancelling allocate nothing. An empty
  // handle when the table is full. Cancel, Disarm and Rearm are TimerQueue's.
  TimerHandle Arm(Duration d, TimerCallback fn);
  bool Rearm(TimerHandle h, Duration d);
  bool Cancel(TimerHandle h) { return Timers().Cancel(h); }
  bool Disarm(TimerHandle h) { return Timers().Disarm(h); }
};

// The process clock: steady time, one shared timer thread.
Clock& System();

}  // namespace korrin::common::clock
