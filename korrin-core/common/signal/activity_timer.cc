#include "common/signal/activity_timer.h"

namespace korrin::common::signal {

ActivityTimer::ActivityTimer(Key, std::function<void()> on_timeout, clock::Clock& clk)
    : clock_(clk), on_timeout_(std::move(on_timeout)) {}

// Checks hold a strong reference while they run, so by now none runs on
// another thread; the check task's destructor stops the pending one.
ActivityTimer::~ActivityTimer() = default;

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
  std::unique_ptr<clock::Periodic> old;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    if (consumed_.load(std::memory_order_acquire)) return;
    old = std::move(check_task_);
    if (old) old->Close();
    std::weak_ptr<ActivityTimer> weak = weak_from_this();
    check_task_ = std::make_unique<clock::Periodic>(
        timeout,
        [weak, first = true]() mutable -> error {
          std::shared_ptr<ActivityTimer> self = weak.lock();
          if (!self) return nullptr;
          if (first) {
            // The period starts now: this takes the place of the activity
            // mark that begins it. It never fires, as it runs under mu_.
            first = false;
            self->updated_.store(false, std::memory_order_relaxed);
            return nullptr;
          }
          return self->Check();
        },
        clock_);
    (void)check_task_->Start();
  }
  // The old task is freed outside mu_: its destructor waits for a check of it
  // still running, and that check may be firing, which takes mu_.
}

error ActivityTimer::Check() {
  if (updated_.exchange(false, std::memory_order_relaxed)) return nullptr;
  Finish();
  return nullptr;  // Finish has closed the task
}

void ActivityTimer::Finish() {
  std::call_once(once_, [this] {
    consumed_.store(true, std::memory_order_release);
    tivane::platform::sync::MutexLock lock(mu_);
    // Close only: this may run inside a pass of the task, which must finish.
    if (check_task_) check_task_->Close();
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
