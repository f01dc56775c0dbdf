#include "platform/sync/mutex.h"

namespace tivane::platform::sync {

void Mutex::LockSlow(std::uint32_t c) {
  // A short spin first: most holders leave within a few instructions.
  for (int i = 0; i < 64 && c != kFree; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    c = state_.load(std::memory_order_relaxed);
    if (c == kFree && state_.compare_exchange_weak(c, kLocked, std::memory_order_acquire,
                                                   std::memory_order_relaxed))
      return;
  }
  // Marked contended, so that the holder's unlock wakes one of us.
  if (c != kContended) c = state_.exchange(kContended, std::memory_order_acquire);
  while (c != kFree) {
    Park(&state_, kContended);
    c = state_.exchange(kContended, std::memory_order_acquire);
  }
}

}  // namespace tivane::platform::sync
