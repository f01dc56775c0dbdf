#pragma once

// The signed directory of API origins: a root key verifies the authority
// document, one of the authority's keys verifies the directory document.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TivaneKit/json_coding.h"

namespace tivane::kit {

inline constexpr size_t kMaxDirectoryBytes = 32768;
inline constexpr int64_t kMaxDirectoryWindow = 2678400;  // 31 days
inline constexpr int64_t kDirectoryClockSlack = 300;
inline constexpr size_t kMaxDirectoryOrigins = 8;

struct DirectoryVerification {
  // Every rule a document breaks. JSON syntax errors throw DecodeError and
  // malformed keys or signatures CryptoError; callers treat all alike.
  class Invalid : public std::runtime_error {
   public:
    Invalid() : std::runtime_error("invalid endpoint directory document") {}
  };

  struct Verified {
    Json envelopes;
    Json authority;
    Json directory;
    std::vector<std::string> origins;
  };

  static Verified verify(std::span<const uint8_t> document, std::string_view root, int64_t now,
                         std::optional<std::span<const uint8_t>> previous, bool allowExpired);

  // A finite, integral JSON number (not a Boolean) of magnitude below
  // 2^53 - 1; 1.0 reads as 1.
  static std::optional<int64_t> integer(const Json* value);

  // "https://host[:port]/v1" with a lower-case host of letters, digits, dots
  // and hyphens that starts and ends with a letter or digit, port 1-65535.
  static bool isOrigin(std::string_view text);
};

}  // namespace tivane::kit
