#pragma once

// A domain name. It is always absolute and is held in its uncompressed wire
// form (length-prefixed labels ending in the empty root label), so that every
// Name is valid: labels of 1 to 63 bytes, at most 255 bytes in all. Letter case
// is kept; == compares bytes exactly, EqualFold ignores ASCII case.
//
// Presentation form: labels joined by '.', ending in '.'; the root is ".".
// Inside a label "\." is a dot, "\\" a backslash, "\X" the character X and
// "\DDD" the byte of that decimal value. ToString escapes '.', '\', '"', '(',
// ')', ';', '@', '$' with a backslash and bytes outside 0x21..0x7e as \DDD, so
// Parse(ToString()) gives the same name back.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/dns/error.h"

namespace tivane::platform::dns {

inline constexpr size_t kMaxLabelSize = 63;
inline constexpr size_t kMaxNameSize = 255;  // in wire form

class Name {
 public:
  Name();  // the root

  // Presentation form; it must end with an unescaped '.' (see Fqdn).
  static Result<Name> Parse(std::string_view text);
  // Uncompressed wire form, exactly one name with nothing after it.
  static Result<Name> FromWire(std::span<const uint8_t> wire);

  std::string ToString() const;
  std::span<const uint8_t> wire() const {
    return {reinterpret_cast<const uint8_t*>(wire_.data()), wire_.size()};
  }
  bool IsRoot() const { return wire_.size() == 1; }
  size_t LabelCount() const;

  bool EqualFold(const Name& other) const;
  friend bool operator==(const Name&, const Name&) = default;

 private:
  explicit Name(std::string wire) : wire_(std::move(wire)) {}
  std::string wire_;
};

// True when text ends with an unescaped '.'.
bool IsFullyQualified(std::string_view text);
// text with a '.' appended unless it is fully qualified already.
std::string Fqdn(std::string_view text);

}  // namespace tivane::platform::dns
