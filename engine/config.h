#pragma once

// The product's built-in routing lists and the configuration preview of the
// `render` command: the configuration a parameter text leads to, as JSON in
// the core's configuration vocabulary, for people and tools (never read back).

#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "engine/params.h"

namespace tivane::engine {

// Address ranges (CIDR texts).
extern const std::vector<std::string> blockedRanges;       // "all": blocked
extern const std::vector<std::string> smartBlockedRanges;  // "smart": blocked
extern const std::vector<std::string> privateRanges;       // "smart": direct

// Foreign services that always go through the tunnel in smart mode.
extern const std::vector<std::string> tunnelSites;      // domain suffixes
extern const std::vector<std::string> tunnelFullSites;  // full names
extern const std::vector<std::string> tunnelDNSSites;   // resolved by the tunnel's resolvers only
extern const std::vector<std::string> chinaResolvers;   // DNS-over-HTTPS URLs

// TUN names the engine accepts.
bool ValidTunName(std::string_view name);

// The preview: sorted keys, two-space indent, no final line end.
korrin::Result<std::string> BuildConfig(std::string_view tunName, const Params& params);

}  // namespace tivane::engine
