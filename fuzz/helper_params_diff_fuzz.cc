// The helper's parameter check against the engine's parser: whatever the
// helper accepts, the engine accepts with the same values; whatever the
// helper writes for the engine, with any uplink index the helper may add,
// the engine reads back as the helper meant it, and the helper's own check
// takes it again. The engine takes more than the helper only for IFINDEX,
// which only the helper writes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/params.h"
#include "helper/params/params.h"

namespace {

using Values = tivane::platform::params::Values;

bool hasIfIndexLine(std::string_view text) {
  return text.starts_with("IFINDEX=") || text.find("\nIFINDEX=") != text.npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto h = tivane::helper::parseParams(text);
  auto e = tivane::engine::ParseParams(text);
  if (!h) {
    // Only an index line can make the difference, and the engine then has one.
    if (e.ok() && (!hasIfIndexLine(text) || e.value().IfIndex == 0)) std::abort();
    return 0;
  }
  if (!e.ok() || !(static_cast<const Values&>(*h) == static_cast<const Values&>(e.value())) ||
      !e.value().Interface.empty())
    std::abort();
  for (std::int64_t index :
       {std::int64_t{0}, std::int64_t{1}, std::int64_t{7}, tivane::helper::kMaxIfIndex}) {
    auto p = *h;
    p.IfIndex = index;
    std::string canon = p.canonical();
    auto back = tivane::engine::ParseParams(canon);
    if (!back.ok() || !(static_cast<const Values&>(p) == static_cast<const Values&>(back.value())))
      std::abort();
    if (index == 0) {
      auto again = tivane::helper::parseParams(canon);
      if (!again || !(*again == p) || again->canonical() != canon) std::abort();
    }
  }
  // One past the bound the helper keeps its index within, the engine refuses.
  auto over = *h;
  over.IfIndex = tivane::helper::kMaxIfIndex + 1;
  if (tivane::engine::ParseParams(over.canonical()).ok()) std::abort();
  return 0;
}
