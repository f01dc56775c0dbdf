#pragma once
// A mutex and its guards that the thread-safety analysis knows (libstdc++'s
// carry no annotations), and that a fiber of the core waits for without
// blocking its worker: the holder may be a fiber of the same worker. Same
// cost as std::mutex when free; works with std::lock_guard, std::unique_lock
// and std::scoped_lock.
#include <atomic>
#include <cstdint>
#include <mutex>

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
  // The held lock, for CondVar's waits.
  std::unique_lock<Mutex>& native() { return lock_; }

 private:
  std::unique_lock<Mutex> lock_;
};

}  // namespace tivane::platform::sync
