/*
 * Declares a congestion controller whose speed is set by configuration and not found by probing.
 * OnPacketSent charges the pacer and OnCongestionEventEx feeds the loss statistics, while the send
 * checks read the results of both. The remaining acknowledgement, timeout and slow start callbacks
 * are empty, because no window grows or shrinks step by step here. A packet has to pass two
 * separate limits, the window in CanSend and the pacer in HasPacingBudget.
 */
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "transport/internet/hysteria/congestion/common/pacer.h"
#include "platform/quic/congestion.h"

namespace korrin::transport::internet::hysteria::congestion::brutal {

using tivane::platform::quic::AckedPacketInfo;
using tivane::platform::quic::ByteCount;
using tivane::platform::quic::CongestionControl;
using tivane::platform::quic::Duration;
using tivane::platform::quic::Instant;
using tivane::platform::quic::LostPacketInfo;
using tivane::platform::quic::PacketNumber;
using tivane::platform::quic::RTTStatsProvider;

// Packet counts for one second. Timestamp tells which second owns the slot, so a reused slot can
// be told from a current one.
struct pktInfo {
  std::int64_t Timestamp = 0;  // whole seconds
  std::uint64_t AckCount = 0;
  std::uint64_t LossCount = 0;
};

// Sends at a fixed rate, raised by the share of recent packets lost so that
// the goodput stays at the target.
class BrutalSender final : public CongestionControl {
 public:
  static constexpr int kSlots = 5;
  static constexpr std::uint64_t kMinSampleCount = 50;
  // The floor for ackRate_, which caps the compensated rate at 1 / 0.8 = 1.25 times the target.
  static constexpr double kMinAckRate = 0.8;
  // Two round trips of data at the compensated rate, which leaves room for the pacer to be the
  // tighter limit.
  static constexpr double kCongestionWindowMultiplier = 2;
  static constexpr ByteCount kWindowWithoutRtt = 10240;

  BrutalSender(std::int64_t bps, bool disableLossCompensation);

  // Equality still allows a send, so bytes in flight can pass the window by one packet.
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight <= GetCongestionWindow(); }
  ByteCount GetCongestionWindow() const override;
  // Asks for a full datagram of budget even if the next packet is smaller, the same threshold that
  // TimeUntilSend waits for.
  bool HasPacingBudget(Instant now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  bool InRecovery() const override { return false; }
  bool InSlowStart() const override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount priorInFlight, Instant eventTime, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Instant) override {}
  void OnPacketSent(Instant sentTime, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    pacer_.SentPacket(sentTime, bytes);
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RTTStatsProvider* stats) override { rttStats_ = stats; }
  Instant TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  std::string Name() const override { return "brutal"; }
  std::uint64_t PacingRateBytes() const override { return PacerRate(); }

  double AckRate() const { return ackRate_; }
  std::uint64_t PacerRate() const;

 private:
  void updateAckRate(std::int64_t second);
  bool canPrintAckRate(std::int64_t second);
  void debugPrint(const std::string& message) const;

  // Not owned: the provider must outlive its use here. Null until set, which the readers check
  // for.
  const RTTStatsProvider* rttStats_ = nullptr;
  std::int64_t bps_;
  // Must stay equal to the pacer's own datagram size, or HasPacingBudget and TimeUntilSend would
  // disagree; SetMaxDatagramSize updates both.
  ByteCount maxDatagramSize_ = 1280;
  common::Pacer pacer_;
  std::array<pktInfo, kSlots> pktInfoSlots_{};
  // Stays between kMinAckRate and 1, so it can be divided by without a zero check.
  double ackRate_ = 1.0;
  bool disableLossCompensation_;
  bool debug_ = false;
  std::int64_t lastAckPrintTimestamp_ = 0;
};

std::unique_ptr<BrutalSender> NewBrutalSender(std::int64_t bps, bool disableLossCompensation);

}  // namespace korrin::transport::internet::hysteria::congestion::brutal
