/*
 * Scripted probes race each other on a virtual clock, so a race lasting several seconds runs
 * without real waiting and its times can be compared to within 1e-9. race() hands FailoverRace the
 * coroutines made by probes(), lets the loop drain, and returns the winner, the end time and what
 * the probes noted in a shared Recorder. Further tests cancel a race midway, put a deadline on a
 * single operation and check the range of the retry jitter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "TivaneKit/failover_race.h"

namespace tivane::kit {
namespace {

using async::Task;
using async::VirtualLoop;

// What one candidate does: answer `healthy` after `after` seconds (never
// when `after` is negative), on the loop's virtual clock.
struct Behaviour {
  double after;
  bool healthy;
};

struct Recorder {
  VirtualLoop* loop;
  std::map<int64_t, double> started;
  std::map<int64_t, bool> cancelled;
};

// A coroutine's state must not live in a lambda's captures (the closure may
// go before the frame), so the probe is a function with its own parameters.
Task<bool> probeBody(Behaviour b, Recorder* r, int64_t k) {
  r->started[k] = r->loop->now();
  // A silent candidate sleeps a million virtual seconds, far beyond the latest end expected here
  // (6 s), so only cancellation can wake it within a race.
  co_await async::sleep(b.after < 0 ? 1e6 : b.after);
  // Written only once the sleep is over. A probe dropped while asleep would leave no entry, and
  // the `cancelled.at(0)` check further down would throw.
  r->cancelled[k] = co_await async::isCancelled();
  co_return b.healthy;
}

// The behaviours are copied into the returned function, but the recorder is held by pointer and
// must outlive each probe.
FailoverRace::Probe probes(std::vector<Behaviour> b, Recorder* r) {
  return [b, r](int64_t k) { return probeBody(b[static_cast<size_t>(k)], r, k); };
}

struct Outcome {
  std::optional<int64_t> winner;
  double at;
  std::map<int64_t, double> started;
  std::map<int64_t, bool> cancelled;
};

Outcome race(std::vector<Behaviour> b, FailoverTiming timing = {}) {
  VirtualLoop loop;
  Recorder r{&loop, {}, {}};
  std::optional<double> at;
  // The lambda captures nothing and takes all it needs as parameters, because the closure is a
  // temporary that is gone before the coroutine ends.
  auto h = async::spawn(loop, [](std::vector<Behaviour> b, FailoverTiming t, Recorder* r, VirtualLoop* l,
                                 std::optional<double>* at) -> Task<std::optional<int64_t>> {
    Task<std::optional<int64_t>> running = FailoverRace::run(static_cast<int64_t>(b.size()), t, probes(b, r));
    auto w = co_await std::move(running);
    *at = l->now();
    co_return w;
  }(b, timing, &r, &loop, &at));
  loop.run();
  EXPECT_TRUE(h.done());
  // An end time of -1 means the coroutine never got past its co_await.
  return {h.get(), at.value_or(-1), r.started, r.cancelled};
}

TEST(FailoverRaceTest, TimingTable) {
  struct Case {
    const char* name;
    std::vector<Behaviour> candidates;
    std::optional<int64_t> winner;
    double endsAt;
    std::map<int64_t, double> started;
  } cases[] = {
      {"no candidates", {}, std::nullopt, 0, {}},
      {"one, healthy", {{0.2, true}}, 0, 0.2, {{0, 0}}},
      {"one, silent: the probe's time-out, not the budget", {{-1, true}}, std::nullopt, 3, {{0, 0}}},
      {"first fails at 0.1: the second starts at once, the third 0.5 s later",
       {{0.1, false}, {-1, true}, {0.3, true}}, 2, 0.9, {{0, 0}, {1, 0.1}, {2, 0.6}}},
      {"first hangs, second wins at 0.7", {{-1, true}, {0.2, true}, {-1, true}}, 1, 0.7, {{0, 0}, {1, 0.5}}},
      {"preferred answers within the stagger: nothing else probed", {{0.4, true}, {0.1, true}}, 0, 0.4, {{0, 0}}},
      {"all fail: ends with the last answer", {{0.1, false}, {0.1, false}, {0.1, false}}, std::nullopt, 0.3,
       {{0, 0}, {1, 0.1}, {2, 0.2}}},
      {"many slow candidates: the budget", std::vector<Behaviour>(20, Behaviour{2.9, false}), std::nullopt, 6, {}},
      {"a later healthy answer wins whatever its index", {{2.0, true}, {0.1, true}}, 1, 0.6, {{0, 0}, {1, 0.5}}},
  };
  for (const auto& c : cases) {
    Outcome o = race(c.candidates);
    EXPECT_EQ(o.winner, c.winner) << c.name;
    EXPECT_NEAR(o.at, c.endsAt, 1e-9) << c.name;
    for (const auto& [k, t] : c.started) {
      ASSERT_TRUE(o.started.count(k)) << c.name << ": candidate " << k << " never started";
      EXPECT_NEAR(o.started.at(k), t, 1e-9) << c.name << ": candidate " << k;
    }
    // An empty table of starts means they are not compared, as in the budget row. Otherwise the
    // count catches a probe that should not have started.
    if (!c.started.empty()) {
      EXPECT_EQ(o.started.size(), c.started.size()) << c.name;
    }
  }
}

TEST(FailoverRaceTest, LosersAreCancelledAndAwaited) {
  Outcome o = race({{-1, true}, {0.2, true}});
  EXPECT_EQ(o.winner, 1);
  EXPECT_TRUE(o.cancelled.at(0)) << "the hanging probe was cancelled and ran to its end";
}

TEST(FailoverRaceTest, CancellingTheRaceEndsIt) {
  VirtualLoop loop;
  Recorder r{&loop, {}, {}};
  auto h = async::spawn(loop, FailoverRace::run(3, FailoverTiming{}, probes({{-1, true}, {-1, true}, {-1, true}}, &r)));
  // By 0.7 the candidates due at 0 and 0.5 are asleep and the third, due at 1.0, has not started.
  // The clock still reading 0.7 after the drain shows that no remaining sleep was waited out.
  loop.runFor(0.7);
  h.cancel();
  loop.run();
  EXPECT_EQ(h.get(), std::nullopt);
  EXPECT_NEAR(loop.now(), 0.7, 1e-9);
}

Task<int> operation(double takes, bool throws) {
  co_await async::sleep(takes);
  if (throws) throw std::runtime_error("x");
  co_return 7;
}

Task<std::optional<int>> withinCase(double d, double opTakes, bool throws) {
  FailoverRace::Wait wait = [](double s) { return FailoverRace::pause(s); };
  std::function<Task<int>()> op = [opTakes, throws] { return operation(opTakes, throws); };
  Task<std::optional<int>> t = FailoverRace::within<int>(d, std::move(wait), std::move(op));
  co_return co_await std::move(t);
}

// The clock is read after the loop has drained, so an end at 3 in the second row also shows that
// the 5 s operation was not slept through. An exception gives an empty result, as a time-out does.
TEST(FailoverRaceTest, Within) {
  struct Case {
    double d, op;
    bool throws;
    std::optional<int> result;
    double endsAt;
  } cases[] = {{3, 1, false, 7, 1}, {3, 5, false, std::nullopt, 3}, {3, 0, true, std::nullopt, 0}};
  for (const auto& c : cases) {
    VirtualLoop loop;
    auto h = async::spawn(loop, withinCase(c.d, c.op, c.throws));
    loop.run();
    EXPECT_EQ(h.get(), c.result);
    EXPECT_EQ(loop.now(), c.endsAt);
  }
}

// The factor runs from 0.8 to 1.2 as the random number runs from 0 to 1: 0 turns 5 into 4 and 1
// turns it into 6. Numbers outside that range are clamped, and NaN counts as 0.
TEST(RetryJitterTest, Factors) {
  struct Case {
    double random, expected;
  } cases[] = {{0.5, 5}, {0, 4}, {1, 6}, {2, 6}, {-1, 4}, {NAN, 4}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(RetryJitter([&] { return c.random; })(5), c.expected) << c.random;
  EXPECT_EQ(RetryJitter::none()(5), 5);
  RetryJitter system;
  for (int i = 0; i < 1000; ++i) {
    double v = system(10);
    ASSERT_GE(v, 8);
    ASSERT_LE(v, 12);
  }
}

}  // namespace
}  // namespace tivane::kit
