#include "common/signal/activity_timer.h"

#include <stdexcept>
#include <utility>

namespace korrin::common::signal {

ActivityTimer::ActivityTimer(Key, std::function<void()> on_timeout, clock::Clock& clk)
    : clock_(clk), on_timeout_(std::move(on_timeout)) {}

// Checks hold a strong reference while they run, so by now none runs on
// another thread, or this runs inside the last one, where the cancel returns
// at once.
ActivityTimer::~ActivityTimer() {
  clock::TimerHandle h;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    h = check_;
  }
  if (h) clock_.Cancel(h);
}

void ActivityTimer::Update() {
  // Read first: both copy directions call this per buffer, and a pending mark
  // needs no write to the shared line.
  if (!updated_.load(std::memory_order_relaxed)) updated_.store(true, std::memory_order_relaxed);
}

void ActivityTimer::SetTimeout(clock::Duration timeout) {
  if (consumed_.load(std::memory_order_acquire)) return;
  if (timeout <= clock::Duration::zero()) {
    Finish();
    return;
  }
  tivane::platform::sync::MutexLock lock(mu_);
  if (consumed_.load(std::memory_order_acquire)) return;
  period_ = timeout;
  period_from_ = clock_.Now();
  // The period starts now: this takes the place of the activity mark that
  // begins it.
  updated_.store(false, std::memory_order_relaxed);
  if (check_ && clock_.Rearm(check_, timeout)) return;
  check_ = clock_.Arm(timeout, [weak = weak_from_this()] {
    if (std::shared_ptr<ActivityTimer> self = weak.lock()) self->Check();
  });
  if (!check_) throw std::length_error("timer table full");
}

void ActivityTimer::Check() {
  {
    tivane::platform::sync::MutexLock lock(mu_);
    if (consumed_.load(std::memory_order_acquire) || !check_) return;
    // A SetTimeout since this check fell due began a new period and moved
    // the timer to its end.
    const clock::TimePoint now = clock_.Now();
    if (now - period_from_ < period_) return;
    if (updated_.exchange(false, std::memory_order_relaxed)) {
      period_from_ = now;
      (void)clock_.Rearm(check_, period_);
      return;
    }
  }
  Finish();
}

void ActivityTimer::Finish() {
  std::call_once(once_, [this] {
    consumed_.store(true, std::memory_order_release);
    tivane::platform::sync::MutexLock lock(mu_);
    // Without the wait: a check running now waits for mu_, then finds the
    // timer fired and arms nothing.
    if (check_) clock_.Disarm(std::exchange(check_, {}));
    on_timeout_();
  });
}

std::shared_ptr<ActivityTimer> CancelAfterInactivity(const Context& /*ctx*/,
                                                     std::function<void()> cancel,
                                                     clock::Duration timeout, clock::Clock& clk) {
  auto t = std::make_shared<ActivityTimer>(ActivityTimer::Key{}, std::move(cancel), clk);
  t->SetTimeout(timeout);
  return t;
}

}  // namespace korrin::common::signal
