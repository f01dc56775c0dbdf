#pragma once

// The proxy core's configuration for one tunnel, built in memory from the
// parameters: routing mode "all" (everything through the proxy but blocked
// ranges) or "smart" (China and private networks direct from the uplink).

#include <string_view>

#include "common/base/result.h"
#include "core/config.pb.h"
#include "engine/params.h"

namespace tivane::engine {

korrin::Result<korrin::core::Config> KorrinConfig(std::string_view tunName, const Params& params);

}  // namespace tivane::engine
