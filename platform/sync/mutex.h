#pragma once
// std::mutex and its guards as capabilities the thread-safety analysis knows:
// libstdc++'s own carry no annotations. Same cost and semantics.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/sync/thread_annotations.h"

namespace tivane::platform::sync {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For a condition variable's wait, which releases and takes it again.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds the mutex for its scope; unlock() and lock() let a caller step out of
// it around slow work and come back.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() RELEASE() {}
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  // The held lock, for std::condition_variable's waits.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tivane::platform::sync
