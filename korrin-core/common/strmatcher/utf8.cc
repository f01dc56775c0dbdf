/*
 * Converts between UTF-8 bytes and code points and lowercases text with a table of runs.
 * ToLowerSimple handles ASCII bytes directly and sends other characters through DecodeRune,
 * LowerRune and AppendRune in turn.
 */
#include "common/strmatcher/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace korrin::common::strmatcher {
namespace {

// Covers first, first + stride and so on up to last, each shifted by delta. Runs must be sorted by
// first for the search in LowerRune, and stride must not be zero.
struct LowerRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

constexpr LowerRun kLowerRuns[] = {
#include "common/strmatcher/lower_table.inc"
};

}  // namespace

std::size_t DecodeRune(std::string_view s, std::size_t pos, char32_t& r) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  std::size_t n;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards would pass 0x10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - pos < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  r = cp;
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3 and its low six bits are 0x29.
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), r,
                             [](char32_t v, const LowerRun& run) { return v < run.first; });
  if (it == std::begin(kLowerRuns)) return r;
  const LowerRun& run = *std::prev(it);
  // The last run starting at or before r is the sole candidate. With first 0x100 and stride 2,
  // 0x102 is mapped but 0x101 is kept.
  if (r > run.last || (r - run.first) % run.stride != 0) return r;
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + run.delta);
}

std::string ToLowerSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
      ++i;
      continue;
    }
    char32_t r;
    std::size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += s[i];
      ++i;
      continue;
    }
    AppendRune(out, LowerRune(r));
    i += n;
  }
  return out;
}

}  // namespace korrin::common::strmatcher
