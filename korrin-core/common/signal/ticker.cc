#include "common/signal/ticker.h"

namespace korrin::common::signal {

Ticker::Ticker(clock::Clock& c, clock::Duration period) : clock_(c), period_(period) {
  tivane::platform::sync::MutexLock lock(mu_);
  Arm();
}

Ticker::~Ticker() { Stop(); }

void Ticker::Arm() {
  timer_ = clock_.AfterFunc(period_, [this] {
    pending_.store(true, std::memory_order_release);
    WakeWaiters();
    tivane::platform::sync::MutexLock lock(mu_);
    if (!stopped_) Arm();
  });
}

void Ticker::Stop() {
  std::unique_ptr<clock::Timer> t;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    stopped_ = true;
    t = std::move(timer_);
  }
  // Outside the lock: Stop may wait for a running tick, which takes the lock.
  if (t) t->Stop();
}

}  // namespace korrin::common::signal
