#include "common/fiber/wait_list.h"

#include <cstdint>

#include "common/fiber/worker.h"
#include "platform/sync/park.h"

namespace korrin::common::fiber::detail {

void WaitList::LinkLocked(Node* n) {
  n->prev = tail_;
  n->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = n;
  } else {
    head_ = n;
  }
  tail_ = n;
  n->linked = true;
}

void WaitList::UnlinkLocked(Node* n) {
  if (n->prev != nullptr) {
    n->prev->next = n->next;
  } else {
    head_ = n->next;
  }
  if (n->next != nullptr) {
    n->next->prev = n->prev;
  } else {
    tail_ = n->prev;
  }
  n->prev = n->next = nullptr;
  n->linked = false;
}

Fiber* WaitList::WakeAllLocked() {
  Fiber* claimed = nullptr;
  for (Node* n = head_; n != nullptr;) {
    Node* next = n->next;
    if (n->fiber == nullptr) {
      // Woken under the lock: the thread leaves only after taking it, so its
      // node outlives this write.
      UnlinkLocked(n);
      n->futex.store(1, std::memory_order_release);
      tivane::platform::sync::FutexWake(&n->futex, INT32_MAX);
    } else if (n->fiber->TryClaim(n->word, WakeReason::kWoken)) {
      // Claimed fibers cannot run, hence cannot leave, until scheduled after
      // the lock is released. One that timed out unlinks itself.
      UnlinkLocked(n);
      n->fiber->next = claimed;
      claimed = n->fiber;
    }
    n = next;
  }
  return claimed;
}

void WaitList::ScheduleClaimed(Fiber* list) {
  while (list != nullptr) {
    Fiber* next = list->next;
    Schedule(list);
    list = next;
  }
}

WakeReason WaitList::ThreadWait(Node& n, TimePoint deadline) {
  while (n.futex.load(std::memory_order_acquire) == 0) {
    if (!tivane::platform::sync::FutexWaitZero(&n.futex, deadline)) break;
  }
  return n.futex.load(std::memory_order_acquire) != 0 ? WakeReason::kWoken : WakeReason::kTimedOut;
}

WakeReason WaitList::Leave(Node& n, WakeReason r) {
  // Its waker unlinked a woken fiber before scheduling it.
  if (n.fiber != nullptr && r == WakeReason::kWoken) return r;
  tivane::platform::sync::ThreadMutexLock lock(mu_);
  if (n.linked) {
    UnlinkLocked(&n);
  } else if (n.fiber == nullptr) {
    // A wake that came between the time-out and the lock still counts.
    r = WakeReason::kWoken;
  }
  return r;
}

}  // namespace korrin::common::fiber::detail
