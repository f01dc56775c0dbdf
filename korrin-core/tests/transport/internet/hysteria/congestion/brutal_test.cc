#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "stdout_capture.h"
#include "transport/internet/hysteria/congestion/brutal/brutal.h"

namespace korrin::transport::internet::hysteria::congestion::brutal {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSec = 1'000'000'000;

class Stats final : public RTTStatsProvider {
 public:
  Duration MinRTT() const override { return smoothed; }
  Duration SmoothedRTT() const override { return smoothed; }
  Duration smoothed = 0;
};

// One acknowledgement event at `at` with the given numbers of packets.
void Event(BrutalSender& s, Instant at, int acked, int lost) {
  std::vector<AckedPacketInfo> a(static_cast<std::size_t>(acked), AckedPacketInfo{1, 1280, 0});
  std::vector<LostPacketInfo> l(static_cast<std::size_t>(lost), LostPacketInfo{1, 1280});
  s.OnCongestionEventEx(0, at, a, l);
}

TEST(HysteriaBrutal, CongestionWindow) {
  struct Case {
    std::int64_t bps;
    Duration rtt;
    ByteCount want;
  };
  const Case cases[] = {
      {12'500'000, 0, 10240},               // no smoothed RTT yet
      {1, 0, 10240},
      {12'500'000, 50 * kMs, 1'250'000},    // 2 x rate x RTT
      {12'500'000, 1500 * kMs, 37'500'000}, // whole seconds and the rest
      {100, 50 * kMs, 1280},                // never below one datagram
  };
  for (const auto& c : cases) {
    BrutalSender s(c.bps, false);
    Stats stats;
    stats.smoothed = c.rtt;
    s.SetRTTStatsProvider(&stats);
    EXPECT_EQ(s.GetCongestionWindow(), c.want) << c.bps << " " << c.rtt;
    EXPECT_TRUE(s.CanSend(c.want));  // a window exactly full still allows one
    EXPECT_FALSE(s.CanSend(c.want + 1));
    EXPECT_FALSE(s.InSlowStart());
    EXPECT_FALSE(s.InRecovery());
  }
}

TEST(HysteriaBrutal, AckShareSetsPacerRateAndWindow) {
  struct Case {
    int acked, lost;
    bool compensationOff;
    double share;
    std::uint64_t pacer;
    ByteCount window;  // at a 50 ms smoothed RTT
  };
  const Case cases[] = {
      {40, 9, false, 1.0, 12'500'000, 1'250'000},   // 49 packets: too few to measure
      {45, 15, false, 0.8, 15'625'000, 1'562'500},  // 0.75 raised to the floor
      {90, 10, false, 0.9, 13'888'888, 1'388'888},
      {50, 0, false, 1.0, 12'500'000, 1'250'000},
      {10, 90, true, 1.0, 12'500'000, 1'250'000},   // compensation off
  };
  for (const auto& c : cases) {
    BrutalSender s(12'500'000, c.compensationOff);
    Stats stats;
    stats.smoothed = 50 * kMs;
    s.SetRTTStatsProvider(&stats);
    Event(s, 7 * kSec + 10 * kMs, c.acked, c.lost);
    SCOPED_TRACE(::testing::Message() << c.acked << "/" << c.lost);
    EXPECT_DOUBLE_EQ(s.AckRate(), c.share);
    EXPECT_EQ(s.PacerRate(), c.pacer);
    EXPECT_EQ(s.GetCongestionWindow(), c.window);
  }
}

TEST(HysteriaBrutal, SlotsAgeOutAfterFiveSeconds) {
  BrutalSender s(10'000'000, false);
  Stats stats;
  s.SetRTTStatsProvider(&stats);
  Event(s, 10 * kSec, 40, 60);  // second 10
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  Event(s, 14 * kSec + 900 * kMs, 30, 0);  // second 14 still sees second 10
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  // Second 15 reuses second 10's slot: its losses stop counting at once.
  Event(s, 15 * kSec, 60, 0);
  EXPECT_DOUBLE_EQ(s.AckRate(), 1.0);
  // Within one second the counts add up.
  Event(s, 15 * kSec + 500 * kMs, 0, 30);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);  // 90 of 120
  // A slot five seconds stale is overwritten, not added to.
  Event(s, 20 * kSec, 0, 1);
  EXPECT_DOUBLE_EQ(s.AckRate(), 1.0);  // second 14 is too old now: one packet, too few
}

TEST(HysteriaBrutal, PacingAtTheTargetRate) {
  BrutalSender s(1'000'000, false);
  EXPECT_TRUE(s.HasPacingBudget(kSec));
  s.OnPacketSent(kSec, 0, 0, 12'800, true);  // spends the initial burst
  EXPECT_FALSE(s.HasPacingBudget(kSec));
  EXPECT_EQ(s.TimeUntilSend(0), kSec + 1'280'000);
  EXPECT_TRUE(s.HasPacingBudget(kSec + 1'280'000));
  s.SetMaxDatagramSize(1400);
  EXPECT_FALSE(s.HasPacingBudget(kSec + 1'280'000));
  EXPECT_EQ(s.TimeUntilSend(0), kSec + 1'400'000);
}

TEST(HysteriaBrutal, DebugLines) {
  testutil::ScopedEnv env("HYSTERIA_BRUTAL_DEBUG", "true");
  testutil::StdoutCapture out;
  BrutalSender s(12'500'000, false);
  Stats stats;
  stats.smoothed = 42 * kMs;
  s.SetRTTStatsProvider(&stats);
  s.SetMaxDatagramSize(1350);
  Event(s, 10 * kSec, 10, 0);   // reported
  Event(s, 11 * kSec, 10, 0);   // within 2 s of the last report: quiet
  Event(s, 12 * kSec, 35, 25);  // reported
  Event(s, 14 * kSec, 300, 10);
  std::regex lines(
      "\\[BrutalSender\\] \\[\\d\\d:\\d\\d:\\d\\d\\] SetMaxDatagramSize: 1350\n"
      "\\[BrutalSender\\] \\[\\d\\d:\\d\\d:\\d\\d\\] Not enough samples \\(total=10, ack=10, loss=0, rtt=42\\)\n"
      "\\[BrutalSender\\] \\[\\d\\d:\\d\\d:\\d\\d\\] ACK rate too low: 0.69, clamped to 0.80 \\(total=80, ack=55, loss=25, rtt=42\\)\n"
      "\\[BrutalSender\\] \\[\\d\\d:\\d\\d:\\d\\d\\] ACK rate: 0.91 \\(total=390, ack=355, loss=35, rtt=42\\)\n");
  auto text = out.Text();
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

}  // namespace
}  // namespace korrin::transport::internet::hysteria::congestion::brutal
