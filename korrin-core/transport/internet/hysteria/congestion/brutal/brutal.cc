/*
 * Turns a configured byte rate into a pacing rate and a congestion window, dividing both by the
 * recent share of acknowledged packets. Each congestion event adds its counts to a slot for that
 * second and then recomputes ackRate_ from the slots. The pacer picks the new value up through
 * PacerRate at its next use, and GetCongestionWindow reads it directly. Loss therefore raises the
 * sending rate, within a fixed limit, where a usual controller would lower it.
 */
#include "transport/internet/hysteria/congestion/brutal/brutal.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "transport/internet/hysteria/congestion/common/debug.h"

namespace korrin::transport::internet::hysteria::congestion::brutal {

// The pacer's callback captures this, so a copied or moved sender would own a pacer that still
// asks the old object for its rate.
BrutalSender::BrutalSender(std::int64_t bps, bool disableLossCompensation)
    : bps_(bps), pacer_([this] { return PacerRate(); }), disableLossCompensation_(disableLossCompensation) {
  debug_ = common::DebugSwitch("HYSTERIA_BRUTAL_DEBUG");
}

std::unique_ptr<BrutalSender> NewBrutalSender(std::int64_t bps, bool disableLossCompensation) {
  return std::make_unique<BrutalSender>(bps, disableLossCompensation);
}

std::uint64_t BrutalSender::PacerRate() const {
  // With ackRate_ between 0.8 and 1 the result is at most 1.25 times bps_: 1,000,000 at 0.8 gives
  // 1,250,000.
  auto r = static_cast<double>(bps_) / ackRate_;
  return r <= 0 ? 0 : static_cast<std::uint64_t>(r);
}

ByteCount BrutalSender::GetCongestionWindow() const {
  Duration rtt = rttStats_ != nullptr ? rttStats_->SmoothedRTT() : 0;
  // Without a provider or a first RTT sample the product below would be zero, so a fixed window is
  // used until one arrives.
  if (rtt <= 0) return kWindowWithoutRtt;
  double seconds = static_cast<double>(rtt / 1'000'000'000) + static_cast<double>(rtt % 1'000'000'000) / 1e9;
  // For bps_ 1,000,000, an RTT of 100 ms and ackRate_ 0.8 this is 1,000,000 * 0.1 * 2 / 0.8, about
  // 250,000 bytes.
  auto w = static_cast<ByteCount>(static_cast<double>(bps_) * seconds * kCongestionWindowMultiplier / ackRate_);
  return std::max(w, maxDatagramSize_);
}

void BrutalSender::OnCongestionEventEx(ByteCount, Instant eventTime, std::span<const AckedPacketInfo> acked,
                                       std::span<const LostPacketInfo> lost) {
  std::int64_t s = eventTime / 1'000'000'000;
  // Slots are reused by second modulo five: second 12 lands in slot 2 and overwrites what second 7
  // left there.
  auto& slot = pktInfoSlots_[static_cast<std::size_t>(s % kSlots)];
  if (slot.Timestamp == s) {
    slot.AckCount += acked.size();
    slot.LossCount += lost.size();
  } else {
    slot = {s, acked.size(), lost.size()};
  }
  updateAckRate(s);
}

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
  debugPrint("SetMaxDatagramSize: " + std::to_string(size));
}

bool BrutalSender::canPrintAckRate(std::int64_t second) {
  // Allows one line per two seconds of event time. The time is recorded only when true is
  // returned, so the caller is expected to print then.
  if (!debug_ || second - lastAckPrintTimestamp_ < 2) return false;
  lastAckPrintTimestamp_ = second;
  return true;
}

void BrutalSender::debugPrint(const std::string& message) const {
  if (debug_) common::DebugLine("BrutalSender", message);
}

void BrutalSender::updateAckRate(std::int64_t second) {
  if (disableLossCompensation_) {
    ackRate_ = 1;
    return;
  }
  std::uint64_t ack = 0, loss = 0;
  for (const auto& p : pktInfoSlots_) {
    // A slot keeps its old counts until its index comes round again, so stale ones are skipped
    // here after a quiet spell.
    if (p.Timestamp < second - kSlots) continue;
    ack += p.AckCount;
    loss += p.LossCount;
  }
  std::uint64_t total = ack + loss;
  long long rttMs = rttStats_ != nullptr ? static_cast<long long>(rttStats_->SmoothedRTT() / 1'000'000) : 0;
  char b[256];
  // Below 50 packets a few losses would swing the share widely, so the plain rate applies.
  if (total < kMinSampleCount) {
    ackRate_ = 1;
    if (canPrintAckRate(second)) {
      std::snprintf(b, sizeof b, "Not enough samples (total=%llu, ack=%llu, loss=%llu, rtt=%lld)",
                    static_cast<unsigned long long>(total), static_cast<unsigned long long>(ack),
                    static_cast<unsigned long long>(loss), rttMs);
      debugPrint(b);
    }
    return;
  }
  double share = static_cast<double>(ack) / static_cast<double>(total);
  // With 70 acknowledged and 30 lost the share 0.7 is raised to 0.8, which bounds the extra
  // traffic under heavy loss.
  if (share < kMinAckRate) {
    ackRate_ = kMinAckRate;
    if (canPrintAckRate(second)) {
      std::snprintf(b, sizeof b, "ACK rate too low: %.2f, clamped to %.2f (total=%llu, ack=%llu, loss=%llu, rtt=%lld)",
                    share, kMinAckRate, static_cast<unsigned long long>(total), static_cast<unsigned long long>(ack),
                    static_cast<unsigned long long>(loss), rttMs);
      debugPrint(b);
    }
    return;
  }
  // With 90 acknowledged and 10 lost this is 0.9, and a bps_ of 1,000,000 is then paced at about
  // 1,111,111.
  ackRate_ = share;
  if (canPrintAckRate(second)) {
    std::snprintf(b, sizeof b, "ACK rate: %.2f (total=%llu, ack=%llu, loss=%llu, rtt=%lld)", share,
                  static_cast<unsigned long long>(total), static_cast<unsigned long long>(ack),
                  static_cast<unsigned long long>(loss), rttMs);
    debugPrint(b);
  }
}

}  // namespace korrin::transport::internet::hysteria::congestion::brutal
