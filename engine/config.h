#pragma once

// The product's built-in routing lists and the configuration preview of the
// `render` command: the configuration a parameter text leads to, as JSON in
// the core's configuration vocabulary, for people and tools (never read back).
// The preview is rendered from the very configuration a run hands the core.

#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "core/config.pb.h"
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

// The preview of KorrinConfig's configuration: sorted keys, two-space
// indent, no final line end.
korrin::Result<std::string> BuildConfig(std::string_view tunName, const Params& params);

// The preview of a core configuration. The REALITY key and short id are
// shown as the parameters give them (the configuration holds them decoded,
// the short id padded to 8 bytes); the embedded lists by their names. A part
// the preview has no form for is an error naming it, so that nothing runs
// that the preview would not show.
korrin::Result<std::string> RenderPreview(const korrin::core::Config& config,
                                          std::string_view publicKey, std::string_view shortId);

}  // namespace tivane::engine
