// The helper's parameter check: whatever it accepts must rewrite to a text
// it accepts again with the same values, the rewrite is stable, and the
// engine's text (with the uplink's index) stays within the size bound.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/params/params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = tivane::helper::parseParams(text);
  if (!p) return 0;
  std::string canon = p->canonical();
  auto again = tivane::helper::parseParams(canon);
  if (!again || !(*again == *p) || again->canonical() != canon) std::abort();
  // With an index as large as the engine takes, the engine's text still fits.
  auto indexed = *p;
  indexed.IfIndex = 16777216;
  if (indexed.canonical().size() > tivane::helper::kMaxParamsBytes) std::abort();
  return 0;
}
