#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "common/base/result.h"
#include "common/fiber/fd_watch.h"
#include "common/fiber/wait_list.h"
#include "platform/sync/sync.h"

namespace korrin::common::signal {

// Parks one thread inside Select until a source wakes it; on a fiber, parks
// the fiber and leaves its worker to the others. The wait is not interrupted:
// a fiber in Select ends it through one of its sources (a context's done).
class Waiter {
 public:
  void Wake();
  void Wait();
  // On a fiber: Wait, or until fd has events (returned; 0 for a Wake), or
  // fiber::ErrTimedOut() at the deadline.
  Result<std::uint32_t> WaitFd(int fd, std::uint32_t events, fiber::detail::FdWatch* watch,
                               fiber::TimePoint deadline = fiber::kNoDeadline);

 private:
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar cv_;
  bool woken_ GUARDED_BY(mu_) = false;
  fiber::detail::WaitList fiber_waiters_;
  bool fiber_woken_ GUARDED_BY(fiber_waiters_) = false;
};

// Something a thread can wait for together with other things (a done signal, a
// notifier mark, a queue item, a timer). TryTake either takes what the source
// offers (a mark, an item) or tells that it stays passable (a raised done
// signal); it never blocks. Sources call WakeWaiters whenever TryTake may have
// turned true.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  virtual bool TryTake() = 0;

  void AddWaiter(Waiter* w);
  void RemoveWaiter(Waiter* w);

 protected:
  void WakeWaiters();

 private:
  tivane::platform::sync::Mutex waiters_mu_;
  std::vector<Waiter*> waiters_ GUARDED_BY(waiters_mu_);
};

// Waits for the first of the sources that lets itself be taken and returns its
// index. When several are ready, the earliest in the list wins.
std::size_t Select(std::initializer_list<Waitable*> sources);
std::size_t Select(const std::vector<Waitable*>& sources);

// Waits until the one source can be taken.
void Wait(Waitable& source);

// On a fiber: waits until fd has events (POLLIN or POLLOUT), which it returns,
// or until source can be taken (0), with no descriptor of its own. watch, when
// given, is fd's lasting registration, and its rule holds: the wait follows a
// call that would have blocked (a connect in progress). fiber::ErrTimedOut()
// once the deadline, on the fiber's clock, passes first.
Result<std::uint32_t> WaitFdOr(int fd, std::uint32_t events, Waitable& source,
                               fiber::detail::FdWatch* watch = nullptr,
                               fiber::TimePoint deadline = fiber::kNoDeadline);

// A source that never passes (the done signal of a context that cannot end).
class Never final : public Waitable {
 public:
  bool TryTake() override { return false; }
};

}  // namespace korrin::common::signal
