#pragma once

// The tunnel parameter text: KEY=VALUE lines that the app hands to the
// helper inside a start request. Every value is checked against fixed
// patterns before it is written, since the text ends up in a root process;
// parse() reads it back under the rules the helper applies to the app's
// text, so that what passes here is what the helper accepts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TivaneKit/wire.h"

namespace tivane::kit {

enum class RoutingMode { smart, all };
std::string_view text(RoutingMode mode);

struct VlessParams {
  // The helper's bound on the whole text.
  static constexpr size_t kMaxBytes = 4096;
  static constexpr size_t kMaxHostBytes = 253;  // a DNS name
  static constexpr size_t kMaxResolvers = 3;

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
    friend bool operator==(const Parsed&, const Parsed&) = default;
  };

  // Throws TivaneError::local with the first failed check's case.
  static std::string build(const std::optional<VlessSettings>& settings, const std::string& resolvedAddress,
                           RoutingMode mode, bool blockAds);
  // Throws TivaneError::local(unsafeSettings) for any fault.
  static Parsed parse(std::string_view text);
  static bool isIPv4(std::string_view text);

  static bool isUuid(std::string_view v);
  static bool isHost(std::string_view v);
  static bool isKey(std::string_view v);
  static bool isShortId(std::string_view v);
  static bool isFingerprint(std::string_view v);
};

}  // namespace tivane::kit
