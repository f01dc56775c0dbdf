#include "common/signal/waitable.h"

#include <algorithm>
#include <utility>

namespace korrin::common::signal {

void Waiter::Wake() {
  {
    tivane::platform::sync::MutexLock lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
  // The waiter may be a fiber; which one it is shows only once it waits.
  fiber_waiters_.WakeAll([this] { fiber_woken_ = true; });
}

void Waiter::Wait() {
  if (fiber::detail::CurrentFiber() != nullptr) {
    bool took = false;
    auto take = [&] { return took = std::exchange(fiber_woken_, false); };
    // Woken by a Wake whose mark is still there: taken, so the next Wait parks.
    fiber_waiters_.Wait(take, fiber::kNoDeadline, false);
    if (!took) fiber_waiters_.WithLock(take);
    return;
  }
  tivane::platform::sync::MutexLock lock(mu_);
  cv_.wait(lock, [this]() REQUIRES(mu_) { return woken_; });
  woken_ = false;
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
