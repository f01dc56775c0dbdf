#pragma once

#include <string>
#include <string_view>

#include "common/base/result.h"

namespace korrin::common::strmatcher {

// RFC 3492 encoding of one label's code points, without the "xn--" prefix.
// Basic code points are copied as they are (case included).
Result<std::string> PunycodeEncode(std::u32string_view label);

// Each "."-separated label that holds a non-ASCII byte becomes "xn--" and its
// Punycode; no other mapping or validation. Fails on a label that is not
// valid UTF-8 or too long to encode.
Result<std::string> PunycodeToASCII(std::string_view name);

}  // namespace korrin::common::strmatcher
