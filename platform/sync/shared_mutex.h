#pragma once
// A reader-writer lock whose waits park a fiber of the core instead of
// blocking its worker; the interface of std::shared_mutex, so that
// std::shared_lock and std::unique_lock take it.
#include <atomic>
#include <cstdint>

#include "platform/sync/park.h"
#include "platform/sync/thread_annotations.h"

namespace tivane::platform::sync {

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE();
  bool try_lock() TRY_ACQUIRE(true) {
    std::uint32_t s = 0;
    return state_.compare_exchange_strong(s, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() RELEASE() {
    if (state_.exchange(0, std::memory_order_release) & kWaiters) UnparkAll(&state_);
  }

  void lock_shared() ACQUIRE_SHARED();
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & kWriter) == 0 && state_.compare_exchange_strong(s, s + 1, std::memory_order_acquire,
                                                                std::memory_order_relaxed);
  }
  void unlock_shared() RELEASE_SHARED();
  // Tells the analysis that the caller holds it alone where it cannot see that itself.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  static constexpr std::uint32_t kWriter = 1U << 31, kWaiters = 1U << 30, kReaders = kWaiters - 1;
  // Sets the waiters mark on s and parks while the word stays so.
  void WaitFor(std::uint32_t s);

  std::atomic<std::uint32_t> state_{0};
};

// Hold a SharedMutex for their scope: shared (readers) or alone (a writer);
// unlock() lets it go early.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() {
    if (held_) mu_.unlock_shared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  void unlock() RELEASE() {
    mu_.unlock_shared();
    held_ = false;
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// Counts down to zero once; wait() returns from then on.
class Latch {
 public:
  explicit Latch(std::uint32_t count) : left_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down(std::uint32_t n = 1) {
    if (left_.fetch_sub(n, std::memory_order_acq_rel) == n) UnparkAll(&left_);
  }
  bool try_wait() const { return left_.load(std::memory_order_acquire) == 0; }
  void wait() const {
    for (std::uint32_t v; (v = left_.load(std::memory_order_acquire)) != 0;) Park(&left_, v);
  }

 private:
  std::atomic<std::uint32_t> left_;
};

// A semaphore of one permit.
class BinarySemaphore {
 public:
  explicit BinarySemaphore(std::uint32_t initial) : permit_(initial != 0 ? 1 : 0) {}
  BinarySemaphore(const BinarySemaphore&) = delete;
  BinarySemaphore& operator=(const BinarySemaphore&) = delete;

  bool try_acquire() {
    std::uint32_t one = 1;
    return permit_.compare_exchange_strong(one, 0, std::memory_order_acquire);
  }
  void acquire() {
    while (!try_acquire()) Park(&permit_, 0);
  }
  void release() {
    permit_.store(1, std::memory_order_release);
    UnparkOne(&permit_);
  }

 private:
  std::atomic<std::uint32_t> permit_;
};

}  // namespace tivane::platform::sync
