#pragma once
// A signal queue with one slot: raising never blocks, and any number of
// raises before the next take count as one.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include "platform/sync/mutex.h"

namespace tivane::helper {

class OneSlot {
 public:
  void raise() {
    {
      platform::sync::ThreadMutexLock lock(mu_);
      full_ = true;
    }
    cv_.notify_all();
  }
  // Takes the signal if one is there, without waiting.
  bool take() {
    platform::sync::ThreadMutexLock lock(mu_);
    bool was = full_;
    full_ = false;
    return was;
  }
  // Waits up to d for a signal and takes it.
  template <typename Rep, typename Period>
  bool takeWithin(std::chrono::duration<Rep, Period> d) {
    platform::sync::ThreadMutexLock lock(mu_);
    if (!lock.WaitFor(cv_, d, [&]() REQUIRES(mu_) { return full_; })) return false;
    full_ = false;
    return true;
  }

 private:
  platform::sync::ThreadMutex mu_;
  std::condition_variable cv_;
  bool full_ GUARDED_BY(mu_) = false;
};

}  // namespace tivane::helper
