/*
 * Records what the peer holds beyond its cumulative acknowledgement, so that a sender can pick the
 * next hole and estimate what is in flight. Add keeps the list sorted and disjoint, which the
 * single passes of FirstHole and Pipe rely on.
 */
#include "proxy/tun/tcp_scoreboard.h"

#include <cstddef>

#include "proxy/tun/tcp_seq.h"

namespace korrin::proxy::tun {

void Scoreboard::Add(std::uint32_t left, std::uint32_t right) {
  std::size_t j = 0;
  while (j < ranges.size() && SeqAfter(left, ranges[j].second)) ++j;
  // From j up to i lie the ranges that overlap or touch the new one: with 10-20 and 30-40 held,
  // 20-30 joins both into 10-40.
  std::size_t i = j;
  for (; i < ranges.size() && SeqAtOrAfter(right, ranges[i].first); ++i) {
    if (SeqAfter(left, ranges[i].first)) left = ranges[i].first;
    if (SeqAfter(ranges[i].second, right)) right = ranges[i].second;
  }
  if (i == j && ranges.size() >= kMaxSacked) return;
  ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(j),
               ranges.begin() + static_cast<std::ptrdiff_t>(i));
  ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(j), {left, right});
}

void Scoreboard::Acked(std::uint32_t una) {
  std::size_t n = 0;
  while (n < ranges.size() && SeqAtOrAfter(una, ranges[n].first)) ++n;
  ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(n));
}

Scoreboard::Hole Scoreboard::FirstHole(std::uint32_t cursor, std::uint32_t lost) const {
  for (auto& [s, e] : ranges) {
    if (SeqAfter(s, cursor)) return {cursor, s};
    if (SeqAfter(e, cursor)) cursor = e;
  }
  return {cursor, SeqAfter(lost, cursor) ? lost : cursor};
}

std::uint32_t Scoreboard::Pipe(std::uint32_t outstanding, std::uint32_t resent,
                               std::uint32_t lost) const {
  // With 100 outstanding from 0, nothing resent, 20-30 reported and lost at 50, this leaves 100 -
  // 30 - 20 = 50.
  std::uint32_t p = outstanding, cursor = resent;
  for (auto& [s, e] : ranges) {
    p -= SeqAfter(s, cursor) ? e - cursor : e - s;
    if (SeqAfter(e, cursor)) cursor = e;
  }
  if (SeqAfter(lost, cursor)) p -= lost - cursor;
  return p;
}

}  // namespace korrin::proxy::tun
