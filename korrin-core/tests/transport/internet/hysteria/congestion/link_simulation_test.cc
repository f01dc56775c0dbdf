#include <gtest/gtest.h>

#include "testutil/link_sim.h"
#include "transport/internet/hysteria/congestion/bbr/bbr_sender.h"
#include "transport/internet/hysteria/congestion/brutal/brutal.h"

namespace korrin::transport::internet::hysteria::congestion {
namespace {

using namespace tivane::platform::quic;  // NOLINT: the hook's vocabulary

class FixedClock final : public bbr::Clock {
 public:
  Instant Now() const override { return 1; }
};
const FixedClock kClock;

// The model itself: a controller that never holds back fills the link and
// its queue, and random loss takes its share.
class Greedy final : public CongestionControl {
 public:
  bool CanSend(ByteCount inflight) override { return inflight < window; }
  ByteCount GetCongestionWindow() const override { return window; }
  bool HasPacingBudget(Instant) override { return true; }
  bool InRecovery() const override { return false; }
  bool InSlowStart() const override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount, Instant, std::span<const AckedPacketInfo> a,
                           std::span<const LostPacketInfo> l) override {
    acked += a.size();
    lost += l.size();
  }
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Instant) override {}
  void OnPacketSent(Instant, ByteCount, PacketNumber, ByteCount, bool) override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount) override {}
  void SetRTTStatsProvider(const RTTStatsProvider*) override {}
  Instant TimeUntilSend(ByteCount) override { return 0; }
  ByteCount window = 0;
  std::size_t acked = 0, lost = 0;
};

TEST(HysteriaLinkSimulator, FixedWindowMeetsTheModel) {
  testutil::LinkProfile link;
  link.mbit = 10;
  link.rtt_ms = 50;
  link.loss = 0.02;
  link.seconds = 4;
  link.min_queue = 0;
  // Half a BDP in flight: half the rate, no queue. Three BDPs: the full rate
  // and a queue of about one BDP beyond the pipe, dropping past it.
  Greedy half;
  half.window = 31'250;
  auto r = testutil::RunLink(link, half);
  EXPECT_NEAR(r.goodput_mbit, 5 * 0.98, 0.3);
  EXPECT_LT(r.max_queue_ms, 5);  // pairs of acknowledgements release pairs of packets
  EXPECT_EQ(r.queue_drops, 0);
  EXPECT_NEAR(static_cast<double>(half.lost) / static_cast<double>(half.acked + half.lost), 0.02, 0.01);

  Greedy full;
  full.window = 3 * 62'500;
  r = testutil::RunLink(link, full);
  EXPECT_NEAR(r.goodput_mbit, r.ideal_mbit, 0.3);
  EXPECT_NEAR(r.max_queue_ms, 50, 3);  // the queue holds one BDP
  EXPECT_GT(r.queue_drops, 0);
}

struct Link {
  double mbit, rtt_ms, loss;
};

// BBR settles near the bottleneck without a standing queue, for every profile
// over clean and lossy links.
TEST(HysteriaLinkSimulator, BbrSettlesNearTheBottleneck) {
  const Link links[] = {{10, 20, 0}, {50, 40, 0}, {20, 100, 0}, {20, 40, 0.01}, {30, 60, 0.02}};
  struct Profile {
    const char* name;
    double mean_queue_rtts, max_queue_rtts;  // aggressive keeps a 2.5 window gain
  };
  for (const auto& [profile, meanBound, maxBound] :
       {Profile{"standard", 0.8, 1.5}, Profile{"conservative", 0.8, 1.5}, Profile{"aggressive", 1.2, 2.0}}) {
    for (const auto& l : links) {
      testutil::LinkProfile link;
      link.mbit = l.mbit;
      link.rtt_ms = l.rtt_ms;
      link.loss = l.loss;
      link.seconds = 8;
      auto s = bbr::NewBbrSender(kClock, 1280, profile);
      auto r = testutil::RunLink(link, *s);
      SCOPED_TRACE(testing::Message() << profile << " " << l.mbit << " Mbit/s " << l.rtt_ms << " ms " << l.loss);
      EXPECT_GT(r.goodput_mbit, 0.85 * r.ideal_mbit);
      EXPECT_LT(r.goodput_mbit, 1.01 * r.ideal_mbit);
      // The window gain bounds what is in flight to gain x BDP (and the
      // aggregation allowance), so the queue stays within (gain - 1) RTTs.
      EXPECT_LT(r.mean_queue_ms, meanBound * l.rtt_ms);
      EXPECT_LT(r.max_queue_ms, maxBound * l.rtt_ms);
      EXPECT_NE(s->Mode(), bbr::bbrMode::STARTUP);
      EXPECT_NEAR(static_cast<double>(s->bandwidthEstimate()) / 1e6, l.mbit, 0.15 * l.mbit);
    }
  }
}

// Brutal keeps its goodput at the target by sending more as loss grows, up
// to its 1.25 cap.
TEST(HysteriaLinkSimulator, BrutalHoldsItsTarget) {
  struct Case {
    double loss;
    bool compensationOff;
    double goodput_of_target;
  };
  const Case cases[] = {
      {0, false, 1.0},
      {0.05, false, 1.0},   // sends 1/0.95 of the target
      {0.05, true, 0.95},   // without compensation loss comes off the top
      {0.30, false, 0.875}, // the share is floored at 0.8: 1.25 x 0.7
  };
  for (const auto& c : cases) {
    testutil::LinkProfile link;
    link.mbit = 50;
    link.rtt_ms = 40;
    link.loss = c.loss;
    link.seconds = 10;
    const double target_mbit = 10;
    brutal::BrutalSender s(static_cast<std::int64_t>(target_mbit * 1e6 / 8), c.compensationOff);
    auto r = testutil::RunLink(link, s);
    SCOPED_TRACE(testing::Message() << c.loss << " " << c.compensationOff);
    EXPECT_NEAR(r.goodput_mbit / target_mbit, c.goodput_of_target, 0.03);
    EXPECT_NEAR(r.sent_mbit / target_mbit, c.goodput_of_target / (1 - c.loss), 0.04);
    EXPECT_LT(r.max_queue_ms, 5);  // well under the bottleneck
  }
}

// Above the bottleneck Brutal does not back off: the queue fills and the
// link runs at its rate less the queue's drops.
TEST(HysteriaLinkSimulator, BrutalAboveTheBottleneckFillsTheQueue) {
  testutil::LinkProfile link;
  link.mbit = 10;
  link.rtt_ms = 40;
  link.seconds = 6;
  brutal::BrutalSender s(20'000'000 / 8, false);
  auto r = testutil::RunLink(link, s);
  EXPECT_NEAR(r.goodput_mbit, 10, 0.5);
  EXPECT_GT(r.queue_drops, 0);
  EXPECT_GT(r.mean_queue_ms, 0.8 * link.rtt_ms);
}

}  // namespace
}  // namespace korrin::transport::internet::hysteria::congestion
