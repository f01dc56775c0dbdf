/*
 * Smooths round-trip samples into a mean and a deviation, and derives the retransmission timeout
 * from both.
 */
#include "proxy/tun/tcp_rtt.h"

#include <algorithm>
#include <limits>

namespace korrin::proxy::tun {

void RTTEstimator::Sample(std::int64_t r) {
  if (srtt == 0) {
    srtt = r;
    rttvar = r / 2;
    return;
  }
  std::int64_t d = srtt - r;
  if (d < 0)
    d = d == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                      : -d;
  // With srtt 80 and rttvar 40, a sample of 160 gives 50 and 90.
  rttvar += (d - rttvar) / 4;
  srtt += (r - srtt) / 8;
}

std::int64_t RTTEstimator::TimeoutTicks() const {
  constexpr std::int64_t kTickNs = 100'000'000;
  return std::max<std::int64_t>((srtt + 4 * rttvar) / kTickNs + 2, 3);
}

}  // namespace korrin::proxy::tun
