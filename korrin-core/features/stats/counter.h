#pragma once

#include "common/stats/counter.h"

namespace korrin::features::stats {

// The statistics feature hands out common's counters.
using Counter = common::stats::Counter;

}  // namespace korrin::features::stats
