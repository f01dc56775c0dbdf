#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/base/error_value.h"
#include "common/base/result.h"
#include "common/fiber/wait_list.h"

namespace korrin::common::fiber {

// The waits below suspend the calling fiber and let its worker run others; on
// a plain thread they block it with the same results (poll, a futex, a sleep).
// A fiber's deadlines are on its runtime's clock, a thread's on steady time.

// "fiber interrupted": the fiber was interrupted (FiberHandle::Interrupt, or
// its runtime is ending) before or during the wait.
const error& ErrInterrupted();
// "fiber wait timed out" (code kTimeout): the deadline passed first.
const error& ErrTimedOut();

// Now on the calling fiber's clock; steady time on a plain thread.
TimePoint Now();

// Waits until fd is ready for events (EPOLLIN, EPOLLOUT, ...: poll's values)
// and returns the events seen, which may include EPOLLHUP and EPOLLERR. The
// descriptor must stay open until the wait returns. A descriptor epoll cannot
// watch (a regular file) is always ready, as poll has it.
Result<std::uint32_t> WaitFd(int fd, std::uint32_t events, TimePoint deadline = kNoDeadline);

// Null once the deadline is reached, ErrInterrupted() if interrupted first.
error SleepUntil(TimePoint deadline);

// Raised once, by any thread; every wait of it then passes. Set wakes each
// waiter exactly once.
class Event {
 public:
  void Set();
  bool IsSet() const { return set_flag_.load(std::memory_order_acquire); }
  // Null once set; ErrTimedOut() or ErrInterrupted() otherwise.
  error Wait(TimePoint deadline = kNoDeadline);

 private:
  detail::WaitList waiters_;
  bool set_ GUARDED_BY(waiters_) = false;
  std::atomic<bool> set_flag_{false};
};

// A wake-up permit for one owner, a fiber or a thread: Unpark from anywhere
// leaves one permit (several leave one), Park takes it or waits for it. An
// Unpark that comes before the Park is kept, never lost.
class Parker {
 public:
  void Unpark();
  // Null when a permit was taken; ErrTimedOut() or ErrInterrupted() otherwise,
  // leaving a permit that came meanwhile for the next Park.
  error Park(TimePoint deadline = kNoDeadline);

 private:
  detail::WaitList waiters_;
  bool permit_ GUARDED_BY(waiters_) = false;
};

namespace detail {
// poll for the calling fiber: sets revents and returns the count of ready
// descriptors; ErrTimedOut() or ErrInterrupted() when the wait ended first.
Result<int> WaitFds(pollfd* fds, std::size_t n, TimePoint deadline, bool interruptible);

// Either of two things ends this wait: fd's events, or a WakeAll of list
// once ready() holds (checked under the list's lock, as WaitList::Wait does).
// Returns the events seen, 0 when the list's side ended it; ErrTimedOut()
// once the deadline passes first.
Result<std::uint32_t> WaitFdOrList(int fd, std::uint32_t events, WaitList& list,
                                   bool (*ready)(const void*), const void* arg,
                                   TimePoint deadline = kNoDeadline);
}  // namespace detail

}  // namespace korrin::common::fiber
