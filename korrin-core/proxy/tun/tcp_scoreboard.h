#pragma once

// The SACK scoreboard of a sender: the ranges the peer reported as received,
// sorted, disjoint, every start after the oldest unacknowledged byte, and
// bounded. Every walk over it is linear.

#include <cstdint>
#include <utility>
#include <vector>

namespace korrin::proxy::tun {

inline constexpr std::size_t kMaxSacked = 1024;

struct Scoreboard {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  // Merges [left, right) in; a new separate range is dropped when full.
  void Add(std::uint32_t left, std::uint32_t right);
  // Drops the ranges that start at or before una.
  void Acked(std::uint32_t una);

  // The first hole from cursor on: the cursor moves over the ranges that
  // start at or before it; the hole ends at the first range after it, or at
  // lost when none is. The end is never before the cursor.
  struct Hole {
    std::uint32_t from, to;
  };
  Hole FirstHole(std::uint32_t cursor, std::uint32_t lost) const;
  // Bytes still in the network during recovery: what is outstanding less
  // the reported ranges and the holes before them that were not resent, and
  // less what counts as lost beyond the last of them.
  std::uint32_t Pipe(std::uint32_t outstanding, std::uint32_t resent, std::uint32_t lost) const;
};

}  // namespace korrin::proxy::tun
