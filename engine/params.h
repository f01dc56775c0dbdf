#pragma once

// The tunnel parameter text: KEY=VALUE lines that the app builds, the helper
// checks and rewrites, and the engine parses last and strictly. Every fault
// gives the one error below, which never names the key or the value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"

namespace tivane::engine {

// Longest parameter text the engine reads.
inline constexpr std::size_t kMaxParamsBytes = 4096;
inline constexpr std::size_t kMaxServerNameBytes = 253;

struct Params {
  std::string Address;  // server IPv4, canonical dotted decimal
  int Port = 0;         // 1..65535
  std::string ID;       // lower-case UUID text
  std::string SNI;
  std::string PBK;  // 43 characters of unpadded URL-safe base64
  std::string SID;  // 0..16 lower-case hex digits, even count
  std::string FP;   // one of the fingerprint names
  std::vector<std::string> DNS;  // 1..3 canonical IPv4 addresses
  std::string Mode;              // "smart" or "all"
  bool BlockAds = false;
  int64_t IfIndex = 0;    // 0 when absent
  std::string Interface;  // empty after parsing; filled from IfIndex at start

  bool operator==(const Params&) const = default;
};

// "unsafe connection settings refused"; one shared value, so callers may
// compare by identity with korrin::Is.
const korrin::error& ErrUnsafeSettings();

korrin::Result<Params> ParseParams(std::string_view text);

// The value checks, shared with the configuration builder.
bool CanonicalIPv4(std::string_view s);
bool KnownFingerprint(std::string_view fp);

}  // namespace tivane::engine
