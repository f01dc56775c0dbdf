/*
 * Drives EndpointRouter on a VirtualLoop that the tests advance by hand, so races, cached choices
 * and cancellations play out on the loop's clock. config() wires the router's probe to a Health
 * table that sets how long each URL takes to answer and counts the calls. ask() turns a select()
 * into plain text, so a test spawns it, runs the loop and compares strings. The loop, Health and
 * Sources are passed by reference or raw pointer, so each test declares them before the router.
 * The last test calls endpointHealthy() against a local nginx instead.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The Clang test is
// nested because a preprocessor without __has_feature could not parse it in the same condition.
#define TIVANE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TIVANE_LEAK_CHECK 1
#endif
#endif
#ifdef TIVANE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include "TivaneKit/endpoint_router.h"
#include "TivaneKit/error.h"
#include "TivaneKit/http_session.h"
#include "testutil/nginx.h"

namespace tivane::kit {
namespace {

using async::Task;
using async::VirtualLoop;

constexpr const char* kPrimary = "https://192.0.2.1/v1";
constexpr const char* kSecondary = "https://192.0.2.1:8443/v1";

// Each endpoint answers healthy or not after a delay; probes are counted.
struct Health {
  // Keyed by the exact URL; the pair is the delay in seconds, then the verdict.
  std::map<std::string, std::pair<double, bool>> answers;
  std::map<std::string, int> probes;
};

// Counts the probe before waiting, so one that is cancelled in its sleep still counts. The answer
// is copied out first too, so a later change to the table affects only later probes. A URL without
// an entry answers unhealthy after 0.1 s, and count() keeps the lookup from inserting one.
Task<bool> probeBody(Health* h, std::string url) {
  ++h->probes[url];
  auto a = h->answers.count(url) ? h->answers[url] : std::make_pair(0.1, false);
  co_await async::sleep(a.first);
  co_return a.second;
}

struct Sources : EndpointSources {
  std::vector<std::string> recovery, directory;
  int refreshes = 0;
  void refresh() override { ++refreshes; }
  std::vector<std::string> recoveryOrigins() override { return recovery; }
  std::vector<std::string> origins() override { return directory; }
};

EndpointRouter::Config config(Health* h, bool production = true, Sources* s = nullptr) {
  EndpointRouter::Config c;
  c.base = kPrimary;
  c.secondary = kSecondary;
  c.production = production;
  c.discovery = s != nullptr;
  c.sources = s;
  // The lambda is not a coroutine itself: it hands h and the URL to probeBody as parameters, which
  // live in that coroutine's frame and so survive the co_await.
  c.probe = [h](std::string url) { return probeBody(h, std::move(url)); };
  return c;
}

// The outcome of one select(): the URL, or the error's text.
Task<std::string> ask(EndpointRouter* r) {
  try {
    Task<std::string> t = r->select();
    std::string url = co_await std::move(t);
    co_return url;
  } catch (const TaskCancelled&) {
    co_return std::string("cancelled");
  } catch (const TransportError&) {
    co_return std::string("no endpoint");
  }
}

TEST(EndpointRouterTest, TenCallersShareOneRace) {
  VirtualLoop loop;
  Health h;
  h.answers[kPrimary] = {0.2, true};
  EndpointRouter r(loop, config(&h));
  std::vector<async::TaskHandle<std::string>> callers;
  // All ten are spawned before the loop runs, so they wait on the same race.
  for (int i = 0; i < 10; ++i) callers.push_back(async::spawn(loop, ask(&r)));
  loop.run();
  for (auto& c : callers) EXPECT_EQ(c.get(), kPrimary);
  EXPECT_EQ(h.probes[kPrimary], 1) << "one race, one probe";
  EXPECT_EQ(h.probes.count(kSecondary), 0u) << "the winner answered within the stagger";
  // Trusted for 30 s: no probe.
  auto again = async::spawn(loop, ask(&r));
  loop.run();
  EXPECT_EQ(again.get(), kPrimary);
  EXPECT_EQ(h.probes[kPrimary], 1);
  // Moves the clock past the 30 s for which the choice holds, so the next caller has to probe
  // again and the count goes from 1 to 2.
  loop.runFor(30);
  auto later = async::spawn(loop, ask(&r));
  loop.run();
  EXPECT_EQ(h.probes[kPrimary], 2) << "the cached choice has ended";
}

TEST(EndpointRouterTest, FailureMovesToTheNextEndpoint) {
  VirtualLoop loop;
  Health h;
  h.answers[kPrimary] = {0.1, true};
  // Both answer equally fast, so which one wins below depends on where the race starts, not on
  // speed.
  h.answers[kSecondary] = {0.1, true};
  EndpointRouter r(loop, config(&h));
  auto first = async::spawn(loop, ask(&r));
  loop.run();
  EXPECT_EQ(first.get(), kPrimary);
  r.failed(kSecondary);
  EXPECT_EQ(r.preferred(), 0u) << "a report about another endpoint changes nothing";
  r.failed(kPrimary);
  EXPECT_EQ(r.preferred(), 1u);
  auto next = async::spawn(loop, ask(&r));
  loop.run();
  EXPECT_EQ(next.get(), kSecondary) << "the endpoint after the failed one is probed first";
  // From index 1 of two endpoints the next is index 0.
  r.failed(kSecondary);
  EXPECT_EQ(r.preferred(), 0u) << "wraps";
}

TEST(EndpointRouterTest, NoHealthyEndpointAndCancellation) {
  VirtualLoop loop;
  Health h;  // everything answers false
  EndpointRouter r(loop, config(&h));
  auto c = async::spawn(loop, ask(&r));
  loop.run();
  EXPECT_EQ(c.get(), "no endpoint");
  // A silent pair: the only waiter cancels, the race is dropped.
  h.answers[kPrimary] = {100, true};
  // The failed race left no choice to reuse, so the next caller starts a new one. With 100 s
  // answers it is still open when the caller cancels after 1 s.
  h.answers[kSecondary] = {100, true};
  auto waiting = async::spawn(loop, ask(&r));
  loop.runFor(1);
  EXPECT_TRUE(r.racing());
  waiting.cancel();
  // The cancellation takes effect in a later turn of the loop; this short run allows for it while
  // staying far from the 100 s answers.
  loop.runFor(0.01);
  EXPECT_EQ(waiting.get(), "cancelled");
  EXPECT_FALSE(r.racing());
  loop.run();
}

// The model (and its router) may go while a caller waits on a race, as at
// quitting, also before the race has had its first turn: the caller's
// cancellation and the race end without touching it.
TEST(EndpointRouterTest, ARouterGoneWhileACallerWaitsIsNeverTouched) {
  struct Case {
    const char* name;
    // True drops the router 1 s into the 5 s probes, when the primary has been probed once; false
    // drops it before any probe has started.
    bool raceUnderWay;
    int probes;
  } cases[] = {
      {"during the race", true, 1},
      {"before the race's first turn", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualLoop loop;
    Health h;
    h.answers[kPrimary] = {5, true};
    h.answers[kSecondary] = {5, true};
    auto r = std::make_unique<EndpointRouter>(loop, config(&h));
    // The dropped caller's frame is never freed, as at quitting; the leak
    // check is told so.
    std::optional<async::TaskHandle<std::string>> caller;
    {
#ifdef TIVANE_LEAK_CHECK
      // Covers only allocations made in this block, so leaks elsewhere in the test are still
      // reported. The optional outside lets the handle outlive the block.
      __lsan::ScopedDisabler dropped;
#endif
      caller = async::spawn(loop, ask(r.get()));
    }
    auto& waiting = *caller;
    if (c.raceUnderWay) {
      loop.runFor(1);
      ASSERT_TRUE(r->racing());
      r.reset();
    } else {
      // Looks again at each turn: the turn that finds the race begun runs
      // before the race's own first turn, queued behind it.
      int turns = 0;
      // Reposts itself until the race shows, at most 99 times, so a race that never begins cannot
      // keep the loop busy for good. After the reset it does not post again, so r is not read once
      // it is null.
      std::function<void()> goOnceRacing = [&] {
        if (r->racing()) {
          r.reset();
        } else if (++turns < 100) {
          loop.post(goOnceRacing);
        }
      };
      loop.post(goOnceRacing);
      ASSERT_TRUE(loop.runUntil([&] { return r == nullptr; }));
    }
    waiting.cancel();
    loop.run();  // the posted leave and the race's end run now, and find it gone
    EXPECT_EQ(r, nullptr);
    EXPECT_FALSE(waiting.done()) << "the caller is dropped with its owner, never resumed";
    EXPECT_EQ(h.probes[kPrimary], c.probes);
  }
}

TEST(EndpointRouterTest, NonProductionBaseNeverProbes) {
  VirtualLoop loop;
  Health h;
  auto cfg = config(&h, false);
  // The trailing slash shows that a non-production base is handed out exactly as given. The
  // secondary from config() is left out of the list, and a failure report leaves the single entry
  // in place.
  cfg.base = std::string(kPrimary) + "/";
  EndpointRouter r(loop, cfg);
  auto c = async::spawn(loop, ask(&r));
  loop.run();
  EXPECT_EQ(c.get(), std::string(kPrimary) + "/");
  EXPECT_TRUE(h.probes.empty());
  EXPECT_EQ(r.endpoints().size(), 1u);
  r.failed(r.endpoints()[0]);
  EXPECT_EQ(r.endpoints()[0], std::string(kPrimary) + "/");
}

TEST(EndpointRouterTest, ReloadMergesSources) {
  VirtualLoop loop;
  Health h;
  Sources s;
  s.recovery = {"https://r.example/v1"};
  // The second entry repeats the recovery origin. The merged list takes recovery first, then the
  // directory, then the configured pair, and keeps r.example only at its first place, which makes
  // four entries, not five.
  s.directory = {"https://d.example/v1", "https://r.example/v1"};
  EndpointRouter r(loop, config(&h, true, &s));
  r.reload();
  EXPECT_EQ(r.endpoints(), (std::vector<std::string>{"https://r.example/v1", "https://d.example/v1", kPrimary, kSecondary}));
  EXPECT_EQ(r.preferred(), 0u);
  const uint64_t rev = r.revision();
  r.reload();
  EXPECT_EQ(r.revision(), rev) << "the same list changes nothing";
  // A winner keeps its place across a reload once one has passed.
  h.answers[kPrimary] = {0.1, true};
  s.recovery.clear();
  s.directory.clear();
  // Only kPrimary has a healthy answer, so it wins whatever discovery entries are still listed.
  auto c = async::spawn(loop, ask(&r));
  loop.run();
  EXPECT_EQ(c.get(), kPrimary);
  EXPECT_GE(s.refreshes, 1);
  s.directory = {"https://n.example/v1"};
  r.reload();
  // Looked up through preferred(), since a new list may move the winner to another index.
  EXPECT_EQ(r.endpoints()[r.preferred()], kPrimary);
}

TEST(EndpointHealthTest, AnswersAgainstNginx) {
  testing::Nginx nginx(R"(
    default_type application/json;
    location = /good/health { return 200 '{"ok":true,"service":"tivane-api","demoMode":false,"x":1}'; }
    location = /demo/health { return 200 '{"ok":true,"service":"tivane-api","demoMode":true}'; }
    location = /nodemo/health { return 200 '{"ok":true,"service":"tivane-api"}'; }
    location = /other/health { return 200 '{"ok":true,"service":"other","demoMode":false}'; }
    location = /notok/health { return 200 '{"ok":false,"service":"tivane-api","demoMode":false}'; }
    location = /array/health { return 200 '[]'; }
    location = /e204/health { return 204; }
  )");
  if (!nginx.running()) GTEST_SKIP() << "nginx is not installed";
  HttpSession session(HttpSessionOptions{12, 12, nginx.caFile()});
  EXPECT_TRUE(endpointHealthy(session, nginx.url("/good/v1")));
  for (const char* bad : {"/demo/v1", "/nodemo/v1", "/other/v1", "/notok/v1", "/array/v1", "/e204/v1", "/missing/v1"})
    EXPECT_FALSE(endpointHealthy(session, nginx.url(bad))) << bad;
}

}  // namespace
}  // namespace tivane::kit
