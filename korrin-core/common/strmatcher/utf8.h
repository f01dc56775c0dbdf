#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korrin::common::strmatcher {

// Decodes the UTF-8 sequence at s[pos]. Returns its length and sets r, or 0
// for a byte that starts no valid sequence (overlong forms and surrogates
// included), leaving r unchanged.
std::size_t DecodeRune(std::string_view s, std::size_t pos, char32_t& r);

// Appends the UTF-8 form of a valid code point.
void AppendRune(std::string& out, char32_t r);

// The simple Unicode lowercase mapping of one code point.
char32_t LowerRune(char32_t r);

// Lowercases code point by code point with the simple mapping. Bytes that are
// not valid UTF-8 are kept as they are, so that no pattern byte is lost.
std::string ToLowerSimple(std::string_view s);

}  // namespace korrin::common::strmatcher
