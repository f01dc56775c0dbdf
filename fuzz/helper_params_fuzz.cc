// The helper's parameter check: whatever it accepts must rewrite to a text
// it accepts again with the same values, and the rewrite is stable.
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
  if (canon.size() > tivane::helper::kMaxParamsBytes + 16) std::abort();
  return 0;
}
