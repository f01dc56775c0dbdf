#pragma once

// The tunnel parameter text: KEY=VALUE lines that the app hands to the
// helper inside a start request. Every value is checked against fixed
// patterns before it is written, since the text ends up in a root process;
// parse() reads it back under the same rules, and also reads the uplink's
// IFINDEX that the helper adds in smart mode (the app never writes it).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TivaneKit/wire.h"
#include "platform/params/params.h"

namespace tivane::kit {

enum class RoutingMode { smart, all };
std::string_view text(RoutingMode mode);

struct VlessParams {
  // The bounds of the text's grammar, which the helper and the engine share.
  static constexpr size_t kMaxBytes = platform::params::kMaxTextBytes;
  static constexpr size_t kMaxHostBytes = platform::params::kMaxServerNameBytes;
  static constexpr size_t kMaxResolvers = platform::params::kMaxResolvers;

  struct Parsed {
    std::string address;
    int port = 0;
    std::string id;
    std::string sni;
    std::string publicKey;
    std::string shortId;
    std::string fingerprint;
    std::vector<std::string> dns;
    RoutingMode mode = RoutingMode::all;
    bool blockAds = false;
    int ifIndex = 0;
    friend bool operator==(const Parsed&, const Parsed&) = default;
  };

  // Throws TivaneError::local with the first failed check's case.
  static std::string build(const std::optional<VlessSettings>& settings, const std::string& resolvedAddress,
                           RoutingMode mode, bool blockAds);
  // Throws TivaneError::local(unsafeSettings) for any fault.
  static Parsed parse(std::string_view text);
  static bool isIPv4(std::string_view text);
};

}  // namespace tivane::kit
