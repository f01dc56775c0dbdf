/*
 * Signals that arrive while a mark is pending merge into it.
 */
#include "common/signal/notifier.h"

namespace korrin::common::signal {

void Notifier::Signal() {
  if (!pending_.exchange(true, std::memory_order_acq_rel)) WakeWaiters();
}

}  // namespace korrin::common::signal
