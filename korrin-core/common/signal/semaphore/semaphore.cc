/*
 * Taking and returning a token are mirrored TryTake calls, each waking the other side's waiters
 * once available_ has changed.
 */
#include "common/signal/semaphore/semaphore.h"

namespace korrin::common::signal::semaphore {

Instance::Instance(std::size_t n) : capacity_(n), available_(n) {}

void Instance::Signal() { signal::Wait(room_); }

bool Instance::Tokens::TryTake() {
  {
    tivane::platform::sync::MutexLock lock(sem_->mu_);
    if (sem_->available_ == 0) return false;
    --sem_->available_;
  }
  // After mu_ is released, because a woken thread locks it in TryTake.
  sem_->room_.Notify();
  return true;
}

bool Instance::Room::TryTake() {
  {
    tivane::platform::sync::MutexLock lock(sem_->mu_);
    if (sem_->available_ == sem_->capacity_) return false;
    ++sem_->available_;
  }
  sem_->tokens_.Notify();
  return true;
}

}  // namespace korrin::common::signal::semaphore
