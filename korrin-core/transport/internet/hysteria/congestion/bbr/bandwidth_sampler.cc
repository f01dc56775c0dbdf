/*
 * Estimates delivery rate from what each packet's send recorded and what its ack later shows, and
 * measures how far acks arrive in bursts beyond that rate. Sending stores a snapshot of the
 * running totals; a congestion event books losses first, then turns each ack into a sample, and
 * finally passes the newly acknowledged bytes to the burst tracker. The running totals and the
 * last-acked fields link these steps, so sends and events must be reported in the order they
 * happen.
 */
#include "transport/internet/hysteria/congestion/bbr/bandwidth_sampler.h"

#include <algorithm>

namespace korrin::transport::internet::hysteria::congestion::bbr {

// Acks at the same time merge into one point: (10, 1000) then (10, 2500) leaves the newest at (10,
// 2500) and the older point untouched. Only a later time shifts the newest into the older slot.
void recentAckPoints::Update(Instant time, ByteCount bytes) {
  if (time < points[1].ackTime) {
    points[1].ackTime = time;  // the clock went back
  } else if (time > points[1].ackTime) {
    points[0] = points[1];
    points[1].ackTime = time;
  }
  points[1].totalBytesAcked = bytes;
}

int maxExtraAckedEventFunc(const extraAckedEvent& a, const extraAckedEvent& b) {
  if (a.extraAcked > b.extraAcked) return 1;
  if (a.extraAcked < b.extraAcked) return -1;
  return 0;
}

maxAckHeightTracker::maxAckHeightTracker(roundTripCount window)
    : maxAckHeightFilter_(window, maxExtraAckedEventFunc) {}

// The seeded entry has no bytes or duration behind it, so a recomputation after a bandwidth
// increase drops it.
void maxAckHeightTracker::Reset(ByteCount height, roundTripCount round) {
  extraAckedEvent e;
  e.extraAcked = height;
  e.round = round;
  maxAckHeightFilter_.Reset(e, round);
}

// The ack that opens an epoch counts towards it. The last sent number is kept so that an ack of
// anything sent later shows that a round has passed.
void maxAckHeightTracker::startNewEpoch(PacketNumber lastSent, Instant ackTime, ByteCount bytesAcked) {
  aggregationEpochBytes_ = bytesAcked;
  aggregationEpochStartTime_ = ackTime;
  lastSentPacketNumberBeforeEpoch_ = lastSent;
  numAckAggregationEpochs_++;
}

// Returns the bytes acknowledged in this epoch beyond what the bandwidth explains, or 0 when this
// ack starts a new epoch.
ByteCount maxAckHeightTracker::Update(Bandwidth bandwidth, bool isNewMaxBandwidth, roundTripCount round,
                                      PacketNumber lastSent, PacketNumber lastAcked, Instant ackTime,
                                      ByteCount bytesAcked) {
  if (reduceExtraAckedOnBandwidthIncrease_ && isNewMaxBandwidth) {
    // The three best are copied out before Clear, then measured again at the higher bandwidth.
    // 50,000 bytes over 10 ms exceed 24 Mbit/s by 20,000; at 40 Mbit/s all 50,000 are expected and
    // the entry goes.
    std::array<extraAckedEvent, 3> best{maxAckHeightFilter_.GetBest(), maxAckHeightFilter_.GetSecondBest(),
                                        maxAckHeightFilter_.GetThirdBest()};
    maxAckHeightFilter_.Clear();
    for (auto e : best) {
      auto expected = bytesFromBandwidthAndTimeDelta(bandwidth, e.timeDelta);
      if (e.bytesAcked <= expected) continue;
      e.extraAcked = e.bytesAcked - expected;
      maxAckHeightFilter_.Update(e, e.round);
    }
  }
  bool forced = startNewAggregationEpochAfterFullRound_ && lastSentPacketNumberBeforeEpoch_ != -1 &&
                lastAcked != -1 && lastAcked > lastSentPacketNumberBeforeEpoch_;
  // A start time of 0 means no epoch has begun yet.
  if (aggregationEpochStartTime_ == 0 || forced) {
    startNewEpoch(lastSent, ackTime, bytesAcked);
    return 0;
  }
  Duration epoch = ackTime - aggregationEpochStartTime_;
  ByteCount expected = bytesFromBandwidthAndTimeDelta(bandwidth, epoch);
  // The test uses the bytes from before this ack. With 10,000 expected and a threshold of 1.0,
  // 9,000 so far starts a new epoch; 12,000 so far continues it, and a further 3,000 gives an
  // excess of 5,000.
  if (aggregationEpochBytes_ <= static_cast<ByteCount>(ackAggregationBandwidthThreshold_ * static_cast<double>(expected))) {
    startNewEpoch(lastSent, ackTime, bytesAcked);
    return 0;
  }
  aggregationEpochBytes_ += bytesAcked;
  ByteCount extra = aggregationEpochBytes_ - expected;
  maxAckHeightFilter_.Update({extra, aggregationEpochBytes_, epoch, 0}, round);
  return extra;
}

bandwidthSampler::bandwidthSampler(roundTripCount aggregationWindow) : maxAckHeightTracker_(aggregationWindow) {
  a0Candidates_.Init(256);
}

// A repeated call changes nothing, so a threshold set after the first one is kept.
void bandwidthSampler::EnableOverestimateAvoidance() {
  if (overestimateAvoidance_) return;
  overestimateAvoidance_ = true;
  maxAckHeightTracker_.SetAckAggregationBandwidthThreshold(2.0);
}

void bandwidthSampler::OnPacketSent(Instant sentTime, PacketNumber number, ByteCount bytes,
                                    ByteCount bytesInFlight, bool ackEliciting) {
  lastSentPacket_ = number;
  // Packets that elicit no ack get no record and add nothing to the totals, though their number
  // still counts as last sent.
  if (!ackEliciting) return;
  totalBytesSent_ += bytes;
  // Nothing was in flight, so both intervals restart at this send; otherwise idle time would lower
  // the next samples. The total already includes this packet, and its send interval is empty,
  // which leaves its ack rate to decide.
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime_ = sentTime;
    if (overestimateAvoidance_) {
      recentAckPoints_.Clear();
      recentAckPoints_.Update(sentTime, totalBytesAcked_);
      a0Candidates_.Clear();
      a0Candidates_.PushBack(recentAckPoints_.MostRecentPoint());
    }
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
    lastAckedPacketSentTime_ = sentTime;
  }
  connectionStateOnSentPacket record;
  record.sentTime = sentTime;
  record.size = bytes;
  record.totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket_;
  record.lastAckedPacketSentTime = lastAckedPacketSentTime_;
  record.lastAckedPacketAckTime = lastAckedPacketAckTime_;
  record.sendTimeState = {true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_,
                          bytesInFlight + bytes};
  connectionStateMap_.Emplace(number, record);
}

// The bytes count as lost even when the packet has no record; the returned state is then invalid.
// The record itself stays in the map.
sendTimeState bandwidthSampler::OnPacketLost(PacketNumber number, ByteCount bytes) {
  totalBytesLost_ += bytes;
  if (auto* r = connectionStateMap_.GetEntry(number)) return r->sendTimeState;
  return {};
}

void bandwidthSampler::OnPacketNeutered(PacketNumber number) {
  connectionStateMap_.Remove(number, [this](const connectionStateOnSentPacket& r) {
    totalBytesNeutered_ += r.size;
  });
}

// Picks the newest candidate whose total is not above the given one, or the oldest if all are
// above. With totals 1000, 2000, 3000 and 4000 and a packet sent at 2500, it drops 1000 and
// returns 2000. Dropped candidates do not come back, so later calls should not ask for smaller
// totals.
bool bandwidthSampler::chooseA0Point(ByteCount totalBytesAcked, ackPoint* out) {
  if (a0Candidates_.Empty()) return false;
  if (a0Candidates_.Len() == 1) {
    *out = a0Candidates_.Front();
    return true;
  }
  for (std::size_t i = 1; i < a0Candidates_.Len(); i++) {
    if (a0Candidates_.Offset(i).totalBytesAcked > totalBytesAcked) {
      for (std::size_t k = 0; k + 1 < i; k++) a0Candidates_.PopFront();
      *out = a0Candidates_.Front();
      return true;
    }
  }
  *out = a0Candidates_.Back();
  while (a0Candidates_.Len() > 1) a0Candidates_.PopFront();
  return true;
}

bandwidthSample bandwidthSampler::onPacketAcknowledged(Instant ackTime, PacketNumber number) {
  lastAckedPacket_ = number;
  auto* found = connectionStateMap_.GetEntry(number);
  if (found == nullptr) return {};
  connectionStateOnSentPacket sent = *found;
  totalBytesAcked_ += sent.size;
  // Packets sent from now on copy these fields as the start of their own intervals.
  totalBytesSentAtLastAckedPacket_ = sent.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = sent.sentTime;
  lastAckedPacketAckTime_ = ackTime;
  if (overestimateAvoidance_) recentAckPoints_.Update(ackTime, totalBytesAcked_);
  // The limited phase ends once a packet sent after its last one is acknowledged.
  if (isAppLimited_ && (endOfAppLimitedPhase_ == -1 || number > endOfAppLimitedPhase_)) isAppLimited_ = false;
  // The send recorded no earlier reference point, so there is no sample, but the totals above have
  // already advanced.
  if (sent.lastAckedPacketSentTime == 0) return {};

  // Stays infinite when the send interval is empty, so that the minimum below falls to the ack
  // rate.
  Bandwidth sendRate = kInfiniteBandwidth;
  if (sent.sentTime > sent.lastAckedPacketSentTime) {
    sendRate = BandwidthFromDelta(sent.sendTimeState.totalBytesSent - sent.totalBytesSentAtLastAckedPacket,
                                  sent.sentTime - sent.lastAckedPacketSentTime);
  }
  ackPoint a0{sent.lastAckedPacketAckTime, sent.sendTimeState.totalBytesAcked};
  if (overestimateAvoidance_) {
    ackPoint chosen;
    if (chooseA0Point(sent.sendTimeState.totalBytesAcked, &chosen)) a0 = chosen;
  }
  if (ackTime <= a0.ackTime) return {};
  Bandwidth ackRate = BandwidthFromDelta(totalBytesAcked_ - a0.totalBytesAcked, ackTime - a0.ackTime);
  bandwidthSample s;
  // The slower side wins: 30,000 bytes sent over 10 ms is 24 Mbit/s, but acknowledged over 15 ms
  // is 16 Mbit/s, so the sample is 16. This keeps compressed acks from inflating the estimate.
  s.bandwidth = std::min(sendRate, ackRate);
  s.rtt = ackTime - sent.sentTime;
  s.sendRate = sendRate;
  s.stateAtSend = sent.sendTimeState;
  return s;
}

congestionEventSample bandwidthSampler::OnCongestionEvent(Instant ackTime, std::span<const AckedPacketInfo> acked,
                                                          std::span<const LostPacketInfo> lost,
                                                          Bandwidth maxBandwidth, Bandwidth upperBound,
                                                          roundTripCount round) {
  congestionEventSample event;
  sendTimeState lastLostState;
  PacketNumber lastLost = -1;
  for (const auto& p : lost) {
    auto state = OnPacketLost(p.packet_number, p.bytes_lost);
    if (state.isValid) {
      lastLostState = state;
      lastLost = p.packet_number;
    }
  }
  // Without acks the tracker is not run, and the round trip keeps its infinite default.
  if (acked.empty()) {
    event.lastPacketSendState = lastLostState;
    return event;
  }
  sendTimeState lastAckedState;
  PacketNumber lastAcked = -1;
  Bandwidth maxSendRate = 0;
  for (const auto& p : acked) {
    auto sample = onPacketAcknowledged(ackTime, p.packet_number);
    if (!sample.stateAtSend.isValid) continue;
    lastAckedState = sample.stateAtSend;
    lastAcked = p.packet_number;
    if (sample.rtt != 0) event.sampleRtt = std::min(event.sampleRtt, sample.rtt);
    // On a tie the earlier sample keeps its app-limited flag.
    if (sample.bandwidth > event.sampleMaxBandwidth) {
      event.sampleMaxBandwidth = sample.bandwidth;
      event.sampleIsAppLimited = sample.stateAtSend.isAppLimited;
    }
    if (sample.sendRate != kInfiniteBandwidth) maxSendRate = std::max(maxSendRate, sample.sendRate);
    // Bytes delivered since this packet was sent, itself included: 10,000 acknowledged at its send
    // and 40,000 now gives 30,000.
    event.sampleMaxInflight =
        std::max(event.sampleMaxInflight, totalBytesAcked_ - sample.stateAtSend.totalBytesAcked);
  }
  if (!lastLostState.isValid) {
    event.lastPacketSendState = lastAckedState;
  } else if (!lastAckedState.isValid) {
    event.lastPacketSendState = lastLostState;
  } else {
    // When both exist, the higher packet number wins, as it was sent later.
    event.lastPacketSendState = lastLost > lastAcked ? lastLostState : lastAckedState;
  }
  // Compared before the upper bound is applied, so a sample above the bound still counts as a new
  // maximum.
  bool isNewMax = event.sampleMaxBandwidth > maxBandwidth;
  Bandwidth forTracker = std::max(event.sampleMaxBandwidth, maxBandwidth);
  if (limitMaxAckHeightTrackerBySendRate_) forTracker = std::max(forTracker, maxSendRate);
  forTracker = std::min(forTracker, upperBound);
  event.extraAcked = onAckEventEnd(forTracker, isNewMax, round);
  return event;
}

ByteCount bandwidthSampler::onAckEventEnd(Bandwidth bandwidth, bool isNewMax, roundTripCount round) {
  ByteCount newlyAcked = totalBytesAcked_ - totalBytesAckedAfterLastAckEvent_;
  // Acks of untracked packets add no bytes and must not disturb the current epoch.
  if (newlyAcked == 0) return 0;
  totalBytesAckedAfterLastAckEvent_ = totalBytesAcked_;
  ByteCount extra = maxAckHeightTracker_.Update(bandwidth, isNewMax, round, lastSentPacket_, lastAckedPacket_,
                                                lastAckedPacketAckTime_, newlyAcked);
  // Zero is what the tracker returns when a new epoch starts. The point before the latest ack then
  // closes the previous burst and becomes a start for later ack intervals.
  if (overestimateAvoidance_ && extra == 0) a0Candidates_.PushBack(recentAckPoints_.LessRecentPoint());
  return extra;
}

}  // namespace korrin::transport::internet::hysteria::congestion::bbr
