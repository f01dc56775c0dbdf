// SACK blocks from any option bytes into the scoreboard: it stays sorted,
// disjoint and bounded, and acknowledging drops only what lies before.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proxy/tun/tcp_lightweight.h"

namespace tun = korrin::proxy::tun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t una = tun::Get32(std::span(data, 4), 0);
  tun::Scoreboard s;
  // Segments of up to 40 option bytes, as many as the input holds.
  for (std::size_t at = 4; at < size; at += 40) {
    std::span<const std::uint8_t> o(data + at, std::min<std::size_t>(40, size - at));
    tun::ForEachSackBlock(o, [&](std::uint32_t l, std::uint32_t r) {
      // The send window bounds what is outstanding.
      if (tun::SackBlockValid(l, r, una, una + (1u << 20))) s.Add(l, r);
    });
  }
  if (s.ranges.size() > tun::kMaxSacked) std::abort();
  for (std::size_t i = 0; i < s.ranges.size(); ++i) {
    if (!tun::SeqAfter(s.ranges[i].second, s.ranges[i].first)) std::abort();
    if (i > 0 && !tun::SeqAfter(s.ranges[i].first, s.ranges[i - 1].second)) std::abort();
  }
  s.Acked(una + 1000);
  for (auto& r : s.ranges)
    if (!tun::SeqAfter(r.first, una + 1000)) std::abort();
  return 0;
}
