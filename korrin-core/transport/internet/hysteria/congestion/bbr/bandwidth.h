/*
 * Converts between byte counts, nanosecond durations and rates in bits per second, with maximum
 * values that stand for a rate or round trip not yet measured.
 */
#pragma once

#include <cstdint>
#include <limits>

#include "platform/quic/congestion.h"

namespace korrin::transport::internet::hysteria::congestion::bbr {

using tivane::platform::quic::ByteCount;
using tivane::platform::quic::Duration;
using tivane::platform::quic::Instant;
using tivane::platform::quic::PacketNumber;

using Bandwidth = std::uint64_t;  // bits per second
using roundTripCount = std::uint64_t;

inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<Bandwidth>::max();
inline constexpr Duration kInfiniteRTT = std::numeric_limits<Duration>::max();

// The division comes before the multiplication by 8.
inline Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta) {
  // With no elapsed time the rate is infinite, so a caller taking the minimum of two rates uses
  // the other one.
  if (delta <= 0) return kInfiniteBandwidth;
  return static_cast<std::uint64_t>(bytes) * 1'000'000'000ULL / static_cast<std::uint64_t>(delta) * 8;
}

// Nanoseconds times bits per second, scaled to bytes: 100 ms at 8,000,000 bits per second gives
// 100,000 bytes.
inline ByteCount bdpFromRttAndBandwidth(Duration rtt, Bandwidth bandwidth) {
  return rtt * static_cast<std::int64_t>(bandwidth) / 8 / 1'000'000'000;
}

inline ByteCount bytesFromBandwidthAndTimeDelta(Bandwidth bandwidth, Duration delta) {
  return static_cast<std::int64_t>(bandwidth) * delta / 8'000'000'000LL;
}

}  // namespace korrin::transport::internet::hysteria::congestion::bbr
