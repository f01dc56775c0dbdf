// The quality schedule and streak on plain time points, and transfers from
// nginx through the core's outbound "proxy".
#include "engine/quality.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testutil/probe_net.h"

namespace tivane::engine {
namespace {

using namespace std::chrono_literals;
using R = qualityResult;

// The offset keeps t0 apart from TimePoint{}, the value the schedule's next time has after a
// reset.
const TimePoint t0 = TimePoint{} + 1000s;

TEST(QualityTest, StreakTurnsDegradedOnlyWithBothTargetsSpreadOverTwoMinutes) {
  struct Slow {
    int target;
    std::chrono::seconds at;
  };
  struct Case {
    const char* what;
    std::vector<Slow> slows;
    bool degraded;
  };
  // Degraded needs three slow results, both targets among them, and at least 120 s from first to
  // last. The 600 s limit counts from the run's first result: in the sixth row 60 s to 601 s is
  // only 541 s, yet 601 s opens a new run, which has two results by 660 s. In the last row the new
  // run holds 601, 661 and 721 s, which is three results over 120 s.
  const Case cases[] = {
      {"0 s, 60 s, 120 s over both targets", {{0, 0s}, {1, 60s}, {0, 120s}}, true},
      {"the third 1 s too early", {{0, 0s}, {1, 60s}, {0, 119s}}, false},
      {"all from target 0", {{0, 0s}, {0, 60s}, {0, 120s}, {0, 180s}}, false},
      {"two results only", {{0, 0s}, {1, 130s}}, false},
      {"a target of 64 sets no bit", {{0, 0s}, {64, 60s}, {0, 120s}}, false},
      {"past 600 s a new run begins", {{0, 0s}, {1, 60s}, {0, 601s}, {1, 660s}}, false},
      {"the new run completes on its own", {{0, 0s}, {1, 601s}, {0, 661s}, {1, 721s}}, true},
  };
  for (const Case& c : cases) {
    qualityStreak s;
    bool sooner = false;
    // Only the last call's answer is kept, since that is the one given once the whole sequence is
    // in.
    for (const Slow& slow : c.slows) sooner = s.observe(R::slow, slow.target, t0 + slow.at);
    EXPECT_EQ(s.degraded, c.degraded) << c.what;
    EXPECT_EQ(sooner, !c.degraded) << c.what << ": slow results bring the next transfer forward until degraded";
  }
}

TEST(QualityTest, StreakKeepsDegradedAcrossRunsUntilAnOk) {
  qualityStreak s;
  s.observe(R::slow, 0, t0);
  s.observe(R::slow, 1, t0 + 60s);
  // The call that completes the run already answers false: once degraded, slow results no longer
  // bring the next transfer forward.
  ASSERT_TRUE(s.observe(R::slow, 0, t0 + 120s) == false && s.degraded);
  // A slow result long after starts a run of one but stays degraded.
  EXPECT_FALSE(s.observe(R::slow, 1, t0 + 800s));
  // 800 s is more than 600 s after the run's start, so the count restarts at 1 and only bit 1, for
  // target 1, is set.
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.first, t0 + 800s);
  EXPECT_EQ(s.destinations, 0b10u);
  EXPECT_TRUE(s.degraded);
  // "unknown" changes nothing and does not hurry.
  EXPECT_FALSE(s.observe(R::unknown, 0, t0 + 900s));
  EXPECT_EQ(s.count, 1);
  EXPECT_TRUE(s.degraded);
  EXPECT_FALSE(s.observe(R::ok, 0, t0 + 1000s));
  EXPECT_FALSE(s.degraded);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.destinations, 0u);
}

TEST(QualityTest, ScheduleAlternatesTargetsAndFollowsTheEpoch) {
  // The schedule lives outside the test and is shared by the whole process, so a test must reset
  // it or inherit the epoch and streak of an earlier one.
  ResetHealthQuality();
  // The epoch's first probe only schedules.
  EXPECT_FALSE(qualityDue(7, t0).second);
  EXPECT_FALSE(qualityDue(7, t0 + 59s).second);
  auto [target, due] = qualityDue(7, t0 + 60s);
  EXPECT_TRUE(due);
  EXPECT_EQ(target, 0);
  // An "ok" or "unknown" leaves the next one 300 s after this one began.
  qualityRecord(7, R::unknown, 0, t0 + 60s);
  // The 300 s run from the transfer's start at 60 s, so it is due at 360 s and not a second
  // before.
  EXPECT_FALSE(qualityDue(7, t0 + 359s).second);
  std::tie(target, due) = qualityDue(7, t0 + 360s);
  EXPECT_TRUE(due);
  EXPECT_EQ(target, 1);
  // A slow one brings it to 60 s after the slow transfer's start.
  qualityRecord(7, R::slow, 1, t0 + 360s);
  EXPECT_FALSE(qualityDue(7, t0 + 419s).second);
  std::tie(target, due) = qualityDue(7, t0 + 420s);
  EXPECT_TRUE(due);
  EXPECT_EQ(target, 0);
  // Results of another epoch are dropped; a new epoch starts over at target 0.
  qualityRecord(6, R::slow, 0, t0 + 420s);
  // The count of 1 is the slow result of epoch 7 at 360 s; the one for epoch 6 was not added.
  EXPECT_EQ(qualitySnapshot().streak.count, 1);
  EXPECT_FALSE(qualityDue(8, t0 + 500s).second);
  // Merely asking for epoch 8 clears the streak of epoch 7. The first transfer is then due at 500
  // + 60 = 560 s.
  EXPECT_EQ(qualitySnapshot().streak.count, 0);
  std::tie(target, due) = qualityDue(8, t0 + 560s);
  EXPECT_TRUE(due);
  EXPECT_EQ(target, 0);
}

TEST(QualityTest, DegradedBelongsToItsEpochAndResetClearsIt) {
  ResetHealthQuality();
  (void)qualityDue(3, t0);
  // The qualityDue call above makes 3 the current epoch. Without it these results would count as
  // another epoch's and be dropped.
  qualityRecord(3, R::slow, 0, t0);
  qualityRecord(3, R::slow, 1, t0 + 60s);
  qualityRecord(3, R::slow, 0, t0 + 120s);
  EXPECT_TRUE(qualityDegraded(3));
  EXPECT_FALSE(qualityDegraded(4));
  ResetHealthQuality();
  EXPECT_FALSE(qualityDegraded(3));
  qualityState q = qualitySnapshot();
  EXPECT_EQ(q.epoch, 0);
  EXPECT_EQ(q.turn, 0);
  EXPECT_EQ(q.next, TimePoint{});
  // After a reset the first transfer is again 60 s away.
  EXPECT_FALSE(qualityDue(3, t0 + 200s).second);
  EXPECT_TRUE(qualityDue(3, t0 + 260s).second);
}

TEST(QualityRootTest, TransfersFromNginx) {
  NEED_PROBE_NET(net);
  struct Case {
    const char* what;
    const char* host;
    const char* port;
    std::chrono::milliseconds limit;  // of the caller's context
    R result;
    std::chrono::milliseconds within;
  };
  // A slow verdict needs both a low rate and enough time: 8 KiB/s is slow after 2 s but unknown
  // after 0.9 s, and 48 KiB/s is unknown even after 2 s. In the last row the caller allows 10 s,
  // so ending within 5 s shows that the transfer's own limit applied.
  const Case cases[] = {
      {"the whole file", "127.0.0.2", "443", 4000ms, R::ok, 2000ms},
      {"8 KiB/s for 2 s", "127.0.0.2", "8443", 2000ms, R::slow, 3000ms},
      {"48 KiB/s for 2 s", "127.0.0.5", "8443", 2000ms, R::unknown, 3000ms},
      {"8 KiB/s for 0.9 s", "127.0.0.2", "8443", 900ms, R::unknown, 2000ms},
      {"131071 bytes declared", "127.0.0.3", "8443", 4000ms, R::unknown, 1000ms},
      {"a 204", "127.0.0.4", "8443", 4000ms, R::unknown, 1000ms},
      {"another CA", "127.0.0.6", "443", 4000ms, R::unknown, 1000ms},
      {"dropped: the 4 s limit of the transfer", "127.0.0.7", "443", 10000ms, R::unknown, 5000ms},
  };
  for (const Case& c : cases) {
    auto [timed, cancel] = korrin::common::context::WithTimeout(korrin::Context(), c.limit);
    // The context is copied into an ordinary variable because lambdas could not capture structured
    // bindings before C++20.
    const Context ctx = timed;
    R got = R::ok;
    const auto started = std::chrono::steady_clock::now();
    net->In([&] {
      got = runQualityTransfer(
          ctx, c.host, c.port,
          [&](const Context& dctx, const std::string&) { return dialQualityProxy(dctx, *net->core(), c.host, c.port); },
          net->roots());
    });
    cancel();
    EXPECT_EQ(got, c.result) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.within) << c.what;
  }
  // The line may stand anywhere in the log, so the order of the requests does not matter.
  EXPECT_NE(net->Requests().find("GET /v1/quality-probe HTTP/1.1|127.0.0.2|Tivane-Quality/1|-|close\n"),
            std::string::npos)
      << net->Requests();
}

TEST(QualityRootTest, CancellationIsNeverSlow) {
  NEED_PROBE_NET(net);
  auto [timed, cancel] = korrin::common::context::WithTimeout(korrin::Context(), 4000ms);
  const Context ctx = timed;
  // The cancel comes at 1.5 s, well before the context's 4 s. The server is the one that gives a
  // slow result when the time runs out at 2 s, so the verdict depends on why the transfer ended.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(1500ms);
    cancel();
  });
  // Starting from ok, a value the expected result never equals, makes the test fail if the
  // transfer does not assign one.
  R got = R::ok;
  net->In([&] {
    got = runQualityTransfer(
        ctx, "127.0.0.2", "8443",
        [&](const Context& dctx, const std::string&) { return dialQualityProxy(dctx, *net->core(), "127.0.0.2", "8443"); },
        net->roots());
  });
  // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
  // ends the process.
  canceller.join();
  EXPECT_EQ(got, R::unknown);
}

}  // namespace
}  // namespace tivane::engine
