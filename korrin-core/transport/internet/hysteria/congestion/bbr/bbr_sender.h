/*
 * Declares the sender that the QUIC transport drives, its tuning constants and the clock it is
 * given. Before sending, the transport asks CanSend for window room and HasPacingBudget for pacing
 * room; it then reports the packet to OnPacketSent and later the outcome to OnCongestionEventEx.
 * Those two calls change nearly all the state below, and the getters only read it.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "transport/internet/hysteria/congestion/bbr/bandwidth.h"
#include "transport/internet/hysteria/congestion/bbr/bandwidth_sampler.h"
#include "transport/internet/hysteria/congestion/bbr/windowed_filter.h"
#include "transport/internet/hysteria/congestion/common/pacer.h"
#include "platform/quic/congestion.h"

namespace korrin::transport::internet::hysteria::congestion::bbr {

using tivane::platform::quic::CongestionControl;
using tivane::platform::quic::RTTStatsProvider;

enum class bbrMode { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
// CONSERVATION sends roughly one byte per acked byte; GROWTH lets the recovery window open
// further.
enum class bbrRecoveryState { NOT_IN_RECOVERY = 0, CONSERVATION = 1, GROWTH = 2 };

using Profile = std::string;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() const = 0;
};

// The transport's monotonic clock.
class DefaultClock final : public Clock {
 public:
  Instant Now() const override;
};

// Startup goes on while bandwidth grows by at least a quarter over its last baseline.
inline constexpr double kStartupGrowthTarget = 1.25;
inline constexpr std::int64_t kMinRttExpiry = 10'000'000'000;  // 10 s
inline constexpr std::int64_t kProbeRttTime = 200'000'000;     // 200 ms
// Bytes above the minimum window that still count as drained in PROBE_RTT.
inline constexpr ByteCount kProbeRttAllowance = 1452;
inline constexpr std::int64_t kDefaultMinRtt = 100'000'000;    // 100 ms
// In bytes per second, unlike Bandwidth, which is in bits.
inline constexpr std::uint64_t kPacerRateFloor = 65536;
inline constexpr int kInitialCongestionWindowPackets = 32;
inline constexpr int kMaxCongestionWindowPackets = 20000;
// Keeps a few datagrams moving, so acks and with them new samples continue to arrive.
inline constexpr ByteCount kMinWindowPackets = 4;

std::string formatSpeed(Bandwidth bitsPerSecond);

class bbrSender final : public CongestionControl {
 public:
  // The sender picks the starting phase of the gain cycle from this; tests
  // inject their own.
  using Random = std::function<int()>;

  // The clock is held by reference and must outlive the sender. The random source must not return
  // negative numbers, since its remainder becomes an array index; an empty one selects the
  // built-in generator.
  bbrSender(const Clock& clock, ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
            ByteCount maxCongestionWindow, Profile profile, Random random = nullptr);

  // Strictly less, so a packet that starts below the window may end slightly above it.
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() const override;
  // Waits for a full datagram's budget, so a packet of the largest size never has to be split or
  // held back halfway.
  bool HasPacingBudget(Instant now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  bool InRecovery() const override { return recoveryState_ != bbrRecoveryState::NOT_IN_RECOVERY; }
  bool InSlowStart() const override { return mode_ == bbrMode::STARTUP; }
  void MaybeExitSlowStart() override {}
  // Empty like the other single-packet callbacks: OnCongestionEventEx handles the whole batch, and
  // counting here too would take the same bytes twice.
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount priorInFlight, Instant eventTime, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Instant) override {}
  void OnPacketSent(Instant sentTime, ByteCount bytesInFlight, PacketNumber number, ByteCount bytes,
                    bool ackEliciting) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  // Not owned, and may be null: the users of rttStats_ check it and fall back.
  void SetRTTStatsProvider(const RTTStatsProvider* stats) override { rttStats_ = stats; }
  Instant TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  std::string Name() const override { return "bbr"; }
  std::uint64_t PacingRateBytes() const override { return bandwidthForPacer(); }
  void OnPacketLost(PacketNumber, ByteCount, ByteCount) {}

  Bandwidth PacingRate() const;
  Bandwidth bandwidthEstimate() const { return maxBandwidth_.GetBest(); }

  // State read by tests and the debug output.
  bbrMode Mode() const { return mode_; }
  const Profile& ProfileName() const { return profile_; }
  double PacingGain() const { return pacingGain_; }
  double HighGain() const { return highGain_; }
  double HighCwndGain() const { return highCwndGain_; }
  double CongestionWindowGainConstant() const { return congestionWindowGainConstant_; }
  std::int64_t NumStartupRtts() const { return numStartupRtts_; }
  bool DrainToTarget() const { return drainToTarget_; }
  bool DetectOvershooting() const { return detectOvershooting_; }
  bool EnableAckAggregationDuringStartup() const { return enableAckAggregationDuringStartup_; }
  bool ExpireAckAggregationInStartup() const { return expireAckAggregationInStartup_; }
  std::uint8_t BytesLostMultiplier() const { return bytesLostMultiplierWhileDetectingOvershooting_; }
  std::int64_t CycleOffset() const { return cycleCurrentOffset_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  roundTripCount RoundTripCount() const { return roundTripCount_; }
  ByteCount InitialCongestionWindow() const { return initialCongestionWindow_; }
  ByteCount MaxCongestionWindow() const { return maxCongestionWindow_; }
  ByteCount MinCongestionWindow() const { return minCongestionWindow_; }
  ByteCount CongestionWindowField() const { return congestionWindow_; }
  ByteCount RecoveryWindow() const { return recoveryWindow_; }
  ByteCount MaxDatagramSize() const { return maxDatagramSize_; }
  Duration MinRtt() const { return minRtt_; }
  std::uint64_t bandwidthForPacer() const;
  const bandwidthSampler& Sampler() const { return sampler_; }

 private:
  void applyProfile(const Profile& p);
  Duration getMinRtt() const;
  ByteCount getTargetCongestionWindow(double gain) const;
  bool maybeUpdateMinRtt(Instant now, Duration sample);
  void maybeAppLimited(ByteCount priorInFlight);
  bool updateRoundTripCounter(PacketNumber lastAcked);
  void updateRecoveryState(PacketNumber lastAcked, bool hasLosses, bool isRoundStart);
  void updateGainCyclePhase(Instant now, ByteCount priorInFlight, bool hasLosses);
  void enterStartupMode();
  void enterProbeBandwidthMode(Instant now);
  void checkIfFullBandwidthReached(const sendTimeState& lastSendState);
  bool shouldExitStartupDueToLoss(const sendTimeState& lastSendState) const;
  void maybeExitStartupOrDrain(Instant now);
  void maybeEnterOrExitProbeRtt(Instant now, bool isRoundStart, bool minRttExpired);
  void calculatePacingRate(ByteCount bytesLost);
  void calculateCongestionWindow(ByteCount bytesAcked, ByteCount extraAcked);
  void calculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost);
  void debugPrint(const std::string& message) const;

  const RTTStatsProvider* rttStats_ = nullptr;
  const Clock& clock_;
  common::Pacer pacer_;
  bbrMode mode_ = bbrMode::STARTUP;
  bandwidthSampler sampler_;
  roundTripCount roundTripCount_ = 0;
  // -1 until the first send; later it marks where a round or a recovery ends.
  PacketNumber lastSentPacket_ = -1;
  // A round is over once a packet above this number is acked.
  PacketNumber currentRoundTripEnd_ = -1;
  // Counts events with losses, not lost packets; one event with five losses adds 1.
  std::uint64_t numLossEventsInRound_ = 0;
  ByteCount bytesLostInRound_ = 0;
  WindowedFilter<Bandwidth, roundTripCount> maxBandwidth_;
  // Zero means no sample yet, not an RTT of zero.
  Duration minRtt_ = 0;
  // When the minimum was last set or renewed by PROBE_RTT; its age is measured from here.
  Instant minRttTimestamp_ = 0;
  ByteCount congestionWindow_;
  ByteCount initialCongestionWindow_;
  ByteCount maxCongestionWindow_;
  // Always four datagrams, so it changes along with the datagram size.
  ByteCount minCongestionWindow_;
  Profile profile_;
  double highGain_ = 2.885;
  double highCwndGain_ = 2.0;
  double drainGain_ = 1.0 / 2.885;
  // In bits per second; zero until the first bandwidth estimate arrives.
  Bandwidth pacingRate_ = 0;
  double pacingGain_ = 1.0;
  double congestionWindowGain_ = 1.0;
  double congestionWindowGainConstant_ = 2.0;
  std::int64_t numStartupRtts_ = 3;
  // Index into the gain cycle. It can run ahead of pacingGain_ while a drain is being prolonged.
  std::int64_t cycleCurrentOffset_ = 0;
  Instant lastCycleStart_ = 0;
  bool isAtFullBandwidth_ = false;
  std::int64_t roundsWithoutBandwidthGain_ = 0;
  // The bandwidth at the last round that grew enough, not simply at the previous round.
  Bandwidth bandwidthAtLastRound_ = 0;
  // Set by a send from idle and cleared at the end of the next congestion event.
  bool exitingQuiescence_ = false;
  // Zero while PROBE_RTT still waits for the bytes in flight to drain; then the earliest time to
  // leave.
  Instant exitProbeRttAt_ = 0;
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  // Once true it stays true: the path has been measured at least once with enough data to send.
  bool hasNoAppLimitedSample_ = false;
  bbrRecoveryState recoveryState_ = bbrRecoveryState::NOT_IN_RECOVERY;
  PacketNumber endRecoveryAt_ = -1;
  // Applies only during recovery; zero asks for a fresh start from the bytes in flight.
  ByteCount recoveryWindow_;
  bool enableAckAggregationDuringStartup_ = false;
  bool expireAckAggregationInStartup_ = false;
  bool drainToTarget_ = false;
  // Starts from the profile and turns false after one correction, so it is state as well as a
  // setting.
  bool detectOvershooting_ = false;
  ByteCount bytesLostWhileDetectingOvershooting_ = 0;
  std::uint8_t bytesLostMultiplierWhileDetectingOvershooting_ = 2;
  ByteCount cwndToCalculateMinPacingRate_;
  ByteCount maxDatagramSize_;
  // During a congestion event, the bytes left after its acked and lost packets are taken out.
  ByteCount bytesInFlight_ = 0;
  bool debug_ = false;
  Random random_;
};

// A sender with the usual initial (32) and maximum (20000) windows in
// datagrams.
std::unique_ptr<bbrSender> NewBbrSender(const Clock& clock, ByteCount datagramSize, Profile profile);

}  // namespace korrin::transport::internet::hysteria::congestion::bbr
