/*
 * Builds the process clock, and with it the timer thread, on first use.
 */
#include "common/clock/system_clock.h"

namespace korrin::common::clock {

Clock& System() {
  static SystemClock clock;
  return clock;
}

}  // namespace korrin::common::clock
