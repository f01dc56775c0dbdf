// The helper's parameter check against the engine's parser: the same texts
// are accepted with the same values, except that only the engine takes
// IFINDEX (only the helper writes it); and whatever the helper writes for
// the engine, the engine reads back as the helper meant it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/params.h"
#include "helper/params/params.h"

namespace {

bool hasIfIndexLine(std::string_view text) {
  for (std::size_t at = 0; at <= text.size();) {
    auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    // The engine may trim blanks around keys; any line naming the key counts.
    if (line.find("IFINDEX") != std::string_view::npos) return true;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return false;
}

bool sameValues(const tivane::helper::Params& h, const tivane::engine::Params& e) {
  std::string mode = h.Mode.empty() ? "all" : h.Mode;
  std::string emode = e.Mode.empty() ? "all" : e.Mode;
  return h.Address == e.Address && h.Port == e.Port && h.ID == e.ID && h.SNI == e.SNI && h.PBK == e.PBK &&
         h.SID == e.SID && h.FP == e.FP && h.DNS == e.DNS && mode == emode && h.BlockAds == e.BlockAds &&
         h.IfIndex == e.IfIndex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto h = tivane::helper::parseParams(text);
  auto e = tivane::engine::ParseParams(text);
  if (h && !e.ok()) std::abort();  // the helper let through what the engine refuses
  if (!h && e.ok() && !hasIfIndexLine(text)) std::abort();
  if (!h) return 0;
  if (!sameValues(*h, e.value())) std::abort();
  for (std::int64_t index : {0, 7}) {
    auto p = *h;
    p.IfIndex = index;
    auto back = tivane::engine::ParseParams(p.canonical());
    if (!back.ok() || !sameValues(p, back.value())) std::abort();
  }
  return 0;
}
