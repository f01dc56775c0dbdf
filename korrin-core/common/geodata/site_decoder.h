#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/geodata/geodat.pb.h"

namespace korrin::common::geodata {

// Receives one site list entry; value is valid only during the call.
using SiteEntryFn = std::function<void(Domain::Type type, std::string_view value)>;

// Decodes the fields of one GeoSite body in place, window by window, and hands
// out the entries that carry every wanted attribute.
class siteDecoder {
 public:
  // attrs: wanted attribute keys separated by "@"; empty wants none.
  siteDecoder(std::string_view attrs, SiteEntryFn fn);

  // Decodes the whole fields at the start of b and returns the bytes they
  // take. With partial set, a field cut short by the end of b ends the call
  // (the caller brings it again with more bytes); otherwise it is an error.
  Result<std::size_t> decode(std::span<const std::uint8_t> b, bool partial);

 private:
  error decodeDomain(std::span<const std::uint8_t> b);
  error decodeAttributeKey(std::span<const std::uint8_t> b);

  std::vector<std::string> want_;
  std::vector<char> has_;
  SiteEntryFn fn_;
};

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool ValidUTF8(std::span<const std::uint8_t> b);

}  // namespace korrin::common::geodata
