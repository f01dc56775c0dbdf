/*
 * Collects callbacks and runs each at most once, outside the lock, so that a callback may itself
 * call Add.
 */
#include "common/utils/weak_cache.h"

#include <cstdio>
#include <cstdlib>

namespace korrin::common::utils {

void ReleaseHooks::Add(std::function<void()> fn) {
  tivane::platform::sync::MutexLock lock(mu_);
  // Once Run has begun, a new callback is dropped without being called.
  if (!ran_) fns_.push_back(std::move(fn));
}

void ReleaseHooks::Run() {
  std::vector<std::function<void()>> fns;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    ran_ = true;
    fns.swap(fns_);
  }
  for (auto& fn : fns) fn();
}

namespace detail {
void NotCacheable() {
  std::fputs("WeakCacheMap: value was not made by MakeCacheable\n", stderr);
  std::abort();
}
}  // namespace detail

}  // namespace korrin::common::utils
