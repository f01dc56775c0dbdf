#pragma once

// The options of a TCP header: what a SYN negotiates, the timestamp of any
// segment and the blocks of a SACK option. Every walk stops at the
// end-of-list option or at the first option that does not fit.

#include <cstdint>
#include <span>

#include "proxy/tun/packet.h"

namespace korrin::proxy::tun {

inline constexpr std::int64_t kMinMSS = 48;

// What the peer's SYN negotiates.
struct SynOptions {
  std::int64_t mss = 0;
  std::uint8_t snd_shift = 0, rcv_shift = 0;
  bool sack = false;
  bool stamps = false;
  std::uint32_t stamp = 0;  // the peer's TSval, when stamps
};

// Calls fn(kind, start, len) for each well-formed option but NOP.
template <class Fn>
void ForEachTCPOption(std::span<const std::uint8_t> o, Fn fn) {
  std::size_t i = 0;
  while (i < o.size()) {
    const std::uint8_t kind = o[i];
    if (kind == 0) return;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (o.size() - i < 2 || o[i + 1] < 2 || o[i + 1] > o.size() - i) return;
    const std::size_t len = o[i + 1];
    fn(kind, i, len);
    i += len;
  }
}

// Walks the options of a SYN; mss starts as our own largest payload. The
// timestamp option counts only when we use timestamps at all (allow_stamps);
// it then costs 12 bytes of every segment's payload.
SynOptions ParseSynOptions(std::span<const std::uint8_t> options, std::int64_t mss,
                           bool allow_stamps = false);
// The TSval of the timestamp option, walked as ParseSynOptions walks; false
// when there is none.
bool FindTimestamp(std::span<const std::uint8_t> options, std::uint32_t* tsval);

// Calls fn(left, right) for every block of every SACK option.
template <class F>
void ForEachSackBlock(std::span<const std::uint8_t> o, F fn) {
  ForEachTCPOption(o, [&](std::uint8_t kind, std::size_t i, std::size_t len) {
    if (kind == 5)
      for (std::size_t b = i + 2; b + 8 <= i + len; b += 8) fn(Get32(o, b), Get32(o, b + 4));
  });
}

// A reported block counts when it lies within (una, nxt] and is not empty.
inline bool SackBlockValid(std::uint32_t l, std::uint32_t r, std::uint32_t una, std::uint32_t nxt) {
  return l != una && r - una > l - una && r - una <= nxt - una;
}

}  // namespace korrin::proxy::tun
