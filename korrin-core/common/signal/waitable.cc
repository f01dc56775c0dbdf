#include "common/signal/waitable.h"

#include <poll.h>

#include <algorithm>
#include <utility>

#include "common/fiber/wait.h"

namespace korrin::common::signal {

void Waiter::Wake() {
  {
    tivane::platform::sync::MutexLock lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
  // The waiter may be a fiber; which one it is shows only once it waits.
  fiber_waiters_.WakeAll([this]() REQUIRES(fiber_waiters_) { fiber_woken_ = true; });
}

void Waiter::Wait() {
  if (fiber::detail::CurrentFiber() != nullptr) {
    bool took = false;
    auto take = [&]() REQUIRES(fiber_waiters_) {
      took = std::exchange(fiber_woken_, false);
      return took;
    };
    // Woken by a Wake whose mark is still there: taken, so the next Wait parks.
    fiber_waiters_.Wait(take, fiber::kNoDeadline, false);
    if (!took) fiber_waiters_.WithLock(take);
    return;
  }
  tivane::platform::sync::MutexLock lock(mu_);
  cv_.wait(lock, [this]() REQUIRES(mu_) { return woken_; });
  woken_ = false;
}

Result<std::uint32_t> Waiter::WaitFd(int fd, std::uint32_t events, fiber::detail::FdWatch* watch,
                                     fiber::TimePoint deadline) {
  // A Wake before the wait has left its mark, seen under the list's lock.
  auto woken = [](const void* p) {
    const auto* w = static_cast<const Waiter*>(p);
    w->fiber_waiters_.AssertHeld();
    return w->fiber_woken_;
  };
  if (watch == nullptr)
    return fiber::detail::WaitFdOrList(fd, events, fiber_waiters_, woken, this, deadline);
  auto dir =
      (events & POLLOUT) != 0 ? fiber::detail::FdWatch::kWrite : fiber::detail::FdWatch::kRead;
  return watch->Wait(fd, dir, events, fiber_waiters_, woken, this, deadline);
}

Result<std::uint32_t> WaitFdOr(int fd, std::uint32_t events, Waitable& source,
                               fiber::detail::FdWatch* watch, fiber::TimePoint deadline) {
  Waiter w;
  source.AddWaiter(&w);
  // Checked after joining, so that a source raised in between is not missed.
  Result<std::uint32_t> r = std::uint32_t{0};
  if (!source.TryTake()) r = w.WaitFd(fd, events, watch, deadline);
  source.RemoveWaiter(&w);
  return r;
}

void Waitable::AddWaiter(Waiter* w) {
  tivane::platform::sync::MutexLock lock(waiters_mu_);
  waiters_.push_back(w);
}

void Waitable::RemoveWaiter(Waiter* w) {
  tivane::platform::sync::MutexLock lock(waiters_mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) {
    *it = waiters_.back();
    waiters_.pop_back();
  }
}

void Waitable::WakeWaiters() {
  tivane::platform::sync::MutexLock lock(waiters_mu_);
  for (Waiter* w : waiters_) w->Wake();
}

namespace {

template <class It>
std::size_t SelectRange(It begin, It end) {
  std::size_t n = static_cast<std::size_t>(end - begin);
  for (std::size_t i = 0; i < n; ++i) {
    if (begin[i]->TryTake()) return i;
  }
  Waiter waiter;
  for (It it = begin; it != end; ++it) (*it)->AddWaiter(&waiter);
  std::size_t chosen = n;
  while (chosen == n) {
    // Registered before the re-check, so a wake between check and wait is kept.
    for (std::size_t i = 0; i < n; ++i) {
      if (begin[i]->TryTake()) {
        chosen = i;
        break;
      }
    }
    if (chosen == n) waiter.Wait();
  }
  for (It it = begin; it != end; ++it) (*it)->RemoveWaiter(&waiter);
  return chosen;
}

}  // namespace

std::size_t Select(std::initializer_list<Waitable*> sources) {
  return SelectRange(sources.begin(), sources.end());
}

std::size_t Select(const std::vector<Waitable*>& sources) {
  return SelectRange(sources.begin(), sources.end());
}

void Wait(Waitable& source) { Select({&source}); }

}  // namespace korrin::common::signal
