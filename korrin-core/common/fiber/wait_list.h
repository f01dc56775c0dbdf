#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/clock/timer_queue.h"
#include "platform/sync/mutex.h"

namespace korrin::common::fiber {

using clock::Duration;
using clock::TimePoint;

// A wait without a deadline.
inline constexpr TimePoint kNoDeadline = TimePoint::max();

namespace detail {

struct Fiber;

// How a suspended wait ended: by its waker, its deadline, or an interrupt.
enum class WakeReason : std::uint8_t { kWoken, kTimedOut, kInterrupted };

// The fiber running on this thread, null on a plain thread.
Fiber* CurrentFiber();
// Marks the current fiber as waiting; returns the word a waker claims it by.
std::uint64_t BeginWait(Fiber* f, bool interruptible);
// Suspends f until its wait is claimed (or the deadline passes, or an
// interrupt comes when the wait allows one).
WakeReason Suspend(Fiber* f, std::uint64_t word, TimePoint deadline);
// Ends f's wait as woken, if nothing else has ended it, and makes it runnable.
bool WakeFiber(Fiber* f, std::uint64_t word);

// Waiters of one condition: fibers, which are suspended, and plain threads,
// which sleep on a futex. Every waiter checks the condition under mu_ before
// it joins, and a waker changes it under mu_, so no wake-up is lost between
// the check and the wait. The list is itself a capability: a field that its
// callbacks alone touch is GUARDED_BY the list, and each callback says
// REQUIRES(list).
class CAPABILITY("mutex") WaitList {
 public:
  struct Node {
    Fiber* fiber = nullptr;
    std::uint64_t word = 0;               // the fiber's wait
    std::atomic<std::uint32_t> futex{0};  // a thread's wait: 1 once woken
    Node* prev = nullptr;
    Node* next = nullptr;
    bool linked = false;
  };

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Returns kWoken at once when ready() holds (called under the list's lock),
  // otherwise waits for a WakeAll, the deadline or (when interruptible) an
  // interrupt of the fiber. On a plain thread deadlines are steady time.
  // The callbacks of these templates run with mu_ held, which the analysis
  // cannot tie to the list they name: their bodies go unchecked here, and
  // each callback's REQUIRES(list) is checked where it is written.
  template <class Ready>
  WakeReason Wait(Ready ready, TimePoint deadline, bool interruptible) NO_THREAD_SAFETY_ANALYSIS {
    Node node;
    Fiber* f = CurrentFiber();
    {
      tivane::platform::sync::ThreadMutexLock lock(mu_);
      if (ready()) return WakeReason::kWoken;
      if (f != nullptr) {
        node.fiber = f;
        node.word = BeginWait(f, interruptible);
      }
      LinkLocked(&node);
    }
    WakeReason r = f != nullptr ? Suspend(f, node.word, deadline) : ThreadWait(node, deadline);
    return Leave(node, r);
  }

  // Runs change() under the lock, then wakes every waiter.
  template <class Change>
  void WakeAll(Change change) NO_THREAD_SAFETY_ANALYSIS {
    Fiber* claimed = nullptr;
    {
      tivane::platform::sync::ThreadMutexLock lock(mu_);
      change();
      claimed = WakeAllLocked();
    }
    ScheduleClaimed(claimed);
  }

  // For a fiber's wait that a descriptor may end as well: unless ready()
  // holds (then false, and nothing is begun), begins the wait with begin(),
  // whose word it returns, and links node for it, all under the lock. The
  // node leaves with Remove, however the wait ended.
  template <class Ready, class Begin>
  bool LinkUnlessReady(Node& node, Fiber* f, Ready ready, Begin begin) NO_THREAD_SAFETY_ANALYSIS {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    if (ready()) return false;
    node.fiber = f;
    node.word = begin();
    LinkLocked(&node);
    return true;
  }
  // True when the node was still linked: no waker of this list took it.
  bool Remove(Node& node) {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    if (!node.linked) return false;
    UnlinkLocked(&node);
    return true;
  }

  // Under the lock: unless stale() holds, wakes every waiter, and runs kept()
  // when no fiber took the wake-up (none waited, or each one's wait had ended
  // already), so that the caller can keep it for the next waiter.
  template <class Stale, class Kept>
  void WakeAllOrKeep(Stale stale, Kept kept) NO_THREAD_SAFETY_ANALYSIS {
    Fiber* claimed = nullptr;
    {
      tivane::platform::sync::ThreadMutexLock lock(mu_);
      if (stale()) return;
      claimed = WakeAllLocked();
      if (claimed == nullptr) kept();
    }
    ScheduleClaimed(claimed);
  }

  // For a plain callback that cannot carry REQUIRES: it runs under the lock.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  template <class F>
  void WithLock(F f) NO_THREAD_SAFETY_ANALYSIS {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    f();
  }

 private:
  void LinkLocked(Node* n) REQUIRES(mu_);
  void UnlinkLocked(Node* n) REQUIRES(mu_);
  Fiber* WakeAllLocked() REQUIRES(mu_);
  static void ScheduleClaimed(Fiber* list);
  static WakeReason ThreadWait(Node& n, TimePoint deadline);
  WakeReason Leave(Node& n, WakeReason r);

  tivane::platform::sync::ThreadMutex mu_;
  Node* head_ GUARDED_BY(mu_) = nullptr;
  Node* tail_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace detail
}  // namespace korrin::common::fiber
