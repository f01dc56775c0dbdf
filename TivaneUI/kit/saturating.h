#pragma once

// Counts from the service and the helper can be anything a signed 64-bit
// field holds: sums saturate, and a double becomes an integer only through
// clampToInt64 (NaN is 0, values past the range are its ends).

#include <cmath>
#include <cstdint>
#include <limits>

namespace tivane::ui {

inline int64_t clampToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; at or past it nothing fits.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

inline int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

inline int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace tivane::ui
