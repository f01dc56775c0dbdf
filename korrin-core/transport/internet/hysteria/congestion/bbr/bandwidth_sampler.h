/*
 * Declares the delivery-rate sampler, its per-packet records and the tracker of ack bursts. A
 * packet's record holds the totals at its send and the reference point of the last ack before it;
 * subtracting these from the values at its own ack gives the sample. One congestion event merges
 * the samples of its acks into a single result, and the same acks feed the tracker, whose windowed
 * maximum is the ack height. Times of 0 and packet numbers of -1 mean not set.
 */
#pragma once

#include <array>
#include <span>

#include "transport/internet/hysteria/congestion/bbr/bandwidth.h"
#include "transport/internet/hysteria/congestion/bbr/packet_number_indexed_queue.h"
#include "transport/internet/hysteria/congestion/bbr/ringbuffer.h"
#include "transport/internet/hysteria/congestion/bbr/windowed_filter.h"

namespace korrin::transport::internet::hysteria::congestion::bbr {

using tivane::platform::quic::AckedPacketInfo;
using tivane::platform::quic::LostPacketInfo;

// The connection's totals as they stood when a packet was sent. A default one, with isValid false,
// stands for a packet without a record.
struct sendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  // Includes the packet itself, as does bytesInFlight.
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  ByteCount bytesInFlight = 0;
};

// The last-acked fields are the start points of this packet's send and ack intervals. They are
// copied at the send because the sampler's own fields move on with every tracked ack.
struct connectionStateOnSentPacket {
  Instant sentTime = 0;
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  Instant lastAckedPacketSentTime = 0;
  Instant lastAckedPacketAckTime = 0;
  struct sendTimeState sendTimeState;  // the type, not this member
};

struct ackPoint {
  Instant ackTime = 0;
  ByteCount totalBytesAcked = 0;
};

// The two newest ack points with different times, older first.
struct recentAckPoints {
  std::array<ackPoint, 2> points{};
  void Update(Instant time, ByteCount bytes);
  void Clear() { points = {}; }
  const ackPoint& MostRecentPoint() const { return points[1]; }
  const ackPoint& LessRecentPoint() const {
    // A total of 0 is read as an unset slot, so with one point recorded that point is returned.
    return points[0].totalBytesAcked != 0 ? points[0] : points[1];
  }
};

// Bytes and duration are kept beside the excess so that it can be worked out again for a higher
// bandwidth.
struct extraAckedEvent {
  ByteCount extraAcked = 0;
  ByteCount bytesAcked = 0;
  Duration timeDelta = 0;
  roundTripCount round = 0;
};

int maxExtraAckedEventFunc(const extraAckedEvent& a, const extraAckedEvent& b);

// Groups acks into epochs. An epoch lasts while its bytes stay ahead of what the bandwidth
// predicts, and each ack that extends it offers its excess to a filter that keeps the maximum over
// a window of rounds.
class maxAckHeightTracker {
 public:
  explicit maxAckHeightTracker(roundTripCount window);

  ByteCount Get() const { return maxAckHeightFilter_.GetBest().extraAcked; }
  ByteCount Update(Bandwidth bandwidth, bool isNewMaxBandwidth, roundTripCount round,
                   PacketNumber lastSent, PacketNumber lastAcked, Instant ackTime,
                   ByteCount bytesAcked);
  void SetFilterWindowLength(roundTripCount w) { maxAckHeightFilter_.SetWindowLength(w); }
  void Reset(ByteCount height, roundTripCount round);
  // A higher threshold ends epochs sooner: at 2.0 an epoch continues only while it holds more than
  // twice the expected bytes.
  void SetAckAggregationBandwidthThreshold(double t) { ackAggregationBandwidthThreshold_ = t; }
  double AckAggregationBandwidthThreshold() const { return ackAggregationBandwidthThreshold_; }
  // When on, an ack of a packet sent after the epoch began also ends it, however fast the acks
  // come.
  void SetStartNewAggregationEpochAfterFullRound(bool v) { startNewAggregationEpochAfterFullRound_ = v; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool v) { reduceExtraAckedOnBandwidthIncrease_ = v; }
  std::uint64_t NumAckAggregationEpochs() const { return numAckAggregationEpochs_; }

 private:
  void startNewEpoch(PacketNumber lastSent, Instant ackTime, ByteCount bytesAcked);

  WindowedFilter<extraAckedEvent, roundTripCount> maxAckHeightFilter_;
  Instant aggregationEpochStartTime_ = 0;
  ByteCount aggregationEpochBytes_ = 0;
  PacketNumber lastSentPacketNumberBeforeEpoch_ = -1;
  std::uint64_t numAckAggregationEpochs_ = 0;
  double ackAggregationBandwidthThreshold_ = 1.0;
  bool startNewAggregationEpochAfterFullRound_ = false;
  bool reduceExtraAckedOnBandwidthIncrease_ = false;
};

// The merged result of one congestion event; the defaults remain where no ack gave a usable
// sample.
struct congestionEventSample {
  Bandwidth sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  // Starts at the maximum so that the first measured round trip replaces it.
  Duration sampleRtt = kInfiniteRTT;
  ByteCount sampleMaxInflight = 0;
  sendTimeState lastPacketSendState;
  ByteCount extraAcked = 0;
};

struct bandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = 0;
  // Infinite means the send rate could not be measured; such a value is left out of the event's
  // maximum send rate.
  Bandwidth sendRate = kInfiniteBandwidth;
  sendTimeState stateAtSend;
};

// Report a packet with OnPacketSent before any event that names it, and call RemoveObsoletePackets
// as packets are settled, since acks and losses leave their records in place.
class bandwidthSampler {
 public:
  explicit bandwidthSampler(roundTripCount aggregationWindow);

  // bytesInFlight is the amount before this packet; 0 marks the start of a new flight.
  void OnPacketSent(Instant sentTime, PacketNumber number, ByteCount bytes, ByteCount bytesInFlight,
                    bool ackEliciting);
  congestionEventSample OnCongestionEvent(Instant ackTime, std::span<const AckedPacketInfo> acked,
                                          std::span<const LostPacketInfo> lost, Bandwidth maxBandwidth,
                                          Bandwidth upperBound, roundTripCount round);
  sendTimeState OnPacketLost(PacketNumber number, ByteCount bytes);
  // Drops the record, so a later ack of the number yields no sample.
  void OnPacketNeutered(PacketNumber number);
  // Packets sent while the flag is set carry it in their snapshots. Calling again moves the end of
  // the phase to the newest packet sent.
  void OnAppLimited() {
    isAppLimited_ = true;
    endOfAppLimitedPhase_ = lastSentPacket_;
  }
  void RemoveObsoletePackets(PacketNumber leastUnacked) { connectionStateMap_.RemoveUpTo(leastUnacked); }
  void EnableOverestimateAvoidance();
  bool IsOverestimateAvoidanceEnabled() const { return overestimateAvoidance_; }

  ByteCount TotalBytesSent() const { return totalBytesSent_; }
  ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
  ByteCount TotalBytesLost() const { return totalBytesLost_; }
  ByteCount TotalBytesNeutered() const { return totalBytesNeutered_; }
  bool IsAppLimited() const { return isAppLimited_; }
  PacketNumber EndOfAppLimitedPhase() const { return endOfAppLimitedPhase_; }
  ByteCount MaxAckHeight() const { return maxAckHeightTracker_.Get(); }
  std::uint64_t NumAckAggregationEpochs() const { return maxAckHeightTracker_.NumAckAggregationEpochs(); }
  void SetMaxAckHeightTrackerWindowLength(roundTripCount w) { maxAckHeightTracker_.SetFilterWindowLength(w); }
  void SetStartNewAggregationEpochAfterFullRound(bool v) {
    maxAckHeightTracker_.SetStartNewAggregationEpochAfterFullRound(v);
  }
  // When on, the tracker's bandwidth is raised to at least the event's highest measured send rate,
  // which makes the excess smaller; the upper bound still applies.
  void SetLimitMaxAckHeightTrackerBySendRate(bool v) { limitMaxAckHeightTrackerBySendRate_ = v; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool v) {
    maxAckHeightTracker_.SetReduceExtraAckedOnBandwidthIncrease(v);
  }
  void ResetMaxAckHeightTracker(ByteCount height, roundTripCount round) {
    maxAckHeightTracker_.Reset(height, round);
  }
  maxAckHeightTracker& Tracker() { return maxAckHeightTracker_; }
  std::size_t TrackedPackets() const { return static_cast<std::size_t>(connectionStateMap_.NumberOfPresentEntries()); }
  std::size_t A0CandidateCount() const { return a0Candidates_.Len(); }
  // The A0 point a packet sent with this many bytes acknowledged measures from.
  bool chooseA0Point(ByteCount totalBytesAcked, ackPoint* out);
  void pushA0CandidateForTest(ackPoint p) { a0Candidates_.PushBack(p); }

 private:
  bandwidthSample onPacketAcknowledged(Instant ackTime, PacketNumber number);
  ByteCount onAckEventEnd(Bandwidth bandwidth, bool isNewMax, roundTripCount round);

  ByteCount totalBytesSent_ = 0;
  // Counts only packets that had a record when acknowledged, using the size stored at the send.
  ByteCount totalBytesAcked_ = 0;
  ByteCount totalBytesLost_ = 0;
  ByteCount totalBytesNeutered_ = 0;
  ByteCount totalBytesSentAtLastAckedPacket_ = 0;
  Instant lastAckedPacketSentTime_ = 0;
  Instant lastAckedPacketAckTime_ = 0;
  PacketNumber lastSentPacket_ = -1;
  PacketNumber lastAckedPacket_ = -1;
  bool isAppLimited_ = false;
  PacketNumber endOfAppLimitedPhase_ = -1;
  packetNumberIndexedQueue<connectionStateOnSentPacket> connectionStateMap_{256};
  recentAckPoints recentAckPoints_;
  // Possible starts for ack intervals, oldest first, filled and used only with overestimate
  // avoidance on.
  RingBuffer<ackPoint> a0Candidates_;
  maxAckHeightTracker maxAckHeightTracker_;
  // The acknowledged total at the end of the last ack event; the difference from the current total
  // is what the next event newly acknowledged.
  ByteCount totalBytesAckedAfterLastAckEvent_ = 0;
  bool overestimateAvoidance_ = false;
  bool limitMaxAckHeightTrackerBySendRate_ = false;
};

}  // namespace korrin::transport::internet::hysteria::congestion::bbr
