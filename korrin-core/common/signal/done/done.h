#pragma once

#include <atomic>
#include <memory>

#include "common/signal/waitable.h"

namespace korrin::common::signal::done {

// A once-only signal: Close raises it for every present and future waiter.
class Instance final : public Waitable {
 public:
  bool Done() const { return closed_.load(std::memory_order_acquire); }
  // The source to select on; taking it does not lower the signal.
  Waitable& Wait() { return *this; }
  // Raises the signal; later calls do nothing. Always succeeds.
  void Close();

  bool TryTake() override { return Done(); }

 private:
  std::atomic<bool> closed_{false};
};

inline std::shared_ptr<Instance> New() { return std::make_shared<Instance>(); }

}  // namespace korrin::common::signal::done
