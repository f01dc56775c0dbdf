#include <gtest/gtest.h>

#include <vector>

#include "transport/internet/hysteria/congestion/bbr/bandwidth_sampler.h"

namespace korrin::transport::internet::hysteria::congestion::bbr {
namespace {

constexpr std::int64_t kMs = 1'000'000;

std::vector<AckedPacketInfo> Acks(std::initializer_list<PacketNumber> pns, ByteCount size = 1000) {
  std::vector<AckedPacketInfo> v;
  for (auto pn : pns) v.push_back({pn, size, 0});
  return v;
}

congestionEventSample Ack(bandwidthSampler& s, Instant at, std::initializer_list<PacketNumber> pns,
                          std::vector<LostPacketInfo> lost = {}) {
  auto acked = Acks(pns);
  return s.OnCongestionEvent(at, acked, lost, 0, kInfiniteBandwidth, 1);
}

TEST(HysteriaBandwidthSampler, FirstFlightGivesNoSampleButCountsBytes) {
  bandwidthSampler s(10);
  s.OnPacketSent(1 * kMs, 1, 1000, 1000, true);
  s.OnPacketSent(2 * kMs, 2, 1000, 2000, true);
  auto e = Ack(s, 50 * kMs, {1, 2});
  // Nothing had been acknowledged when they left: no rate, no RTT.
  EXPECT_EQ(e.sampleMaxBandwidth, 0u);
  EXPECT_EQ(e.sampleRtt, kInfiniteRTT);
  EXPECT_FALSE(e.lastPacketSendState.isValid);
  EXPECT_EQ(s.TotalBytesAcked(), 2000);
  EXPECT_EQ(s.TotalBytesSent(), 2000);
}

TEST(HysteriaBandwidthSampler, SteadyDeliveryRate) {
  // 1000 bytes every ms for 100 ms, each acknowledged 20 ms later: the
  // sampler must see 8 Mbit/s.
  bandwidthSampler s(10);
  ByteCount inflight = 0;
  Bandwidth best = 0;
  Duration rtt = kInfiniteRTT;
  PacketNumber pn = 0;
  for (int t = 1; t <= 120; t++) {
    if (t <= 100) {
      inflight += 1000;
      s.OnPacketSent(t * kMs, pn++, 1000, inflight, true);
    }
    if (t > 20 && t - 20 <= 100) {
      auto e = Ack(s, t * kMs, {t - 21});
      inflight -= 1000;
      best = std::max(best, e.sampleMaxBandwidth);
      rtt = std::min(rtt, e.sampleRtt);
    }
  }
  EXPECT_EQ(best, 8'000'000u);
  EXPECT_EQ(rtt, 20 * kMs);
}

TEST(HysteriaBandwidthSampler, UnknownPacketAndLossOnlyEvents) {
  bandwidthSampler s(10);
  s.OnPacketSent(1 * kMs, 1, 1000, 1000, true);
  s.OnPacketSent(2 * kMs, 2, 1200, 2200, true);
  s.OnPacketSent(3 * kMs, 3, 1000, 3200, false);  // not ack-eliciting: no record
  s.RemoveObsoletePackets(2);

  auto e = Ack(s, 30 * kMs, {1});
  EXPECT_EQ(e.sampleMaxBandwidth, 0u);
  EXPECT_EQ(e.sampleRtt, kInfiniteRTT);
  EXPECT_EQ(s.TotalBytesAcked(), 0);

  std::vector<LostPacketInfo> lost{{2, 1200}, {3, 1000}};
  auto l = s.OnCongestionEvent(40 * kMs, {}, lost, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(l.sampleMaxBandwidth, 0u);
  EXPECT_EQ(l.sampleRtt, kInfiniteRTT);
  EXPECT_EQ(s.TotalBytesLost(), 2200);
  // The last lost packet with a record was 2.
  ASSERT_TRUE(l.lastPacketSendState.isValid);
  EXPECT_EQ(l.lastPacketSendState.bytesInFlight, 2200 + 1200);
  EXPECT_EQ(l.lastPacketSendState.totalBytesSent, 2200);

  s.OnPacketNeutered(2);
  EXPECT_EQ(s.TotalBytesNeutered(), 1200);
  s.OnPacketNeutered(2);
  EXPECT_EQ(s.TotalBytesNeutered(), 1200);
}

TEST(HysteriaBandwidthSampler, SameInstantAckGivesNoSecondSample) {
  bandwidthSampler s(10);
  s.OnPacketSent(1 * kMs, 1, 1000, 1000, true);
  Ack(s, 21 * kMs, {1});
  s.OnPacketSent(22 * kMs, 2, 1000, 1000, true);  // sent after the ack at 21
  s.OnPacketSent(22 * kMs, 3, 1000, 2000, true);
  EXPECT_GT(Ack(s, 42 * kMs, {2}).sampleMaxBandwidth, 0u);
  // Packet 4 was sent after packet 2's acknowledgement at 42; acknowledged at
  // that same instant there is no time to measure over.
  s.OnPacketSent(42 * kMs, 4, 1000, 2000, true);
  auto acked = Acks({4});
  auto e = s.OnCongestionEvent(42 * kMs, acked, {}, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(e.sampleMaxBandwidth, 0u);
}

TEST(HysteriaBandwidthSampler, AppLimitedPhaseEndsAfterItsLastPacket) {
  bandwidthSampler s(10);
  s.OnPacketSent(1 * kMs, 1, 1000, 1000, true);
  Ack(s, 21 * kMs, {1});
  s.OnPacketSent(22 * kMs, 2, 1000, 1000, true);
  s.OnAppLimited();
  EXPECT_EQ(s.EndOfAppLimitedPhase(), 2);
  s.OnPacketSent(23 * kMs, 3, 1000, 2000, true);
  auto e = Ack(s, 42 * kMs, {2});
  EXPECT_TRUE(s.IsAppLimited());  // packet 2 is the phase's own last packet
  ASSERT_TRUE(e.lastPacketSendState.isValid);
  EXPECT_FALSE(e.lastPacketSendState.isAppLimited);
  e = Ack(s, 43 * kMs, {3});
  EXPECT_FALSE(s.IsAppLimited());
  ASSERT_TRUE(e.lastPacketSendState.isValid);
  EXPECT_TRUE(e.lastPacketSendState.isAppLimited);
  EXPECT_TRUE(e.sampleIsAppLimited);
}

TEST(HysteriaBandwidthSampler, ChooseA0Point) {
  bandwidthSampler s(10);
  for (ByteCount b : {100, 200, 300}) s.pushA0CandidateForTest({b * kMs, b});
  ackPoint p;
  ASSERT_TRUE(s.chooseA0Point(250, &p));
  EXPECT_EQ(p.totalBytesAcked, 200);
  EXPECT_EQ(s.A0CandidateCount(), 2u);  // 200 and 300 are left
  ASSERT_TRUE(s.chooseA0Point(1000, &p));
  EXPECT_EQ(p.totalBytesAcked, 300);
  EXPECT_EQ(s.A0CandidateCount(), 1u);
  ASSERT_TRUE(s.chooseA0Point(0, &p));  // one candidate is kept and answered
  EXPECT_EQ(p.totalBytesAcked, 300);
  bandwidthSampler none(10);
  EXPECT_FALSE(none.chooseA0Point(0, &p));
}

TEST(HysteriaAckHeightTracker, SteadyFlowHasNoExtraAndBurstsHave) {
  maxAckHeightTracker t(10);
  const Bandwidth bw = 8'000'000;  // 1000 bytes per ms
  // Exactly the bandwidth: every event closes its epoch and starts another.
  for (int i = 1; i < 10; i++) EXPECT_EQ(t.Update(bw, false, 1, 10, i, i * kMs, 1000), 0);
  EXPECT_EQ(t.Get(), 0);
  EXPECT_EQ(t.NumAckAggregationEpochs(), 9u);
  // A burst at the epoch's start, then more than the rate explains.
  EXPECT_EQ(t.Update(bw, false, 2, 20, 11, 9 * kMs, 5000), 6000);
  EXPECT_EQ(t.Update(bw, false, 2, 20, 12, 9 * kMs + kMs / 2, 1000), 6500);
  // Once the rate catches up the epoch ends; the filter keeps the height.
  EXPECT_EQ(t.Update(bw, false, 2, 20, 13, 20 * kMs, 1000), 0);
  EXPECT_EQ(t.Get(), 6500);
  t.Reset(0, 3);
  EXPECT_EQ(t.Get(), 0);
}

TEST(HysteriaAckHeightTracker, ReduceExtraOnBandwidthIncrease) {
  maxAckHeightTracker t(10);
  t.SetReduceExtraAckedOnBandwidthIncrease(true);
  const Bandwidth bw = 8'000'000;
  t.Update(bw, false, 1, 10, 1, 1 * kMs, 1000);
  EXPECT_EQ(t.Update(bw, false, 1, 10, 2, 1 * kMs + kMs / 2, 4000), 4500);
  // A new maximum of 24 Mbit/s explains 1500 of the epoch's 5000 bytes.
  EXPECT_EQ(t.Update(3 * bw, true, 2, 10, 3, 1 * kMs + kMs / 2, 0), 3500);
  EXPECT_EQ(t.Get(), 3500);
}

}  // namespace
}  // namespace korrin::transport::internet::hysteria::congestion::bbr
