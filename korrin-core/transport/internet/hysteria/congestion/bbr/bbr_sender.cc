/*
 * Decides how many bytes may be in flight and how fast they leave, mainly from measured bandwidth
 * and round-trip time. OnPacketSent records what leaves; OnCongestionEventEx takes one batch of
 * acks and losses, refreshes the round count, bandwidth maximum and minimum RTT, moves the mode,
 * and last derives pacing rate, congestion window and recovery window. Modes run STARTUP, DRAIN,
 * PROBE_BW, with a detour into PROBE_RTT when the minimum RTT has grown old. The steps share
 * member state without locks, so calls must not overlap.
 */
#include "transport/internet/hysteria/congestion/bbr/bbr_sender.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "common/base/random_seed.h"
#include "transport/internet/hysteria/congestion/common/debug.h"

namespace korrin::transport::internet::hysteria::congestion::bbr {

namespace {

// One gain per PROBE_BW phase: 1.25 probes for more bandwidth, 0.75 drains the queue that built,
// the rest cruise. With phases of equal length they average (1.25 + 0.75 + 6) / 8 = 1.
constexpr std::array<double, 8> kPacingGain = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
// Counted in round trips, not in time.
constexpr roundTripCount kBandwidthWindow = 10;
constexpr std::uint64_t kLossEventsForExit = 8;
constexpr double kLossRateForExit = 0.02;

// configForProfile fills these by position, so reordering fields silently changes the profiles.
struct profileConfig {
  double highGain, highCwndGain, congestionWindowGainConstant;
  std::int64_t numStartupRtts;
  bool drainToTarget, detectOvershooting;
  std::uint8_t bytesLostMultiplier;
  bool enableAckAggregationDuringStartup, expireAckAggregationInStartup;
  bool overestimateAvoidance, reduceExtraAckedOnBandwidthIncrease;
};

// The match is exact and case-sensitive; a name other than these two gets the standard numbers.
profileConfig configForProfile(const Profile& p) {
  if (p == "conservative") return {2.25, 1.75, 1.75, 2, true, true, 1, false, false, true, true};
  if (p == "aggressive") return {3.0, 2.25, 2.5, 4, false, false, 2, true, true, false, false};
  return {2.885, 2.0, 2.0, 3, false, false, 2, false, false, false, false};
}

int processRandom() {
  static thread_local std::mt19937 gen{::korrin::common::RandomSeed()};
  return std::uniform_int_distribution<int>(0, 9999)(gen);
}

std::string trimFraction(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  std::string s(b);
  // Only digits after a point may go: "1.500" becomes "1.5" and "2.000" becomes "2", but "100"
  // without a point keeps its zeros.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

// A duration as a decimal number with its unit, hours and minutes combined
// for long values.
std::string formatDuration(Duration d) {
  if (d == 0) return "0s";
  std::string sign = d < 0 ? "-" : "";
  auto u = d < 0 ? -static_cast<double>(d) : static_cast<double>(d);
  if (u < 1e3) return sign + trimFraction(u, 0) + "ns";
  if (u < 1e6) return sign + trimFraction(u / 1e3, 3) + "\u00b5s";
  if (u < 1e9) return sign + trimFraction(u / 1e6, 6) + "ms";
  // For example, 3723 s gives 1 hour, 3723 / 60 % 60 = 2 minutes and 3 seconds, printed as
  // "1h2m3s".
  auto total = static_cast<std::int64_t>(u);
  std::int64_t hours = total / 3'600'000'000'000LL;
  std::int64_t minutes = total / 60'000'000'000LL % 60;
  double seconds = static_cast<double>(total % 60'000'000'000LL) / 1e9;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + trimFraction(seconds, 9) + "s";
}

}  // namespace

Instant DefaultClock::Now() const {
  // The QUIC connections' own clock, so that our instants and the event
  // times they hand over can be compared.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string formatSpeed(Bandwidth bitsPerSecond) {
  static const char* units[] = {"bps", "Kbps", "Mbps", "Gbps"};
  double v = static_cast<double>(bitsPerSecond);
  int i = 0;
  // 1500000 is divided twice and prints "1.50 Mbps". Exactly 1000 stays "1000.00 bps", and values
  // past the last unit simply grow.
  while (v > 1000 && i < 3) {
    v /= 1000;
    i++;
  }
  char b[64];
  std::snprintf(b, sizeof b, "%.2f %s", v, units[i]);
  return b;
}

// The pacer calls back through this object's address, so the sender must stay where it was built.
// The recovery window starts at the maximum and so does not limit anything until a recovery sets
// it.
bbrSender::bbrSender(const Clock& clock, ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
                     ByteCount maxCongestionWindow, Profile profile, Random random)
    : clock_(clock),
      pacer_([this] { return bandwidthForPacer(); }),
      sampler_(kBandwidthWindow),
      maxBandwidth_(kBandwidthWindow, MaxFilter<Bandwidth>),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      maxCongestionWindow_(maxCongestionWindow),
      minCongestionWindow_(kMinWindowPackets * initialMaxDatagramSize),
      recoveryWindow_(maxCongestionWindow),
      cwndToCalculateMinPacingRate_(initialCongestionWindow),
      maxDatagramSize_(initialMaxDatagramSize),
      random_(random ? std::move(random) : Random(processRandom)) {
  debug_ = common::DebugSwitch("HYSTERIA_BBR_DEBUG");
  applyProfile(profile);
  debugPrint("Profile: " + profile_);
  (void)clock_.Now();
  // Must follow applyProfile, because it copies the profile's high gains into the current ones.
  enterStartupMode();
  debugPrint("Phase: STARTUP");
}

std::unique_ptr<bbrSender> NewBbrSender(const Clock& clock, ByteCount datagramSize, Profile profile) {
  return std::make_unique<bbrSender>(clock, datagramSize, kInitialCongestionWindowPackets * datagramSize,
                                     kMaxCongestionWindowPackets * datagramSize, std::move(profile));
}

void bbrSender::applyProfile(const Profile& p) {
  profile_ = p.empty() ? Profile("standard") : p;
  auto c = configForProfile(profile_);
  highGain_ = c.highGain;
  highCwndGain_ = c.highCwndGain;
  congestionWindowGainConstant_ = c.congestionWindowGainConstant;
  numStartupRtts_ = c.numStartupRtts;
  drainToTarget_ = c.drainToTarget;
  detectOvershooting_ = c.detectOvershooting;
  bytesLostMultiplierWhileDetectingOvershooting_ = c.bytesLostMultiplier;
  enableAckAggregationDuringStartup_ = c.enableAckAggregationDuringStartup;
  expireAckAggregationInStartup_ = c.expireAckAggregationInStartup;
  // The inverse of the startup gain, so DRAIN sheds the queue about as fast as STARTUP built it: 1
  // / 2.885 is about 0.35.
  drainGain_ = 1.0 / highGain_;
  if (c.overestimateAvoidance) sampler_.EnableOverestimateAvoidance();
  if (c.reduceExtraAckedOnBandwidthIncrease) sampler_.SetReduceExtraAckedOnBandwidthIncrease(true);
}

void bbrSender::debugPrint(const std::string& message) const {
  if (debug_) common::DebugLine("BBRSender", message);
}

std::uint64_t bbrSender::bandwidthForPacer() const {
  // Bits to bytes per second. The floor keeps a tiny estimate from stalling the sender: 80000
  // bit/s would be 10000 bytes/s and is raised to 65536.
  auto bytes = static_cast<std::uint64_t>(static_cast<double>(PacingRate()) * 0.125);
  return std::max(bytes, kPacerRateFloor);
}

Bandwidth bbrSender::PacingRate() const {
  // Zero means no rate has been computed yet; until then the initial window is spread over the
  // minimum RTT and sped up by the startup gain.
  if (pacingRate_ != 0) return pacingRate_;
  return static_cast<Bandwidth>(highGain_ * static_cast<double>(BandwidthFromDelta(initialCongestionWindow_, getMinRtt())));
}

ByteCount bbrSender::GetCongestionWindow() const {
  // Overrides the window without storing it, so the old congestionWindow_ is back in force as soon
  // as PROBE_RTT ends.
  if (mode_ == bbrMode::PROBE_RTT) return minCongestionWindow_;
  if (InRecovery()) return std::min(congestionWindow_, recoveryWindow_);
  return congestionWindow_;
}

void bbrSender::OnPacketSent(Instant sentTime, ByteCount bytesInFlight, PacketNumber number, ByteCount bytes,
                             bool ackEliciting) {
  pacer_.SentPacket(sentTime, bytes);
  lastSentPacket_ = number;
  bytesInFlight_ = bytesInFlight;
  // Nothing was in flight, so the connection was idle. This stops the next congestion event from
  // entering PROBE_RTT merely because the minimum RTT aged meanwhile.
  if (bytesInFlight == 0) exitingQuiescence_ = true;
  sampler_.OnPacketSent(sentTime, number, bytes, bytesInFlight, ackEliciting);
}

// Prefers the sender's own minimum, then the transport's, then a default, so callers get a usable
// RTT before the first sample.
Duration bbrSender::getMinRtt() const {
  if (minRtt_ != 0) return minRtt_;
  if (rttStats_ != nullptr && rttStats_->MinRTT() != 0) return rttStats_->MinRTT();
  return kDefaultMinRtt;
}

ByteCount bbrSender::getTargetCongestionWindow(double gain) const {
  ByteCount bdp = bdpFromRttAndBandwidth(getMinRtt(), bandwidthEstimate());
  auto window = static_cast<ByteCount>(gain * static_cast<double>(bdp));
  // Without a bandwidth estimate the product is zero, so the gain is applied to the initial
  // window: 2.0 with 38400 bytes gives 76800.
  if (window == 0) window = static_cast<ByteCount>(gain * static_cast<double>(initialCongestionWindow_));
  return std::max(window, minCongestionWindow_);
}

// An expired minimum is replaced even by a larger sample. If 20 ms was stamped at 5 s, a 30 ms
// sample at 15.1 s is taken and true is returned, which lets the caller start PROBE_RTT.
bool bbrSender::maybeUpdateMinRtt(Instant now, Duration sample) {
  bool expired = minRtt_ != 0 && now > minRttTimestamp_ + kMinRttExpiry;
  if (expired || sample < minRtt_ || minRtt_ == 0) {
    minRtt_ = sample;
    minRttTimestamp_ = now;
  }
  return expired;
}

void bbrSender::maybeAppLimited(ByteCount priorInFlight) {
  // Less in flight than one bandwidth-delay product means the path was not filled, so the coming
  // samples may understate it.
  if (priorInFlight < getTargetCongestionWindow(1.0)) sampler_.OnAppLimited();
}

// A round ends when a packet sent after its start is acked. With the end at 100 and 150 sent last,
// an ack of 101 starts a new round that ends past 150.
bool bbrSender::updateRoundTripCounter(PacketNumber lastAcked) {
  if (currentRoundTripEnd_ == -1 || lastAcked > currentRoundTripEnd_) {
    roundTripCount_++;
    currentRoundTripEnd_ = lastSentPacket_;
    return true;
  }
  return false;
}

void bbrSender::updateRecoveryState(PacketNumber lastAcked, bool hasLosses, bool isRoundStart) {
  // Until full bandwidth is reached, losses do not start recovery; checkIfFullBandwidthReached
  // weighs them instead.
  if (!isAtFullBandwidth_) return;
  // Each further loss moves the end, so recovery lasts until a packet sent after the latest loss
  // is acked.
  if (hasLosses) endRecoveryAt_ = lastSentPacket_;
  switch (recoveryState_) {
    case bbrRecoveryState::NOT_IN_RECOVERY:
      if (hasLosses) {
        recoveryState_ = bbrRecoveryState::CONSERVATION;
        // Zero asks calculateRecoveryWindow, later in the same event, to set the window from the
        // bytes in flight.
        recoveryWindow_ = 0;
        // Restarts the round here, so CONSERVATION lasts until a packet sent after the loss is
        // acked.
        currentRoundTripEnd_ = lastSentPacket_;
      }
      break;
    case bbrRecoveryState::CONSERVATION:
    case bbrRecoveryState::GROWTH:
      if (recoveryState_ == bbrRecoveryState::CONSERVATION && isRoundStart) recoveryState_ = bbrRecoveryState::GROWTH;
      // After a single loss, the ack that starts the round also passes endRecoveryAt_, so both
      // changes happen in one call; GROWTH persists only if later losses moved the end.
      if (!hasLosses && lastAcked > endRecoveryAt_) recoveryState_ = bbrRecoveryState::NOT_IN_RECOVERY;
      break;
  }
}

// The event needs at least one acked or lost packet, and the last acked entry is taken as the
// largest number. The order matters: the round count feeds the sampler and filter, and the mode
// must be settled before rates and windows use its gains.
void bbrSender::OnCongestionEventEx(ByteCount priorInFlight, Instant eventTime,
                                    std::span<const AckedPacketInfo> acked, std::span<const LostPacketInfo> lost) {
  // Totals are read before the sampler runs; the differences afterwards are this event's acked and
  // lost bytes.
  ByteCount ackedBefore = sampler_.TotalBytesAcked();
  ByteCount lostBefore = sampler_.TotalBytesLost();
  maybeAppLimited(priorInFlight);
  bytesInFlight_ = priorInFlight;
  for (const auto& a : acked) bytesInFlight_ -= a.bytes_acked;
  for (const auto& l : lost) bytesInFlight_ -= l.bytes_lost;

  bool isRoundStart = false;
  if (!acked.empty()) {
    PacketNumber largest = acked.back().packet_number;
    isRoundStart = updateRoundTripCounter(largest);
    updateRecoveryState(largest, !lost.empty(), isRoundStart);
  }
  auto sample = sampler_.OnCongestionEvent(eventTime, acked, lost, maxBandwidth_.GetBest(), kInfiniteBandwidth,
                                           roundTripCount_);
  if (sample.lastPacketSendState.isValid) {
    lastSampleIsAppLimited_ = sample.lastPacketSendState.isAppLimited;
    if (!lastSampleIsAppLimited_) hasNoAppLimitedSample_ = true;
  }
  if (sampler_.TotalBytesAcked() != ackedBefore) {
    // An app-limited sample may raise the estimate but not stand in for it: at 10 Mbps, such a
    // sample of 8 is ignored and one of 12 is used.
    if (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > bandwidthEstimate()) {
      maxBandwidth_.Update(sample.sampleMaxBandwidth, roundTripCount_);
    }
  }
  bool minRttExpired = false;
  if (sample.sampleRtt != kInfiniteRTT) minRttExpired = maybeUpdateMinRtt(eventTime, sample.sampleRtt);

  ByteCount bytesLost = sampler_.TotalBytesLost() - lostBefore;
  if (!lost.empty()) {
    numLossEventsInRound_++;
    bytesLostInRound_ += bytesLost;
  }
  if (mode_ == bbrMode::PROBE_BW) updateGainCyclePhase(eventTime, priorInFlight, !lost.empty());
  if (isRoundStart && !isAtFullBandwidth_) checkIfFullBandwidthReached(sample.lastPacketSendState);
  maybeExitStartupOrDrain(eventTime);
  maybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);

  ByteCount bytesAcked = sampler_.TotalBytesAcked() - ackedBefore;
  calculatePacingRate(bytesLost);
  calculateCongestionWindow(bytesAcked, sample.extraAcked);
  calculateRecoveryWindow(bytesAcked, bytesLost);

  // Sampler records are kept from slightly below the last ack: acking 50 gives 48. A loss-only
  // event ending at 50 gives 51.
  PacketNumber leastUnacked = !acked.empty() ? acked.back().packet_number - 2 : lost.back().packet_number + 1;
  sampler_.RemoveObsoletePackets(leastUnacked);
  // Cleared only now, because the startup loss check above still needs the totals of the round
  // that just ended.
  if (isRoundStart) {
    numLossEventsInRound_ = 0;
    bytesLostInRound_ = 0;
  }
}

void bbrSender::updateGainCyclePhase(Instant now, ByteCount priorInFlight, bool hasLosses) {
  bool advance = now > lastCycleStart_ + getMinRtt();
  // Keeps probing past one RTT until the extra data is really in flight or a loss shows the path
  // is full. With a product of 100000 bytes, gain 1.25 waits for 125000.
  if (pacingGain_ > 1 && !hasLosses && priorInFlight < getTargetCongestionWindow(pacingGain_)) advance = false;
  // The queue is gone, so draining longer would only waste bandwidth.
  if (pacingGain_ < 1 && bytesInFlight_ <= getTargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % static_cast<std::int64_t>(kPacingGain.size());
  lastCycleStart_ = now;
  double next = kPacingGain[static_cast<std::size_t>(cycleCurrentOffset_)];
  // The offset has moved on but the gain stays at 0.75, so draining continues until the bytes in
  // flight fit the target; the check above then advances again.
  if (drainToTarget_ && pacingGain_ < 1 && next == 1 && bytesInFlight_ > getTargetCongestionWindow(1)) return;
  pacingGain_ = next;
}

void bbrSender::enterStartupMode() {
  mode_ = bbrMode::STARTUP;
  pacingGain_ = highGain_;
  congestionWindowGain_ = highCwndGain_;
}

void bbrSender::enterProbeBandwidthMode(Instant now) {
  mode_ = bbrMode::PROBE_BW;
  congestionWindowGain_ = congestionWindowGainConstant_;
  // Never start in the draining phase 1.
  std::int64_t phase = random_() % 7;
  // Draws 1 to 6 become 2 to 7 while 0 stays, which skips index 1 and keeps within the eight
  // gains.
  if (phase > 0) phase++;
  cycleCurrentOffset_ = phase;
  lastCycleStart_ = now;
  pacingGain_ = kPacingGain[static_cast<std::size_t>(cycleCurrentOffset_)];
  debugPrint("Phase: PROBE_BW");
}

// Needs both repeated loss events and a share of lost bytes: with 500000 bytes in flight at the
// send, more than 10000 must be lost in the round.
bool bbrSender::shouldExitStartupDueToLoss(const sendTimeState& s) const {
  if (numLossEventsInRound_ < kLossEventsForExit || !s.isValid) return false;
  if (s.bytesInFlight <= 0 || bytesLostInRound_ <= 0) return false;
  return bytesLostInRound_ > static_cast<ByteCount>(kLossRateForExit * static_cast<double>(s.bytesInFlight));
}

void bbrSender::checkIfFullBandwidthReached(const sendTimeState& lastSendState) {
  if (lastSampleIsAppLimited_) return;
  // The baseline moves only on success, so slow growth can add up over rounds: from 8 Mbps the
  // target stays 10, and a round at 9 counts as no gain. The initial baseline of 0 always passes.
  auto target = static_cast<Bandwidth>(kStartupGrowthTarget * static_cast<double>(bandwidthAtLastRound_));
  if (bandwidthEstimate() >= target) {
    bandwidthAtLastRound_ = bandwidthEstimate();
    roundsWithoutBandwidthGain_ = 0;
    if (expireAckAggregationInStartup_) sampler_.ResetMaxAckHeightTracker(0, roundTripCount_);
    return;
  }
  roundsWithoutBandwidthGain_++;
  if (roundsWithoutBandwidthGain_ >= numStartupRtts_ || shouldExitStartupDueToLoss(lastSendState)) {
    // Nothing clears this again, so later returns from PROBE_RTT go to PROBE_BW rather than
    // STARTUP.
    isAtFullBandwidth_ = true;
  }
}

// Two separate tests, so a sender with little in flight can pass through DRAIN into PROBE_BW in
// one event. DRAIN keeps the high window gain and slows down by pacing alone.
void bbrSender::maybeExitStartupOrDrain(Instant now) {
  if (mode_ == bbrMode::STARTUP && isAtFullBandwidth_) {
    mode_ = bbrMode::DRAIN;
    pacingGain_ = drainGain_;
    congestionWindowGain_ = highCwndGain_;
    debugPrint("Phase: DRAIN");
  }
  if (mode_ == bbrMode::DRAIN && bytesInFlight_ <= getTargetCongestionWindow(1)) enterProbeBandwidthMode(now);
}

void bbrSender::maybeEnterOrExitProbeRtt(Instant now, bool isRoundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != bbrMode::PROBE_RTT) {
    mode_ = bbrMode::PROBE_RTT;
    pacingGain_ = 1;
    exitProbeRttAt_ = 0;
    if (debug_) {
      char b[256];
      std::snprintf(b, sizeof b, "BandwidthEstimate: %s, CongestionWindowGain: %.2f, PacingGain: %.2f, PacingRate: %s",
                    formatSpeed(bandwidthEstimate()).c_str(), congestionWindowGain_, pacingGain_,
                    formatSpeed(PacingRate()).c_str());
      debugPrint(b);
    }
    debugPrint("Phase: PROBE_RTT");
  }
  if (mode_ == bbrMode::PROBE_RTT) {
    // Sending is held back on purpose here, so the low samples must not be taken for the path's
    // bandwidth.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == 0) {
      // The clock starts only once the queue has drained: with 1200-byte datagrams, below 4800 +
      // 1452 = 6252 bytes. Then both 200 ms and a round start must pass.
      if (bytesInFlight_ < minCongestionWindow_ + kProbeRttAllowance) {
        exitProbeRttAt_ = now + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (isRoundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Renews the minimum's age; otherwise it could expire at once and start PROBE_RTT again.
        minRttTimestamp_ = now;
        debugPrint("MinRTT: " + formatDuration(getMinRtt()));
        if (isAtFullBandwidth_) {
          enterProbeBandwidthMode(now);
        } else {
          enterStartupMode();
          debugPrint("Phase: STARTUP");
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

void bbrSender::calculatePacingRate(ByteCount bytesLost) {
  if (bandwidthEstimate() == 0) return;
  auto target = static_cast<Bandwidth>(pacingGain_ * static_cast<double>(bandwidthEstimate()));
  // From here on the rate follows the target both ways. During startup it only rises, apart from
  // the single overshoot correction below.
  if (isAtFullBandwidth_) {
    pacingRate_ = target;
    return;
  }
  Duration statsMin = rttStats_ != nullptr ? rttStats_->MinRTT() : 0;
  if (pacingRate_ == 0 && statsMin != 0) {
    pacingRate_ = BandwidthFromDelta(initialCongestionWindow_, statsMin);
    return;
  }
  if (detectOvershooting_) {
    bytesLostWhileDetectingOvershooting_ += bytesLost;
    // Losses while pacing above the target suggest the first rate was too high. Without a sample
    // free of app limits, the evidence must be larger: with multiplier 1, more than the initial
    // window lost. The correction then switches itself off.
    if (pacingRate_ > target && bytesLostWhileDetectingOvershooting_ > 0 &&
        (hasNoAppLimitedSample_ ||
         bytesLostWhileDetectingOvershooting_ * bytesLostMultiplierWhileDetectingOvershooting_ >
             initialCongestionWindow_)) {
      Bandwidth floor = statsMin != 0 ? BandwidthFromDelta(cwndToCalculateMinPacingRate_, statsMin) : 0;
      pacingRate_ = std::max(target, floor);
      bytesLostWhileDetectingOvershooting_ = 0;
      detectOvershooting_ = false;
    }
  }
  pacingRate_ = std::max(pacingRate_, target);
}

// At full bandwidth the window grows by at most the acked bytes but drops to the target at once:
// from 50000 with 3000 acked, a target of 52000 gives 52000 and one of 45000 gives 45000. In
// startup it does not shrink towards the target.
void bbrSender::calculateCongestionWindow(ByteCount bytesAcked, ByteCount extraAcked) {
  if (mode_ == bbrMode::PROBE_RTT) return;
  ByteCount target = getTargetCongestionWindow(congestionWindowGain_);
  if (isAtFullBandwidth_) {
    // Room for acks that arrive in bursts, so the sender does not run dry while waiting for the
    // next one.
    target += sampler_.MaxAckHeight();
  } else if (enableAckAggregationDuringStartup_) {
    target += extraAcked;
  }
  if (isAtFullBandwidth_) {
    congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
  } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
    congestionWindow_ += bytesAcked;
  }
  congestionWindow_ = std::max(congestionWindow_, minCongestionWindow_);
  congestionWindow_ = std::min(congestionWindow_, maxCongestionWindow_);
}

void bbrSender::calculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost) {
  if (!InRecovery()) return;
  if (recoveryWindow_ == 0) {
    // Lost bytes were already taken out of bytesInFlight_, so they are not subtracted again.
    recoveryWindow_ = std::max(minCongestionWindow_, bytesInFlight_ + bytesAcked);
    return;
  }
  // Avoids a negative window; the limits below then raise it as needed.
  if (bytesLost > recoveryWindow_) {
    recoveryWindow_ = maxDatagramSize_;
  } else {
    recoveryWindow_ -= bytesLost;
  }
  // CONSERVATION lets out about what was acked, while GROWTH adds it on top: 60000 - 3000 lost +
  // 6000 acked = 63000.
  if (recoveryState_ == bbrRecoveryState::GROWTH) recoveryWindow_ += bytesAcked;
  recoveryWindow_ = std::max(recoveryWindow_, bytesInFlight_ + bytesAcked);
  recoveryWindow_ = std::max(recoveryWindow_, minCongestionWindow_);
}

void bbrSender::SetMaxDatagramSize(ByteCount size) {
  debugPrint("Max Datagram Size: " + std::to_string(size));
  if (size < maxDatagramSize_) {
    // The transport promised sizes only grow. Keep the current, consistent
    // windows rather than end the process.
    common::ReportFault("congestion BUG: decreased max datagram size from " + std::to_string(maxDatagramSize_) +
                        " to " + std::to_string(size));
    return;
  }
  // The old values are kept because the window is compared with them after they have changed.
  ByteCount oldMin = minCongestionWindow_;
  ByteCount oldInitial = initialCongestionWindow_;
  ByteCount old = maxDatagramSize_;
  // Multiplies before dividing to keep whole packets: 38400 * 1452 / 1200 = 46464, again 32
  // datagrams.
  auto scale = [&](ByteCount w) { return size == old ? w : w * size / old; };
  maxDatagramSize_ = size;
  initialCongestionWindow_ = scale(initialCongestionWindow_);
  maxCongestionWindow_ = scale(maxCongestionWindow_);
  cwndToCalculateMinPacingRate_ = scale(cwndToCalculateMinPacingRate_);
  minCongestionWindow_ = kMinWindowPackets * size;
  // A window resting at the minimum or initial size follows it to the new size; one shaped by
  // measurements keeps its bytes, within the new limits.
  if (congestionWindow_ == oldMin) {
    congestionWindow_ = minCongestionWindow_;
  } else if (congestionWindow_ == oldInitial) {
    congestionWindow_ = initialCongestionWindow_;
  } else {
    congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
  }
  recoveryWindow_ = std::clamp(recoveryWindow_, minCongestionWindow_, maxCongestionWindow_);
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace korrin::transport::internet::hysteria::congestion::bbr
