#pragma once
// The helper's own check of the app's tunnel parameter text, and the text it
// writes for the engine instead. The engine only ever sees canonical() output,
// read by the same grammar as the helper's check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/params/params.h"

namespace tivane::helper {

using platform::params::kMaxIfIndex;
inline constexpr std::size_t kMaxParamsBytes = platform::params::kMaxTextBytes;
inline constexpr std::string_view kParamsRefused = "unsafe connection settings refused";

struct Params : platform::params::Values {
  // IfIndex is set by the helper in smart mode, never taken from the app.
  std::string canonical() const;
  bool operator==(const Params&) const = default;
};

// True when text is an IPv4 address in its one canonical dotted form.
using platform::params::ipv4;

// The parsed record, or nullopt for any fault (the caller reports
// kParamsRefused and nothing else).
std::optional<Params> parseParams(std::string_view text);

}  // namespace tivane::helper
