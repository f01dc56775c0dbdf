/*
 * Checks the BBR sender in three ways: by reading its windows, gains and rates after construction
 * or a datagram size change, by feeding it one hand-made event, and by running it over a simulated
 * link. In the link runs Watch gives the sender to RunLink and looks at its mode, round and gain
 * phase in a callback, folding what it sees into an Observed for the test to judge afterwards. The
 * sender's own clock stands still throughout, so the tests that need time to pass hand it over
 * with the events.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "stdout_capture.h"
#include "testutil/link_sim.h"
#include "testutil/log_capture.h"
#include "transport/internet/hysteria/congestion/bbr/bbr_sender.h"
#include "transport/internet/hysteria/congestion/utils/utils.h"

namespace korrin::transport::internet::hysteria::congestion::bbr {
namespace {

// One millisecond in nanoseconds, the unit of the event times and round trips here.
constexpr std::int64_t kMs = 1'000'000;

class FixedClock final : public Clock {
 public:
  Instant Now() const override { return 1; }
};

// Both values stay 0 unless a test sets them, which stands for a connection that has no RTT
// measurement yet.
class Stats final : public RTTStatsProvider {
 public:
  Duration MinRTT() const override { return min; }
  Duration SmoothedRTT() const override { return smoothed; }
  Duration min = 0, smoothed = 0;
};

// Static storage lets one clock outlive the senders built on it.
const FixedClock kClock;

TEST(HysteriaBbrSender, InitialPacingRateAndFloor) {
  auto s = NewBbrSender(kClock, 1280, "");
  Stats stats;
  s->SetRTTStatsProvider(&stats);
  EXPECT_EQ(s->InitialCongestionWindow(), 40960);
  // With no RTT measured, 100 ms takes its place: 40960 x 8 / 0.1 s is 3,276,800 bit/s, and the
  // startup gain of 2.885 makes it 9,453,568. The pacer wants bytes, so it gets an eighth of that.
  EXPECT_EQ(s->PacingRate(), 9'453'568u);  // 2.885 x 40960 bytes per 100 ms
  EXPECT_EQ(s->bandwidthForPacer(), 1'181'696u);
  EXPECT_TRUE(s->InSlowStart());
  EXPECT_FALSE(s->InRecovery());
  EXPECT_EQ(s->GetCongestionWindow(), 40960);

  // A pacing rate below 524,288 bit/s still lets the pacer run at 64 KiB/s.
  bbrSender small(kClock, 1280, 2000, 100000, "standard");
  // A 2000-byte window by the same sum gives 160,000 x 2.885 = 461,600 bit/s, or 57,700 bytes/s,
  // which is under the floor of 65,536.
  EXPECT_LT(small.PacingRate(), 524'288u);
  EXPECT_EQ(small.bandwidthForPacer(), 65536u);
}

// An empty name turns into "standard", while an unknown one such as "Fancy" keeps its own name but
// runs on the standard numbers.
TEST(HysteriaBbrSender, Profiles) {
  struct Case {
    const char* text;
    const char* name;
    double high, cwnd, constant;
    std::int64_t rounds;
    bool drainToTarget, overshoot, aggStartup, expireAgg, avoidance;
    int lostMultiplier;
  };
  const Case cases[] = {
      {"", "standard", 2.885, 2.0, 2.0, 3, false, false, false, false, false, 2},
      {"standard", "standard", 2.885, 2.0, 2.0, 3, false, false, false, false, false, 2},
      {"conservative", "conservative", 2.25, 1.75, 1.75, 2, true, true, false, false, true, 1},
      {"aggressive", "aggressive", 3.0, 2.25, 2.5, 4, false, false, true, true, false, 2},
      {"Fancy", "Fancy", 2.885, 2.0, 2.0, 3, false, false, false, false, false, 2},
  };
  for (const auto& c : cases) {
    auto s = NewBbrSender(kClock, 1280, c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(s->ProfileName(), c.name);
    EXPECT_DOUBLE_EQ(s->HighGain(), c.high);
    // A new sender is in STARTUP, so its current pacing gain is still the high gain.
    EXPECT_DOUBLE_EQ(s->PacingGain(), c.high);
    EXPECT_DOUBLE_EQ(s->HighCwndGain(), c.cwnd);
    EXPECT_DOUBLE_EQ(s->CongestionWindowGainConstant(), c.constant);
    EXPECT_EQ(s->NumStartupRtts(), c.rounds);
    EXPECT_EQ(s->DrainToTarget(), c.drainToTarget);
    EXPECT_EQ(s->DetectOvershooting(), c.overshoot);
    EXPECT_EQ(s->EnableAckAggregationDuringStartup(), c.aggStartup);
    EXPECT_EQ(s->ExpireAckAggregationInStartup(), c.expireAgg);
    EXPECT_EQ(s->Sampler().IsOverestimateAvoidanceEnabled(), c.avoidance);
    EXPECT_EQ(s->BytesLostMultiplier(), c.lostMultiplier);
  }
}

TEST(HysteriaBbrSender, UseBbrInstallsTheUsualWindows) {
  struct Conn final : utils::Connection {
    bool RemoteIsUDP() const override { return true; }
    // A size of 0 means none was configured. The windows expected below are 32, 20000 and 4
    // packets of 1280 bytes, so 1280 must be filled in for it.
    ByteCount ConfiguredInitialPacketSize() const override { return 0; }
    // The connection owns the controller, and installing another destroys the one before; the
    // pointer s must not be used once UseBrutal has run.
    void SetCongestionControl(std::unique_ptr<CongestionControl> c) override { installed = std::move(c); }
    std::unique_ptr<CongestionControl> installed;
  } conn;
  utils::UseBBR(conn, "");
  auto* s = dynamic_cast<bbrSender*>(conn.installed.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->InitialCongestionWindow(), 40960);
  EXPECT_EQ(s->MaxCongestionWindow(), 25'600'000);
  EXPECT_EQ(s->MinCongestionWindow(), 5120);
  EXPECT_EQ(s->ProfileName(), "standard");
  // A Brutal rate of zero would leave its pacer without a rate.
  testutil::LogCapture logs;
  utils::UseBrutal(conn, 0, false);
  EXPECT_NE(dynamic_cast<bbrSender*>(conn.installed.get()), nullptr);
}

// Growing the datagram size keeps the windows the same in packets: 32 x 1400 = 44800 for the
// initial one, 4 x 1400 = 5600 for the minimum and 20000 x 1400 = 28,000,000 for the maximum.
TEST(HysteriaBbrSender, SetMaxDatagramSizeRescalesWindows) {
  auto same = NewBbrSender(kClock, 1280, "");
  same->SetMaxDatagramSize(1280);
  EXPECT_EQ(same->InitialCongestionWindow(), 40960);
  EXPECT_EQ(same->GetCongestionWindow(), 40960);
  EXPECT_EQ(same->MinCongestionWindow(), 5120);

  auto grown = NewBbrSender(kClock, 1280, "");
  grown->SetMaxDatagramSize(1400);
  EXPECT_EQ(grown->InitialCongestionWindow(), 44800);
  EXPECT_EQ(grown->GetCongestionWindow(), 44800);  // it sat at the initial window
  EXPECT_EQ(grown->MinCongestionWindow(), 5600);
  EXPECT_EQ(grown->MaxCongestionWindow(), 28'000'000);
  EXPECT_EQ(grown->MaxDatagramSize(), 1400);

  bbrSender atMin(kClock, 1280, 5120, 25'600'000, "");  // window at the minimum
  atMin.SetMaxDatagramSize(1400);
  EXPECT_EQ(atMin.GetCongestionWindow(), 5600);

  // Windows that are no whole number of packets scale by 2000 / 1280: 6400 becomes 10000 and 6000
  // becomes 9375. The minimum is 4 x 2000 = 8000, so the result lies within the new bounds.
  bbrSender other(kClock, 1280, 6000, 6400, "");
  other.SetMaxDatagramSize(2000);
  EXPECT_EQ(other.MinCongestionWindow(), 8000);
  EXPECT_EQ(other.MaxCongestionWindow(), 10000);
  EXPECT_EQ(other.GetCongestionWindow(), 9375);  // the old initial, rescaled
}

// The transport promised sizes only grow; a shrinking size is logged and
// ignored instead of ending the process.
TEST(HysteriaBbrSender, ShrinkingDatagramSizeIsRefusedAndLogged) {
  testutil::LogCapture logs;
  auto s = NewBbrSender(kClock, 1400, "");
  s->SetMaxDatagramSize(1280);
  EXPECT_EQ(s->MaxDatagramSize(), 1400);
  EXPECT_EQ(s->MinCongestionWindow(), 5600);
  EXPECT_EQ(s->GetCongestionWindow(), 44800);
  bool found = false;
  for (const auto& l : logs.Lines()) {
    found |= l.find("congestion BUG: decreased max datagram size from 1400 to 1280") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

// With no acknowledgement in the event, neither the round counter nor recovery moves, yet the lost
// bytes are counted.
TEST(HysteriaBbrSender, LossOnlyEventCountsNoRound) {
  auto s = NewBbrSender(kClock, 1000, "");
  Stats stats;
  s->SetRTTStatsProvider(&stats);
  ByteCount inflight = 0;
  for (PacketNumber pn = 0; pn < 10; pn++) {
    inflight += 1000;
    s->OnPacketSent(kMs * (pn + 1), inflight, pn, 1000, true);
  }
  std::vector<LostPacketInfo> lost{{3, 1000}, {4, 1000}};
  s->OnCongestionEventEx(inflight, 50 * kMs, {}, lost);
  EXPECT_EQ(s->RoundTripCount(), 0u);
  EXPECT_FALSE(s->InRecovery());
  EXPECT_EQ(s->Sampler().TotalBytesLost(), 2000);
  // Packets 0 to 2 are forgotten as well, though they were neither acknowledged nor lost: records
  // below the last lost packet are dropped.
  EXPECT_EQ(s->Sampler().TrackedPackets(), 5u);  // 5 to 9 are left
}

// probeRttWindowOk starts true and can only turn false, so it proves something only together with
// sawProbeRtt. An exitRound of 0 means STARTUP was never left.
struct Observed {
  roundTripCount exitRound = 0;   // round of the first event out of STARTUP
  roundTripCount lastGrowth = 0;  // last round start whose estimate grew 25 %
  std::int64_t firstPhase = -1;
  std::vector<std::pair<std::int64_t, Instant>> phases;  // offset and its start
  bool sawProbeRtt = false, probeRttWindowOk = true, probeRttInRecovery = false;
  Instant probeRttStart = 0, probeRttLongest = 0;
};

Observed Watch(bbrSender& s, const testutil::LinkProfile& link) {
  Observed o;
  roundTripCount lastRound = 0;
  Bandwidth atLastRound = 0;
  bbrMode prev = s.Mode();
  std::int64_t prevOffset = -1;
  testutil::RunLink(link, s, [&](Instant now) {
    if (s.RoundTripCount() != lastRound && s.Mode() == bbrMode::STARTUP) {
      lastRound = s.RoundTripCount();
      // The level to beat moves only when it is beaten, so small steps add up: after 10 Mbit/s, 12
      // is no growth, but 13 is, being over 12.5. The first round counts as growth because the
      // level starts at 0.
      if (s.bandwidthEstimate() >= static_cast<Bandwidth>(1.25 * static_cast<double>(atLastRound))) {
        atLastRound = s.bandwidthEstimate();
        o.lastGrowth = lastRound;
      }
    }
    if (prev == bbrMode::STARTUP && s.Mode() != bbrMode::STARTUP && o.exitRound == 0) o.exitRound = s.RoundTripCount();
    if (s.Mode() == bbrMode::PROBE_BW) {
      if (o.firstPhase < 0) o.firstPhase = s.CycleOffset();
      if (s.CycleOffset() != prevOffset) o.phases.emplace_back(s.CycleOffset(), now);
      prevOffset = s.CycleOffset();
    } else {
      // Forgetting the offset makes a later return to PROBE_BW record a new phase, even if it
      // resumes at the same offset.
      prevOffset = -1;
    }
    if (s.Mode() == bbrMode::PROBE_RTT) {
      o.sawProbeRtt = true;
      if (prev != bbrMode::PROBE_RTT) o.probeRttStart = now;
      o.probeRttLongest = std::max(o.probeRttLongest, now - o.probeRttStart);
      o.probeRttWindowOk &= s.GetCongestionWindow() == s.MinCongestionWindow();
      o.probeRttInRecovery |= s.InRecovery();
    }
    // Must come last, since the checks above compare the mode with that of the previous callback.
    prev = s.Mode();
  });
  return o;
}

TEST(HysteriaBbrSender, StartupEndsAfterTheProfilesRoundsWithoutGrowth) {
  testutil::LinkProfile link;
  link.mbit = 20;
  link.rtt_ms = 30;
  link.seconds = 3;
  link.queue_bdp = 4;
  struct Case {
    const char* profile;
    roundTripCount rounds;
  };
  for (const auto& c : {Case{"standard", 3}, Case{"conservative", 2}, Case{"aggressive", 4}}) {
    bbrSender s(kClock, 1280, 32 * 1280, 20000 * 1280, c.profile);
    auto o = Watch(s, link);
    SCOPED_TRACE(c.profile);
    ASSERT_GT(o.exitRound, 0u);
    // The difference is the number of rounds in a row without 25 % growth that the profile puts up
    // with before it leaves STARTUP.
    EXPECT_EQ(o.exitRound - o.lastGrowth, c.rounds);
  }
}

TEST(HysteriaBbrSender, GainCycleStartsAnywhereButPhaseOne) {
  testutil::LinkProfile link;
  link.mbit = 20;
  link.rtt_ms = 20;
  // Three seconds end well before the minimum RTT can expire after 10 s, so no PROBE_RTT
  // interrupts the order of phases checked below.
  link.seconds = 3;
  struct Case {
    int random;
    std::int64_t phase;
  };
  // The random number is taken modulo 7, and a result of 1 or more moves up by one to skip phase
  // 1: 6 gives 7, 7 wraps to 0, and 9999 leaves 3, which gives 4.
  for (const auto& c : {Case{0, 0}, Case{1, 2}, Case{6, 7}, Case{7, 0}, Case{9999, 4}}) {
    bbrSender s(kClock, 1280, 32 * 1280, 20000 * 1280, "", [&] { return c.random; });
    auto o = Watch(s, link);
    EXPECT_EQ(o.firstPhase, c.phase) << c.random;
    // Phases advance one per minimum RTT, in order; only the draining
    // phase 1 may end early, once the queue it drains is gone.
    for (std::size_t i = 1; i < o.phases.size(); i++) {
      EXPECT_EQ(o.phases[i].first, (o.phases[i - 1].first + 1) % 8) << i;
      if (o.phases[i - 1].first != 1) {
        EXPECT_GE(o.phases[i].second - o.phases[i - 1].second, 20 * kMs) << i;
      }
    }
    // Without enough recorded phases the loop above would pass having checked little or nothing.
    EXPECT_GT(o.phases.size(), 20u);
  }
}

TEST(HysteriaBbrSender, ProbeRttHoldsTheMinimumWindow) {
  testutil::LinkProfile link;
  link.mbit = 10;
  link.rtt_ms = 40;
  link.loss = 0.01;
  link.seconds = 16;  // the minimum RTT expires 10 s after it was last lowered
  auto s = NewBbrSender(kClock, 1280, "");
  auto o = Watch(*s, link);
  EXPECT_TRUE(o.sawProbeRtt);
  EXPECT_TRUE(o.probeRttWindowOk);
  EXPECT_GE(o.probeRttLongest, 200 * kMs);
  // The run ends before a second expiry could come, so the sender must have left PROBE_RTT by
  // itself.
  EXPECT_NE(s->Mode(), bbrMode::PROBE_RTT);
}

TEST(HysteriaBbrSender, DebugLines) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const auto& c : {Case{"1", true}, Case{"True", true}, Case{"t", true}, Case{"yes", false}, Case{"0", false}}) {
    // The variable has to be set and the capture running before the sender is built, because the
    // profile and phase lines are printed during construction.
    testutil::ScopedEnv env("HYSTERIA_BBR_DEBUG", c.value);
    testutil::StdoutCapture out;
    auto s = NewBbrSender(kClock, 1280, "Fancy");
    s->SetMaxDatagramSize(1300);
    auto text = out.Text();
    if (!c.on) {
      EXPECT_EQ(text, "") << c.value;
      continue;
    }
    std::regex lines(
        "\\[BBRSender\\] \\[\\d\\d:\\d\\d:\\d\\d\\] Profile: Fancy\n"
        "\\[BBRSender\\] \\[\\d\\d:\\d\\d:\\d\\d\\] Phase: STARTUP\n"
        "\\[BBRSender\\] \\[\\d\\d:\\d\\d:\\d\\d\\] Max Datagram Size: 1300\n");
    // regex_match needs the whole text to fit, so an extra or missing line fails too.
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
  }
}

TEST(HysteriaBbrSender, FormatSpeed) {
  struct Case {
    Bandwidth bps;
    const char* text;
  };
  // A unit is left only above 1000, not at it, so 1000 stays in bps and 1001 becomes Kbps. Gbps is
  // the largest unit, and 7000 of them stay as they are.
  const Case cases[] = {{0, "0.00 bps"}, {1000, "1000.00 bps"}, {1001, "1.00 Kbps"},
                        {9'453'568, "9.45 Mbps"}, {2'500'000'000, "2.50 Gbps"}, {7'000'000'000'000, "7000.00 Gbps"}};
  for (const auto& c : cases) EXPECT_EQ(formatSpeed(c.bps), c.text);
}

}  // namespace
}  // namespace korrin::transport::internet::hysteria::congestion::bbr
