/*
 * Drives the lease renewer on a virtual clock that starts at 1000, so minutes of renewals run at
 * once and fall on exact seconds. Each test fills a World with scripted answers, starts the
 * renewer with a first lease, advances the loop and compares the recorded times of renewals,
 * applies and stops. A test whose renewer is still at work ends with cancel() and a last run(),
 * since renewing would otherwise go on.
 */
#include "TivaneKit/lease_renewer.h"

#include <gtest/gtest.h>

#include <deque>

namespace tivane::kit {
namespace {

namespace async = tivane::platform::async;
using async::Task;
using async::VirtualLoop;

TEST(LeasePolicy, RenewalDelayAndExpiryBounds) {
  struct Case {
    std::optional<int64_t> after;
    double want;
  };
  // The default and the upper limit are both 40 s and the lower limit is 5: none, 0 and -5 give
  // 40, 3 gives 5, 300 gives 40.
  for (auto c : {Case{std::nullopt, 40}, Case{0, 40}, Case{-5, 40}, Case{3, 5}, Case{25, 25}, Case{300, 40}}) {
    EXPECT_EQ(LeasePolicy::renewalDelay(c.after), c.want) << c.after.value_or(-999);
  }
  Date now{1000};
  EXPECT_THROW(LeasePolicy::validatedExpiry(now, now), TivaneError);
  EXPECT_EQ(LeasePolicy::validatedExpiry(now + 130, now), now + 130);
  EXPECT_THROW(LeasePolicy::validatedExpiry(now + 130.001, now), TivaneError);
}

// One renew() answer: after `delay` virtual seconds, a lease expiring
// `expiresIn` seconds after that moment, or an error.
struct Step {
  double delay = 0;
  double expiresIn = 100;
  std::optional<int64_t> renewAfter;
  std::optional<TivaneError> error;
};

struct World {
  VirtualLoop loop{1000};
  std::deque<Step> steps;
  std::vector<double> renewAt, applyAt;
  std::vector<std::pair<double, TivaneError>> stops;
  std::optional<TivaneError> applyError;
  double applyDelay = 0;
  Date now() const { return Date{loop.now()}; }
};

Task<Lease> renewBody(World* w) {
  w->renewAt.push_back(w->loop.now());
  // When the script runs out, a default Step answers: at once, with a lease of 100 s.
  Step s = w->steps.empty() ? Step{} : w->steps.front();
  if (!w->steps.empty()) w->steps.pop_front();
  co_await async::sleep(s.delay);
  bool cancelled = co_await async::isCancelled();
  // A cancel during the sleep ends the call here, before a scripted error or a lease can come out.
  if (cancelled) throw TaskCancelled();
  if (s.error) throw *s.error;
  Lease l;
  l.expiresAt = w->now() + s.expiresIn;
  l.renewAfterSeconds = s.renewAfter;
  co_return l;
}

Task<void> applyBody(World* w, Date) {
  co_await async::sleep(w->applyDelay);
  // Recorded before the possible error, so a failed apply shows up here too.
  w->applyAt.push_back(w->loop.now());
  if (w->applyError) throw *w->applyError;
}

Task<void> stopBody(World* w, TivaneError e) {
  w->stops.emplace_back(w->loop.now(), e);
  co_return;
}

LeaseRenewer::Functions functions(World* w) {
  // The callbacks keep a bare pointer, so the World must outlive the renewer; the tests declare it
  // first.
  LeaseRenewer::Functions f;
  f.renew = [w] { return renewBody(w); };
  f.apply = [w](Date d) { return applyBody(w, d); };
  f.stop = [w](TivaneError e) { return stopBody(w, e); };
  f.now = [w] { return w->now(); };
  f.jitter = RetryJitter::none();
  return f;
}

Lease lease(World& w, double expiresIn, std::optional<int64_t> after = std::nullopt) {
  Lease l;
  l.expiresAt = w.now() + expiresIn;
  l.renewAfterSeconds = after;
  return l;
}

TEST(LeaseRenewer, RenewsOnScheduleAndCountsOnlyAppliedRenewals) {
  World w;
  LeaseRenewer r(functions(&w), w.loop);
  w.steps = {Step{0, 120, 25}, Step{0, 120, 3}, Step{0, 120}};
  r.start(lease(w, 120));
  // The first lease names no delay, so 40 s: 1040. The next answers say 25, giving 1065, and 3,
  // raised to 5, giving 1070. That last lease runs 120 s, to 1190.
  w.loop.runFor(40 + 25 + 5 + 1);
  EXPECT_EQ(w.renewAt, (std::vector<double>{1040, 1065, 1070}));
  EXPECT_EQ(r.renewals(), 3);
  EXPECT_EQ(r.failedRenewals(), 0);
  EXPECT_EQ(r.expiry(), Date{1190});
  r.cancel();
  w.loop.run();
}

TEST(LeaseRenewer, FailuresByTheTable) {
  struct Case {
    const char* name;
    double leaseLeft;  // seconds of the first lease left at the renewal
    TivaneError error;
    double stopAfter;  // seconds after the failed renewal; <0: no stop, a retry at +5 s
    std::optional<TivaneError> stoppedWith;
  };
  const Case cases[] = {
      {"403", 30, TivaneError::http(403), 0, TivaneError::http(403)},
      {"service 400", 30, TivaneError::api(400, "DEVICE_REVOKED", "x"), 0, TivaneError::api(400, "DEVICE_REVOKED", "x")},
      {"local", 30, TivaneError::local(LocalFailure::tunnelStopped), 0, TivaneError::local(LocalFailure::tunnelStopped)},
      {"503, 30 s left", 30, TivaneError::http(503), -1, std::nullopt},
      {"network, 30 s left", 30, TivaneError::network(), -1, std::nullopt},
      {"503, 3 s left", 3, TivaneError::http(503), 3, TivaneError::local(LocalFailure::leaseExpired)},
      {"timeout, lease past", -2, TivaneError::timeout(), 0, TivaneError::local(LocalFailure::leaseExpired)},
  };
  for (const auto& c : cases) {
    World w;
    LeaseRenewer r(functions(&w), w.loop);
    w.steps = {Step{0, 0, std::nullopt, c.error}, Step{0, 0, std::nullopt, c.error}};
    // The first renewal comes at 40 s, so leaseLeft is what remains then. With 3 s left the retry
    // at 1045 would come too late, and the stop falls at the expiry, 1043. With -2 the lease
    // already ended at 1038 and the stop is immediate.
    r.start(lease(w, 40 + c.leaseLeft));
    w.loop.runFor(40 + 0.5);
    if (c.stopAfter >= 0) {
      w.loop.runFor(c.stopAfter + 0.5);
      ASSERT_EQ(w.stops.size(), 1u) << c.name;
      EXPECT_EQ(w.stops[0].second, *c.stoppedWith) << c.name;
      EXPECT_DOUBLE_EQ(w.stops[0].first, 1040 + c.stopAfter) << c.name;
      EXPECT_EQ(r.failedRenewals(), 1) << c.name;
      EXPECT_FALSE(r.running()) << c.name;
    } else {
      w.loop.runFor(5);
      EXPECT_TRUE(w.stops.empty()) << c.name;
      EXPECT_EQ(w.renewAt, (std::vector<double>{1040, 1045})) << c.name;  // jitter none: 5 s
      EXPECT_EQ(r.failedRenewals(), 2) << c.name;
    }
    EXPECT_EQ(r.renewals(), 0) << c.name;
    r.cancel();
    w.loop.run();
  }
}

TEST(LeaseRenewer, RetryPausesStayWithinTheJitterBand) {
  for (double u : {0.0, -1.0, 1.0, 7.0}) {
    World w;
    auto f = functions(&w);
    f.jitter = RetryJitter([u] { return u; });
    LeaseRenewer r(std::move(f), w.loop);
    w.steps = {Step{0, 0, std::nullopt, TivaneError::network()}};
    r.start(lease(w, 100));
    w.loop.runFor(47);
    ASSERT_EQ(w.renewAt.size(), 2u);
    // A draw of 0 gives 4 s and 1 gives 6, a fifth either side of 5. Values outside are held to
    // the nearer end: -1 acts like 0, 7 like 1.
    EXPECT_DOUBLE_EQ(w.renewAt[1] - w.renewAt[0], u >= 1 ? 6 : 4) << u;
    r.cancel();
    w.loop.run();
  }
}

TEST(LeaseRenewer, OutOfBoundsExpiryStopsWithoutApplying) {
  World w;
  LeaseRenewer r(functions(&w), w.loop);
  w.steps = {Step{0, 200}};
  r.start(lease(w, 100));
  w.loop.run();
  ASSERT_EQ(w.stops.size(), 1u);
  EXPECT_EQ(w.stops[0].second, TivaneError::local(LocalFailure::invalidLease));
  EXPECT_TRUE(w.applyAt.empty());
  // 200 s is over the limit of 130, so the lease is refused and the first expiry, 1100, stands.
  EXPECT_EQ(r.expiry(), Date{1100});
  EXPECT_EQ(r.failedRenewals(), 1);
}

TEST(LeaseRenewer, CancelIsSilentWhereverTheLoopIs) {
  enum class During { sleep, renew, apply, applyDone };
  for (auto during : {During::sleep, During::renew, During::apply, During::applyDone}) {
    World w;
    LeaseRenewer r(functions(&w), w.loop);
    w.steps = {Step{during == During::renew ? 10.0 : 0.0, 100}};
    w.applyDelay = during == During::apply || during == During::applyDone ? 10 : 0;
    if (during == During::apply) w.applyError = TivaneError::network();
    r.start(lease(w, 100));
    // 20 s is before the first renewal at 40. 45 s falls in the middle of the 10 s that renew or
    // apply takes from 1040.
    double at = during == During::sleep ? 20 : 45;
    w.loop.runFor(at);
    r.cancel();
    w.loop.run();
    EXPECT_TRUE(w.stops.empty()) << static_cast<int>(during);
    EXPECT_EQ(r.failedRenewals(), 0) << static_cast<int>(during);
    // An apply that completes still counts.
    EXPECT_EQ(r.renewals(), during == During::applyDone ? 1 : 0) << static_cast<int>(during);
  }
}

TEST(LeaseRenewer, StartReplacesTheRunningLoop) {
  World w;
  LeaseRenewer r(functions(&w), w.loop);
  r.start(lease(w, 100, 30));
  w.loop.runFor(20);
  r.start(lease(w, 100, 30));
  w.loop.runFor(40);
  // The second start at 1020 sets the renewal to 1050; the first loop's would have shown at 1030.
  EXPECT_EQ(w.renewAt, (std::vector<double>{1050}));
  r.cancel();
  w.loop.run();
}

}  // namespace
}  // namespace tivane::kit
