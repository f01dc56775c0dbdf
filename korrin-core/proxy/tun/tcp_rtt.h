#pragma once

// The round-trip estimator of a TCP sender: srtt and rttvar in nanoseconds,
// and the retransmission timeout in 100 ms ticks that follows from them.

#include <cstdint>

namespace korrin::proxy::tun {

struct RTTEstimator {
  std::int64_t srtt = 0, rttvar = 0;  // srtt 0: no sample yet
  void Sample(std::int64_t r);
  std::int64_t TimeoutTicks() const;
};

}  // namespace korrin::proxy::tun
