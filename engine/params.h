#pragma once

// The tunnel parameter text: KEY=VALUE lines that the app builds, the helper
// checks and rewrites, and the engine parses last and strictly. Every fault
// gives the one error below, which never names the key or the value.

#include <string>
#include <string_view>

#include "common/base/result.h"
#include "platform/params/params.h"

namespace tivane::engine {

// Longest parameter text the engine reads.
inline constexpr std::size_t kMaxParamsBytes = platform::params::kMaxTextBytes;

// The values of the text (Address: server IPv4; Port 1..65535; ID a lower-case
// UUID; PBK 43 characters of unpadded URL-safe base64; SID 0..16 lower-case
// hex digits; DNS 1..3 IPv4 addresses; IfIndex 0 when absent), and the
// uplink's name, empty after parsing and filled from IfIndex at start.
struct Params : platform::params::Values {
  std::string Interface;

  bool operator==(const Params&) const = default;
};

// "unsafe connection settings refused"; one shared value, so callers may
// compare by identity with korrin::Is.
const korrin::error& ErrUnsafeSettings();

korrin::Result<Params> ParseParams(std::string_view text);

}  // namespace tivane::engine
