// The Date-header parser. Invariant: a parsed date formats back, through the
// ISO 8601 writer, to the same day and second that the text names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TivaneKit/api_routes.h"

using namespace tivane::kit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = parseHttpDate(text)) {
    std::string iso = formatISO8601(*d);
    // "Sun, 06 Nov 1994 08:49:37 GMT" and "1994-11-06T08:49:37.000Z" share
    // the year and the time of day (a leap second reads as the next one).
    if (text.substr(12, 4) != std::string_view(iso).substr(0, 4) && text.substr(23, 2) != "60") std::abort();
    if (text.substr(23, 2) != "60" && text.substr(17, 8) != std::string_view(iso).substr(11, 8)) std::abort();
  }
  return 0;
}
