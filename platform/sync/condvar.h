#pragma once
// A condition variable for Mutex (or any lock) whose waits suspend a fiber of
// the core instead of blocking its worker. The interface of
// std::condition_variable_any; spurious wake-ups are possible, as there.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "platform/sync/park.h"
#include "platform/sync/thread_annotations.h"

namespace tivane::platform::sync {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept {
    seq_.fetch_add(1, std::memory_order_release);
    UnparkOne(&seq_);
  }
  void notify_all() noexcept {
    seq_.fetch_add(1, std::memory_order_release);
    UnparkAll(&seq_);
  }

  // The analysis cannot follow a lock passed in by reference: each wait gives
  // the caller's lock up and holds it again before it returns, and the
  // predicates run with it held. Callers see their lock held throughout.
  template <class Lock>
  void wait(Lock& lock) {
    WaitUntil(lock, kForever);
  }
  template <class Lock, class Pred>
  void wait(Lock& lock, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) WaitUntil(lock, kForever);
  }

  template <class Lock, class Clock, class Dur>
  std::cv_status wait_until(Lock& lock, const std::chrono::time_point<Clock, Dur>& t) {
    return WaitUntil(lock, ToDeadline(t)) ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  template <class Lock, class Clock, class Dur, class Pred>
  bool wait_until(Lock& lock, const std::chrono::time_point<Clock, Dur>& t,
                  Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    const Deadline d = ToDeadline(t);
    while (!pred()) {
      if (!WaitUntil(lock, d)) return pred();
    }
    return true;
  }
  template <class Lock, class Rep, class Period>
  std::cv_status wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& d) {
    return wait_until(lock, After(d));
  }
  template <class Lock, class Rep, class Period, class Pred>
  bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return wait_until(lock, After(d), std::move(pred));
  }

 private:
  template <class Rep, class Period>
  static Deadline After(const std::chrono::duration<Rep, Period>& d) {
    auto now = std::chrono::steady_clock::now();
    if (d <= d.zero()) return now;
    // Saturates: a wait "for ever" given as a huge duration has no deadline.
    if (d >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
                 std::chrono::hours(24 * 365 * 100)))
      return kForever;
    return now + std::chrono::ceil<std::chrono::steady_clock::duration>(d);
  }
  template <class Clock, class Dur>
  static Deadline ToDeadline(const std::chrono::time_point<Clock, Dur>& t) {
    if constexpr (std::is_same_v<Clock, std::chrono::steady_clock>) {
      if (t == std::chrono::time_point<Clock, Dur>::max()) return kForever;
      return std::chrono::time_point_cast<Deadline::duration>(t);
    } else {
      return After(t - Clock::now());
    }
  }

  // False once the deadline has passed.
  template <class Lock>
  bool WaitUntil(Lock& lock, Deadline d) NO_THREAD_SAFETY_ANALYSIS {
    const std::uint32_t seen = seq_.load(std::memory_order_acquire);
    lock.unlock();
    ParkResult r = Park(&seq_, seen, d);
    lock.lock();
    return r != ParkResult::kTimedOut;
  }

  std::atomic<std::uint32_t> seq_{0};
};

}  // namespace tivane::platform::sync
