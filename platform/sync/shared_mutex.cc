#include "platform/sync/shared_mutex.h"

namespace tivane::platform::sync {

void SharedMutex::WaitFor(std::uint32_t s) {
  if ((s & kWaiters) == 0 &&
      !state_.compare_exchange_strong(s, s | kWaiters, std::memory_order_relaxed))
    return;  // changed meanwhile: look again
  Park(&state_, s | kWaiters);
}

void SharedMutex::lock() {
  for (;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & ~kWaiters) == 0) {
      // The mark stays, so that this writer's unlock wakes those still waiting.
      if (state_.compare_exchange_weak(s, kWriter | (s & kWaiters), std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return;
      continue;
    }
    WaitFor(s);
  }
}

void SharedMutex::lock_shared() {
  for (;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & kWriter) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return;
      continue;
    }
    WaitFor(s);
  }
}

void SharedMutex::unlock_shared() {
  std::uint32_t s = state_.fetch_sub(1, std::memory_order_release) - 1;
  // The last reader wakes whoever waits for it to leave.
  if ((s & kReaders) == 0 && (s & kWaiters) != 0) {
    state_.fetch_and(~kWaiters, std::memory_order_relaxed);
    UnparkAll(&state_);
  }
}

}  // namespace tivane::platform::sync
