/*
 * Turns relative delays into deadlines on the clock's timer table, and wraps a table handle in an
 * object for callers that prefer one.
 */
#include "common/clock/clock.h"

#include <stdexcept>

namespace korrin::common::clock {
namespace {

class QueueTimer final : public Timer {
 public:
  explicit QueueTimer(TimerQueue& q) : queue_(q) {}
  bool Stop() override { return queue_.Cancel(handle_); }

  TimerHandle handle_;

 private:
  TimerQueue& queue_;
};

}  // namespace

std::unique_ptr<Timer> Clock::AfterFunc(Duration d, std::function<void()> fn) {
  // Made first: a failed allocation leaves nothing armed.
  auto t = std::make_unique<QueueTimer>(Timers());
  t->handle_ = Arm(d, std::move(fn));
  if (!t->handle_) throw std::length_error("timer table full");
  return t;
}

TimerHandle Clock::Arm(Duration d, TimerCallback fn) {
  // A negative delay counts as zero: with Now() at 1000 h, d = -5 s gives a deadline of 1000 h,
  // due at once.
  return Timers().Arm(Now() + std::max(d, Duration::zero()), std::move(fn));
}

bool Clock::Rearm(TimerHandle h, Duration d) {
  return Timers().Rearm(h, Now() + std::max(d, Duration::zero()));
}

}  // namespace korrin::common::clock
