#pragma once

#include <cstdint>
#include <functional>

#include "platform/quic/congestion.h"

namespace korrin::transport::internet::hysteria::congestion::common {

using tivane::platform::quic::ByteCount;
using tivane::platform::quic::Instant;

// Token bucket that spaces packets in time. The rate is asked afresh at every
// use, so the owner's rate changes take effect at once.
class Pacer {
 public:
  // Bytes per second; must be positive whenever TimeUntilSend has to wait.
  using BandwidthFunc = std::function<std::uint64_t()>;

  static constexpr ByteCount kInitialMaxDatagramSize = 1280;
  static constexpr int kBurstPackets = 10;
  static constexpr std::int64_t kMinPacingDelay = 1'000'000;        // 1 ms
  static constexpr std::int64_t kBurstTime = 4 * kMinPacingDelay;    // 4 ms
  static constexpr ByteCount kBudgetCap = (std::int64_t{1} << 62) - 1;

  explicit Pacer(BandwidthFunc bandwidth);

  ByteCount Budget(Instant now) const;
  void SentPacket(Instant send_time, ByteCount size);
  // Instant at which a full datagram of budget is there; zero means now.
  Instant TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }
  ByteCount maxBurstSize() const;

 private:
  ByteCount budget_at_last_sent_ = kBurstPackets * kInitialMaxDatagramSize;
  ByteCount max_datagram_size_ = kInitialMaxDatagramSize;
  Instant last_sent_time_ = 0;
  BandwidthFunc get_bandwidth_;
};

}  // namespace korrin::transport::internet::hysteria::congestion::common
