/*
 * Turns raw TCP option bytes into negotiated values, through callbacks over the header's shared
 * walk; what was read before a malformed option is kept.
 */
#include "proxy/tun/tcp_options.h"

#include <algorithm>

namespace korrin::proxy::tun {

SynOptions ParseSynOptions(std::span<const std::uint8_t> o, std::int64_t mss, bool allow_stamps) {
  SynOptions r;
  r.mss = mss;
  ForEachTCPOption(o, [&](std::uint8_t kind, std::size_t i, std::size_t len) {
    if (kind == 2 && len == 4) r.mss = std::min<std::int64_t>(Get16(o, i + 2), r.mss);
    if (kind == 3 && len == 3) {
      // A shift above 14 is cut to 14, the largest that TCP allows.
      r.snd_shift = std::min<std::uint8_t>(o[i + 2], 14);
      r.rcv_shift = 5;
    }
    if (kind == 4) r.sack = true;
    if (kind == 8 && len == 10 && allow_stamps) {
      r.stamps = true;
      r.stamp = Get32(o, i + 2);
    }
  });
  // Done after the walk, since options come in any order: 1460 becomes 1448.
  if (r.stamps) r.mss -= 12;
  r.mss = std::max(r.mss, kMinMSS);
  return r;
}

bool FindTimestamp(std::span<const std::uint8_t> o, std::uint32_t* tsval) {
  // The same walk as a SYN's: the last well-formed option before the walk
  // stops counts.
  bool found = false;
  ForEachTCPOption(o, [&](std::uint8_t kind, std::size_t i, std::size_t len) {
    if (kind == 8 && len == 10) {
      *tsval = Get32(o, i + 2);
      found = true;
    }
  });
  return found;
}

}  // namespace korrin::proxy::tun
