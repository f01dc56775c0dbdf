#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/result.h"

namespace korrin::common::uuid {

// 16 bytes; text form 8-4-4-4-12 lower-case hexadecimal digits.
struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  std::string String() const;
  const std::array<std::uint8_t, 16>& Bytes() const { return bytes; }
  bool operator==(const UUID&) const = default;
};

// Two absent UUIDs are equal; an absent and a present one are not.
bool Equals(const UUID* a, const UUID* b);

// A random version-4 UUID.
UUID New();

// 32 to 36 bytes: hexadecimal groups, dashes optional between them; 1 to 30
// bytes: the version-5 UUID of the text under the all-zero namespace.
Result<UUID> ParseString(std::string_view text);

}  // namespace korrin::common::uuid
