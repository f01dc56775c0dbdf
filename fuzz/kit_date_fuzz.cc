// The ISO 8601 and day parsers. Invariants: a parsed instant formats to text
// that parses back to the nearest millisecond, and a parsed day formats back to
// the same text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TivaneKit/date.h"

using namespace tivane::kit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = parseISO8601(text)) {
    if (!std::isfinite(d->seconds)) std::abort();
    auto back = parseISO8601(formatISO8601(*d));
    if (!back) std::abort();
    // Years before 0000 or after 9999 are pinned by the formatter.
    // Half a millisecond of rounding, plus the spacing of doubles at this
    // magnitude (about 8 µs around year 0).
    const double magnitude = std::fabs(d->seconds);
    const double tolerance = 5.0e-4 + 2 * (std::nextafter(magnitude, INFINITY) - magnitude);
    if (d->seconds > -62167219200.0 && d->seconds < 253402300799.0 &&
        std::fabs(back->seconds - d->seconds) > tolerance)
      std::abort();
  }
  if (auto day = parseDay(text)) {
    if (formatDay(*day) != text) std::abort();
  }
  return 0;
}
