#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/clock/clock.h"
#include "common/signal/waitable.h"
#include "platform/sync/sync.h"

namespace korrin::common::signal {

// A periodic tick to select on; a tick not yet taken is not repeated (at most
// one pending), like a ticker channel of capacity one.
class Ticker final : public Waitable {
 public:
  Ticker(clock::Clock& c, clock::Duration period);
  ~Ticker() override;

  void Stop();
  bool TryTake() override { return pending_.exchange(false, std::memory_order_acq_rel); }

 private:
  void Arm() REQUIRES(mu_);

  clock::Clock& clock_;
  const clock::Duration period_;
  std::atomic<bool> pending_{false};
  tivane::platform::sync::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::unique_ptr<clock::Timer> timer_ GUARDED_BY(mu_);
};

}  // namespace korrin::common::signal
