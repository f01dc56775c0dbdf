#pragma once

#include <atomic>
#include <memory>

#include "common/signal/waitable.h"

namespace korrin::common::signal {

// A wake-up flag holding at most one pending mark; taking the mark consumes it.
class Notifier final : public Waitable {
 public:
  // Leaves a mark unless one is pending. Never blocks.
  void Signal();
  // The source to select on.
  Waitable& Wait() { return *this; }

  bool TryTake() override { return pending_.exchange(false, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> pending_{false};
};

inline std::shared_ptr<Notifier> NewNotifier() { return std::make_shared<Notifier>(); }

}  // namespace korrin::common::signal
