#pragma once

// TEMPORARY: the probe functions' declarations until engine/blocked.h,
// engine/health.h and engine/quality.h are merged; then this file and
// probes_pending.cc go, and their headers are included instead.

#include <memory>
#include <string>

#include "common/result.h"
#include "core/core.h"
#include "engine/params.h"

namespace tivane::engine {

korrin::error countLookups(const std::shared_ptr<korrin::core::Instance>& instance, const Params& params);
std::string TakeBlocked();
std::string ProbeHealth(int endpoint, int timeoutMs);
void ResetHealthQuality();

}  // namespace tivane::engine
