#pragma once
// A mutex and its guards that the thread-safety analysis knows (libstdc++'s
// carry no annotations), and that a fiber of the core waits for without
// blocking its worker: the holder may be a fiber of the same worker. Same
// cost as std::mutex when free; works with std::lock_guard, std::unique_lock
// and std::scoped_lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "platform/sync/park.h"
#include "platform/sync/thread_annotations.h"

namespace tivane::platform::sync {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    std::uint32_t c = 0;
    if (!state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire,
                                        std::memory_order_relaxed))
      LockSlow(c);
  }
  void unlock() RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) UnparkOne(&state_);
  }
  bool try_lock() TRY_ACQUIRE(true) {
    std::uint32_t c = 0;
    return state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  // Tells the analysis that the caller holds the mutex where it cannot see
  // that itself (a C library's callback from inside a locked call).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  static constexpr std::uint32_t kFree = 0, kLocked = 1, kContended = 2;

  void LockSlow(std::uint32_t c);

  std::atomic<std::uint32_t> state_{kFree};
};

// Holds the mutex for its scope; unlock() and lock() let a caller step out of
// it around slow work and come back.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu) {}
  ~MutexLock() RELEASE() {}
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

 private:
  std::unique_lock<Mutex> lock_;
};

// std::mutex under the analysis, for the few locks a fiber must never park
// on: held by threads outside the core only, or around the scheduler itself.
class CAPABILITY("mutex") ThreadMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class ThreadMutexLock;
  std::mutex mu_;
};

// Holds a ThreadMutex for its scope; its waits are std::condition_variable's.
class SCOPED_CAPABILITY ThreadMutexLock {
 public:
  explicit ThreadMutexLock(ThreadMutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~ThreadMutexLock() RELEASE() {}
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  // Gives the mutex up while it waits and holds it again when wait returns.
  template <class Pred>
  void Wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lock_, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> d, Pred pred) {
    return cv.wait_for(lock_, d, std::move(pred));
  }
  template <class Clock, class Dur, class Pred>
  bool WaitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Dur> t, Pred pred) {
    return cv.wait_until(lock_, t, std::move(pred));
  }
  // Waits that a stop request ends too; false when it did.
  template <class Pred>
  bool Wait(std::condition_variable_any& cv, std::stop_token st, Pred pred) {
    return cv.wait(lock_, std::move(st), std::move(pred));
  }
  template <class Clock, class Dur, class Pred>
  bool WaitUntil(std::condition_variable_any& cv, std::stop_token st,
                 std::chrono::time_point<Clock, Dur> t, Pred pred) {
    return cv.wait_until(lock_, std::move(st), t, std::move(pred));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tivane::platform::sync
