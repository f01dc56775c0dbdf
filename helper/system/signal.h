#pragma once
// A signal queue with one slot: raising never blocks, and any number of
// raises before the next take count as one.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tivane::helper {

class OneSlot {
 public:
  void raise() {
    {
      std::lock_guard lock(mu_);
      full_ = true;
    }
    cv_.notify_all();
  }
  // Takes the signal if one is there, without waiting.
  bool take() {
    std::lock_guard lock(mu_);
    bool was = full_;
    full_ = false;
    return was;
  }
  // Waits up to d for a signal and takes it.
  template <typename Rep, typename Period>
  bool takeWithin(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return full_; })) return false;
    full_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;  // guarded by mu_
};

}  // namespace tivane::helper
