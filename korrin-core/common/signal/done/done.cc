/*
 * Only the Close that flips closed_ wakes waiters, after the flag is set.
 */
#include "common/signal/done/done.h"

namespace korrin::common::signal::done {

void Instance::Close() {
  bool expected = false;
  if (closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) WakeWaiters();
}

}  // namespace korrin::common::signal::done
