/*
 * Runs balancers against a real core with five outbounds and an observatory whose records the test
 * writes. Most tests write states, build a balancer over the outbounds tagged with "px-" and
 * compare the tags it picks. The strategies read the records at the moment of a pick, so one
 * balancer can be led through several observations, and a states change must come before the pick
 * it should affect. The later tests reach the same balancers through a router's rules, its
 * override and reload calls and a Lua script.
 */
#include "app/router/balancing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "app/router/router.h"
#include "app/router/strategy.h"
#include "common/errors/errors.h"
#include "common/lua/lua_test_util.h"
#include "common/serial/typed_message.h"
#include "features/routing/session/context.h"
#include "platform/sync/mutex.h"
#include "testutil/flow_core.h"
#include "testutil/log_capture.h"
#include "testutil/task_runtime.h"

namespace korrin::app::router {
namespace {

using core::app::observatory::ObservationResult;
using core::app::observatory::OutboundStatus;

// An observatory whose records the test writes.
class FakeObservatory final : public features::extension::Observatory {
 public:
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  // Hands out a copy made under the lock, so a message a strategy already holds does not change
  // when the test writes new states. The failure flag is looked at first: while it is set, the
  // stored records are kept but not returned.
  Result<std::shared_ptr<const google::protobuf::Message>> GetObservation(const korrin::Context&) override {
    tivane::platform::sync::MutexLock lk(mu_);
    if (fail_) return common::errors::New("observer broken");
    return std::shared_ptr<const google::protobuf::Message>(std::make_shared<ObservationResult>(result_));
  }
  // tag -> delay in ms; a negative delay marks the outbound dead.
  void Set(const std::vector<std::pair<std::string, std::int64_t>>& states) {
    // Replaces the whole observation instead of merging into it. A tag left out of the list then
    // has no record at all, which differs from a dead one: round robin treats it as alive, while
    // least ping passes over it.
    tivane::platform::sync::MutexLock lk(mu_);
    result_.Clear();
    for (const auto& [tag, delay] : states) {
      OutboundStatus* s = result_.add_status();
      s->set_outbound_tag(tag);
      s->set_alive(delay >= 0);
      // A dead record also gets a delay that least ping refuses on its own, as the case with live
      // outbounds at 99999999 and 100000000 shows.
      s->set_delay(delay >= 0 ? delay : 99999999);
    }
  }
  // For records that need more than a tag and a delay. The caller fills the returned record after
  // the lock has been released, so it must finish before anything reads the observation, and must
  // not use the reference after the next Set, which clears the records.
  OutboundStatus& Add() {
    tivane::platform::sync::MutexLock lk(mu_);
    return *result_.add_status();
  }
  // Leaves the records alone, so turning the failure off again brings back the last states. It
  // stays on across balancers of the same fixture until then.
  void Fail(bool f) {
    tivane::platform::sync::MutexLock lk(mu_);
    fail_ = f;
  }

 private:
  tivane::platform::sync::Mutex mu_;
  ObservationResult result_ GUARDED_BY(mu_);
  bool fail_ GUARDED_BY(mu_) = false;
};

// A core with outbounds px-a, px-b, px-c besides direct and block, and a
// fake observatory.
struct Fixture {
  Fixture() {
    app::LinkAll();
    core::Config c;
    app::dispatcher::Config dc;
    *c.add_app() = *common::serial::ToTypedMessage(&dc);
    app::proxyman::OutboundConfig om;
    *c.add_app() = *common::serial::ToTypedMessage(&om);
    // The px- outbounds are added out of order on purpose for the expectations: round robin still
    // goes px-a, px-b, px-c, so the candidates come sorted by tag and not in the order of the
    // config.
    for (const char* tag : {"direct", "block", "px-c", "px-a", "px-b"})
      *c.add_outbound() = testutil::Outbound(tag, proxy::freedom::Config());
    auto made = core::Instance::NewWithContext(korrin::Context(), c);
    EXPECT_TRUE(made.ok());
    inst = *made;
    obs = std::make_shared<FakeObservatory>();
    // Registered before the start, so that strategies can resolve it.
    EXPECT_FALSE(inst->AddFeature(obs));
    // An error is null on success, so EXPECT_FALSE on a call that returns one means that the call
    // must succeed.
    EXPECT_FALSE(inst->Start());
    ohm = inst->GetFeature<features::outbound::Manager>();
  }
  // Tests declare the fixture before their balancers and routers, so those are destroyed first and
  // the core is closed after them.
  ~Fixture() { (void)inst->Close(); }

  // Goes through the same Build as a configured rule. The selector matches px-a, px-b and px-c
  // only, so direct and block can come out of a pick only as fallback or override. The context of
  // the core is injected after the build, which is how a strategy gets to the fake observatory.
  // Settings are needed for least load alone; without them its build fails.
  std::shared_ptr<Balancer> Make(const std::string& strategy, const std::string& fallback = "",
                                 const StrategyLeastLoadConfig* ll = nullptr) {
    BalancingRule r;
    r.set_tag("b");
    r.add_outbound_selector("px-");
    r.set_strategy(strategy);
    r.set_fallback_tag(fallback);
    if (ll) *r.mutable_strategy_settings() = *common::serial::ToTypedMessage(ll);
    auto b = Build(r, ohm, nullptr);
    // The streamed text is evaluated only when the expectation fails, so err() is not dereferenced
    // on a successful build.
    EXPECT_TRUE(b.ok()) << b.err()->Error();
    (*b)->InjectContext(inst->ctx());
    return *b;
  }

  // Turns a failed pick into a string with the prefix "error: ", so one list comparison covers
  // tags and failures alike. Picks run in order on the same balancer, so round robin moves on by
  // one with each.
  std::vector<std::string> Picks(Balancer& b, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      auto t = b.PickOutbound();
      out.push_back(t.ok() ? *t : "error: " + t.err()->Error());
    }
    return out;
  }

  std::shared_ptr<core::Instance> inst;
  std::shared_ptr<FakeObservatory> obs;
  std::shared_ptr<features::outbound::Manager> ohm;
};

using Tags = std::vector<std::string>;

TEST(BalancerBuildTest, StrategyNames) {
  Fixture f;
  struct Case {
    std::string strategy;
    bool settings;  // a round-robin config where least load wants its own
    std::string error;
  };
  // Names are compared without regard to case but otherwise exactly: a hyphen or a trailing space
  // makes a name unknown. Least load is the one strategy here that cannot be built without
  // settings.
  const Case cases[] = {
      {"", false, ""},
      {"random", false, ""},
      {"RoundRobin", false, ""},
      {"LEASTPING", false, ""},
      {"leastload", false, "proto: not found"},
      {"leastload", true, "app/router: not a StrategyLeastLoadConfig"},
      {"least-ping", false, "app/router: unrecognized balancer type"},
      {"leastping ", false, "app/router: unrecognized balancer type"},
  };
  for (const auto& c : cases) {
    BalancingRule r;
    r.set_strategy(c.strategy);
    if (c.settings) {
      // A BalancingRule is a well-formed message of another type, so the settings can be unpacked
      // and it is the check of their type that must reject them.
      BalancingRule other;
      *r.mutable_strategy_settings() = *common::serial::ToTypedMessage(&other);
    }
    auto b = Build(r, f.ohm, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(b.ok()) << c.strategy << ": " << b.err()->Error();
    } else {
      ASSERT_FALSE(b.ok()) << c.strategy;
      EXPECT_NE(b.err()->Error().find(c.error), std::string::npos) << c.strategy << ": " << b.err()->Error();
    }
  }
  // The mixed-case name is round robin: it rotates.
  BalancingRule rr;
  rr.set_strategy("RoundRobin");
  rr.add_outbound_selector("px-");
  auto b = Build(rr, f.ohm, nullptr);
  ASSERT_TRUE(b.ok());
  (*b)->InjectContext(f.inst->ctx());
  // Four picks over three candidates show the wrap: the fourth has index 3 mod 3 = 0, which is
  // px-a again.
  EXPECT_EQ(f.Picks(**b, 4), (Tags{"px-a", "px-b", "px-c", "px-a"}));
}

// The fallback tag decides whether round robin looks at the observatory at all. With one, dead
// candidates are left out and the fallback is used when none remains; without one, all three
// rotate even if they are recorded as dead.
TEST(BalancerTest, RoundRobinFollowsLiveCandidates) {
  Fixture f;
  struct Case {
    const char* name;
    std::string fallback;
    std::vector<std::pair<std::string, std::int64_t>> states;
    int picks;
    Tags want;
  };
  // One balancer per case; the counter carries over within a case only.
  const Case cases[] = {
      {"all alive", "direct", {{"px-a", 5}, {"px-b", 5}, {"px-c", 5}}, 4, {"px-a", "px-b", "px-c", "px-a"}},
      {"unobserved count as alive", "direct", {{"px-b", -1}}, 4, {"px-a", "px-c", "px-a", "px-c"}},
      {"all dead: fallback", "direct", {{"px-a", -1}, {"px-b", -1}, {"px-c", -1}}, 2, {"direct", "direct"}},
      {"no fallback ignores the observatory", "", {{"px-a", -1}, {"px-b", -1}}, 3, {"px-a", "px-b", "px-c"}},
  };
  for (const auto& c : cases) {
    f.obs->Set(c.states);
    // A fresh balancer starts its counter at 0, so the expected lists do not depend on how many
    // picks the case before made.
    auto b = f.Make("roundrobin", c.fallback);
    EXPECT_EQ(f.Picks(*b, c.picks), c.want) << c.name;
  }

  // A candidate that dies mid-rotation: the counter (at 2 after a, b) is
  // reduced modulo the two that remain.
  f.obs->Set({{"px-a", 5}, {"px-b", 5}, {"px-c", 5}});
  auto b = f.Make("roundrobin", "direct");
  EXPECT_EQ(f.Picks(*b, 2), (Tags{"px-a", "px-b"}));
  f.obs->Set({{"px-a", 5}, {"px-b", -1}, {"px-c", 5}});
  // Two candidates remain, px-a and px-c. The counter goes 2 mod 2 = 0 for px-a, then 1 for px-c,
  // then back to 0 for px-a, and is left at 1.
  EXPECT_EQ(f.Picks(*b, 3), (Tags{"px-a", "px-c", "px-a"}));
  // An observation that fails keeps every candidate.
  f.obs->Fail(true);
  // With all three back, the counter left at 1 gives px-b, then px-c, then px-a. This also pins
  // that the reduced value is what is stored: a counter that only grew would stand at 5 here and
  // start with px-c, as 5 mod 3 = 2.
  EXPECT_EQ(f.Picks(*b, 3), (Tags{"px-b", "px-c", "px-a"}));
}

TEST(BalancerTest, RandomPicksOnlyLiveCandidatesUniformly) {
  Fixture f;
  f.obs->Set({{"px-a", 5}, {"px-b", -1}, {"px-c", 5}});
  auto b = f.Make("random", "direct");
  std::map<std::string, int> seen;
  for (const auto& t : f.Picks(*b, 2000)) ++seen[t];
  // Proves that the dead px-b was not picked even once. It has to come before the lookups below,
  // because operator[] on a map adds a missing key.
  ASSERT_EQ(seen.size(), 2u);
  // An even split of 2000 picks gives about 1000 each with a standard deviation of about 22, so a
  // bound of 850 lies more than six deviations away and does not fail by chance in practice.
  EXPECT_GT(seen["px-a"], 850);
  EXPECT_GT(seen["px-c"], 850);
  f.obs->Set({{"px-a", -1}, {"px-b", -1}, {"px-c", 5}});
  EXPECT_EQ(f.Picks(*b, 3), (Tags{"px-c", "px-c", "px-c"}));
}

TEST(BalancerTest, LeastPing) {
  Fixture f;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> states;
    std::string want;
  };
  // Ties go to the record that comes first in the observation, so px-c beats px-a here, unlike
  // least load, which orders ties by tag. Records of outbounds that are not candidates are ignored
  // however low their delay, and a candidate without a record is not chosen.
  const Case cases[] = {
      {"smallest delay", {{"px-a", 30}, {"px-b", 10}, {"px-c", 20}}, "px-b"},
      {"tie: first in the observation", {{"px-c", 10}, {"px-a", 10}}, "px-c"},
      {"dead ones never", {{"px-a", -1}, {"px-b", 40}}, "px-b"},
      {"delay at the dead mark never", {{"px-a", 99999999}, {"px-b", 100000000}}, "direct"},
      {"not a candidate", {{"direct", 1}, {"block", 1}}, "direct"},
      {"nothing observed", {}, "direct"},
  };
  auto b = f.Make("leastping", "direct");
  for (const auto& c : cases) {
    f.obs->Set(c.states);
    EXPECT_EQ(f.Picks(*b, 1).front(), c.want) << c.name;
  }
  f.obs->Set({{"px-a", 10}});
  // Asks the strategy directly with a candidate list of the test's own, so neither the selector
  // nor the fallback takes part.
  EXPECT_EQ(b->strategy().GetPrincipleTarget({"px-a", "px-b"}), (Tags{"px-a"}));

  // Starts capturing only now, so the fallbacks of the cases above cannot satisfy the two searches
  // below.
  testutil::LogCapture logs(common::log::Info);
  f.obs->Fail(true);
  // The strategy logs the observatory's failure itself and returns an empty tag. The balancer
  // therefore sees just the empty tag and gives that as its reason to fall back, which is why two
  // separate log lines are expected.
  EXPECT_EQ(f.Picks(*b, 1).front(), "direct");
  bool reported = false, fell = false;
  for (const auto& l : logs.Lines()) {
    reported |= l.find("cannot get observer report") != std::string::npos;
    fell |= l.find("fallback to [direct], due to empty tag returned") != std::string::npos;
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(fell);

  // Without a fallback an empty pick is an error.
  auto bare = f.Make("leastping");
  // The observatory is still failing at this point, so this balancer gets an empty tag as well,
  // now with nothing to fall back to.
  EXPECT_EQ(f.Picks(*bare, 1).front(), "error: app/router: balancing strategy returns empty tag");
}

// Takes milliseconds and stores nanoseconds, so a baseline of 15 becomes 15000000. A maxRTT of 0
// sets no limit: the cases that leave it out still select outbounds at 10 to 30 ms.
StrategyLeastLoadConfig LeastLoad(int expected, std::vector<std::int64_t> baselinesMs, std::int64_t maxRTTms = 0) {
  StrategyLeastLoadConfig c;
  c.set_expected(expected);
  for (auto b : baselinesMs) c.add_baselines(b * 1000000);
  c.set_maxrtt(maxRTTms * 1000000);
  return c;
}

TEST(BalancerTest, LeastLoadSelection) {
  Fixture f;
  struct Case {
    const char* name;
    StrategyLeastLoadConfig settings;
    std::vector<std::pair<std::string, std::int64_t>> states;
    Tags selected;  // GetPrincipleTarget, best first
  };
  // Not listed by delay, so the order of the results has to come from the strategy's own sorting.
  const std::vector<std::pair<std::string, std::int64_t>> three = {{"px-c", 30}, {"px-a", 10}, {"px-b", 20}};
  // With delays of 10, 20 and 30 ms, expected 2 and baselines 15 and 25, the first baseline admits
  // only px-a, one too few; the second admits px-a and px-b and ends the search. If no baseline
  // admits enough, the cheapest are taken up to the expected number, or all when there are fewer.
  // Expected 0 may select nothing if baselines are given, but counts as 1 without them. The maxRTT
  // limit itself is already too slow.
  const Case cases[] = {
      {"expected 2 reached at the second baseline", LeastLoad(2, {15, 25}), three, {"px-a", "px-b"}},
      {"first baseline suffices for one", LeastLoad(1, {15, 25}), three, {"px-a"}},
      {"no baseline: the cheapest wanted", LeastLoad(2, {}), three, {"px-a", "px-b"}},
      {"count raised to expected", LeastLoad(2, {5}), three, {"px-a", "px-b"}},
      {"expected 0 and nothing below a baseline", LeastLoad(0, {5}), three, {}},
      {"expected 0 without baselines keeps one", LeastLoad(0, {}), three, {"px-a"}},
      {"fewer nodes than expected: all", LeastLoad(5, {15}), three, {"px-a", "px-b", "px-c"}},
      {"maxRTT 1 s: 1000 ms out, 999 ms in", LeastLoad(3, {}, 1000), {{"px-a", 1000}, {"px-b", 999}}, {"px-b"}},
      {"dead and foreign never", LeastLoad(3, {}), {{"px-a", -1}, {"direct", 1}, {"px-c", 7}}, {"px-c"}},
      {"ties by tag", LeastLoad(3, {}), {{"px-c", 10}, {"px-a", 10}, {"px-b", 10}}, {"px-a", "px-b", "px-c"}},
  };
  for (const auto& c : cases) {
    f.obs->Set(c.states);
    // Made without a fallback, so an empty selection shows up as a failed pick instead of being
    // covered by another tag.
    auto b = f.Make("leastload", "", &c.settings);
    EXPECT_EQ(b->strategy().GetPrincipleTarget({"px-a", "px-b", "px-c"}), c.selected) << c.name;
    // The pick is one of the selected, or the balancer's error when none.
    auto pick = b->PickOutbound();
    if (c.selected.empty()) {
      EXPECT_FALSE(pick.ok()) << c.name;
    } else {
      ASSERT_TRUE(pick.ok()) << c.name;
      // Which of the selected tags is picked is not fixed, so only membership is checked.
      EXPECT_NE(std::find(c.selected.begin(), c.selected.end(), *pick), c.selected.end()) << c.name;
    }
  }

  // Both of the two selected are picked over many flows.
  auto s = LeastLoad(2, {15, 25});
  f.obs->Set(three);
  auto b = f.Make("leastload", "", &s);
  std::set<std::string> seen;
  for (const auto& t : f.Picks(*b, 200)) seen.insert(t);
  // Equality of the sets checks both sides: px-a and px-b each turn up at least once, and px-c, at
  // 30 ms beyond the second baseline, does not.
  EXPECT_EQ(seen, (std::set<std::string>{"px-a", "px-b"}));
}

TEST(BalancerTest, LeastLoadHealthPingTolerance) {
  Fixture f;
  auto s = LeastLoad(3, {});
  s.set_tolerance(0.25f);
  auto b = f.Make("leastload", "", &s);
  // Each record is alive with the same delay of 1, so the delay cannot explain the order.
  // Deviation and average get the same number, and that number is what ranks the outbounds once
  // health pings are present.
  auto add = [&](const char* tag, std::int64_t all, std::int64_t fail, std::int64_t devMs) {
    OutboundStatus& st = f.obs->Add();
    st.set_outbound_tag(tag);
    st.set_alive(true);
    st.set_delay(1);
    st.mutable_health_ping()->set_all(all);
    st.mutable_health_ping()->set_fail(fail);
    st.mutable_health_ping()->set_deviation(devMs * 1000000);
    st.mutable_health_ping()->set_average(devMs * 1000000);
  };
  // Add appends, so the observation is emptied first.
  f.obs->Set({});
  add("px-a", 4, 1, 30);  // 25 %: accepted
  add("px-b", 4, 2, 10);  // 50 %: over the tolerance
  add("px-c", 0, 0, 20);  // no pings counted: the ratio is not taken
  // The failure ratio is compared with the tolerance inclusively: 1 of 4 is exactly 0.25 and
  // stays, 2 of 4 is 0.5 and goes. Without that filter px-b would lead with 10 ms; with it px-c at
  // 20 ms comes before px-a at 30 ms.
  EXPECT_EQ(b->strategy().GetPrincipleTarget({"px-a", "px-b", "px-c"}), (Tags{"px-c", "px-a"}));
}

TEST(BalancerTest, WeightsScaleCosts) {
  std::vector<StrategyWeight> rules(3);
  // No value is set on this rule, so the weight is read out of the matched text, here 2.5. The
  // whole text must occur in the tag: "x2.5y" does not contain it and keeps the weight 1.
  rules[0].set_match("x2.5x");  // the number in the text is the weight
  rules[1].set_regexp(true);
  rules[1].set_match("fast-[0-9]+");
  rules[1].set_value(4);
  rules[2].set_regexp(true);
  rules[2].set_match("(");  // does not compile: no match
  WeightManager w(korrin::Context(), rules);
  struct Case {
    std::string tag;
    float weight;
  };
  const Case cases[] = {
      {"hk-x2.5x-1", 2.5f}, {"fast-12", 4.0f}, {"slow-1", 1.0f}, {"x2.5y", 1.0f},
  };
  // Created after the weight manager, so the message about the bad pattern must come from looking
  // up a weight and not from construction. The tags slow-1 and x2.5y match neither of the first
  // two rules and so get as far as the third.
  testutil::LogCapture logs(common::log::Error);
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(w.Get(c.tag), c.weight) << c.tag;
    // A cost grows with the square root of the weight: fast-12 has weight 4, so 10e6 becomes 20e6,
    // not 40e6.
    EXPECT_NEAR(w.Apply(c.tag, 10e6), 10e6 * std::sqrt(static_cast<double>(c.weight)), 1e-3) << c.tag;
  }
  bool invalid = false;
  for (const auto& l : logs.Lines()) invalid |= l.find("invalid regexp: (") != std::string::npos;
  EXPECT_TRUE(invalid);

  // In a least-load pick the weight turns a 10 ms outbound into one of
  // 15.8 ms, behind a plain 12 ms one.
  Fixture f;
  auto s = LeastLoad(2, {});
  StrategyWeight* heavy = s.add_costs();
  heavy->set_match("px-a");
  heavy->set_value(2.5f);
  f.obs->Set({{"px-a", 10}, {"px-b", 12}});
  auto b = f.Make("leastload", "", &s);
  // GetPrincipleTarget returns tags only; the concrete type is needed to see the computed costs
  // through getNodes.
  auto* ll = dynamic_cast<LeastLoadStrategy*>(&b->strategy());
  ASSERT_TRUE(ll);
  auto nodes = ll->getNodes({"px-a", "px-b"});
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Tag, "px-b");
  // The scaled cost of about 15811388.3 ns is cut to the whole number 15811388, and the comparison
  // is exact.
  EXPECT_EQ(nodes[1].RTTDeviationCost, static_cast<std::int64_t>(10e6 * std::sqrt(2.5)));
}

// A manager that cannot select handlers by prefix.
class PlainManager final : public features::outbound::Manager {
 public:
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  error AddHandler(const korrin::Context&, std::shared_ptr<features::outbound::Handler>) override { return nullptr; }
  std::shared_ptr<features::outbound::Handler> GetDefaultHandler() override { return nullptr; }
  std::shared_ptr<features::outbound::Handler> GetHandler(const std::string&) override { return nullptr; }
  std::vector<std::shared_ptr<features::outbound::Handler>> ListHandlers(const korrin::Context&) override {
    return {};
  }
  error RemoveHandler(const korrin::Context&, const std::string&) override { return nullptr; }
};

TEST(BalancerTest, SelectionErrorsAndTheFallback) {
  auto plain = std::make_shared<PlainManager>();
  BalancingRule r;
  r.add_outbound_selector("px-");
  auto bare = Build(r, plain, nullptr);
  // A manager without selection by prefix does not stop the build; the error appears at the first
  // pick.
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)->PickOutbound().err()->Error(), "app/router: outbound.Manager is not a HandlerSelector");
  r.set_fallback_tag("direct");
  auto withFallback = Build(r, plain, nullptr);
  ASSERT_TRUE(withFallback.ok());
  testutil::LogCapture logs(common::log::Info);
  // The same error that fails the balancer above is only logged here. The fallback tag is returned
  // without asking whether the manager has such a handler: this one returns null for every tag.
  EXPECT_EQ(*(*withFallback)->PickOutbound(), "direct");
  bool logged = false;
  for (const auto& l : logs.Lines()) {
    logged |= l.find("fallback to [direct], due to error: app/router: outbound.Manager is not a HandlerSelector") !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(BalancerTest, OverrideWinsEveryPick) {
  Fixture f;
  f.obs->Set({{"px-a", 5}, {"px-b", 5}, {"px-c", 5}});
  auto b = f.Make("roundrobin", "direct");
  b->Override().Put("block");  // not a candidate
  // An override is returned as it stands, although the selector does not match block and all three
  // candidates are alive.
  EXPECT_EQ(f.Picks(*b, 3), (Tags{"block", "block", "block"}));
  b->Override().Clear();
  EXPECT_EQ(f.Picks(*b, 2), (Tags{"px-a", "px-b"}));
}

TEST(BalancerTest, WithoutAnObservatoryTheCoreRefusesToStart) {
  // On threads: with its tasks on fibers the started core is not freed at
  // its end (seen under LeakSanitizer, not yet explained).
  testutil::ThreadTasks threads;
  app::LinkAll();
  core::Config c;
  app::dispatcher::Config dc;
  *c.add_app() = *common::serial::ToTypedMessage(&dc);
  app::proxyman::OutboundConfig om;
  *c.add_app() = *common::serial::ToTypedMessage(&om);
  Config rc;
  auto* br = rc.add_balancing_rule();
  br->set_tag("b");
  // The selector is a prefix, so "d" is enough to match the outbound direct.
  br->add_outbound_selector("d");
  br->set_strategy("leastping");
  *c.add_app() = *common::serial::ToTypedMessage(&rc);
  *c.add_outbound() = testutil::Outbound("direct", proxy::freedom::Config());
  auto inst = core::Instance::NewWithContext(korrin::Context(), c);
  // The missing observatory is already noticed while the instance is created, so Start is not
  // reached.
  ASSERT_FALSE(inst.ok());
  EXPECT_NE(inst.err()->Error().find("not all dependencies are resolved."), std::string::npos)
      << inst.err()->Error();

  // With the observatory configured the same core starts, and the balancer
  // reads the observatory's records (the probe goes nowhere: dead).
  core::app::observatory::Config oc;
  oc.add_subject_selector("direct");
  oc.set_probe_url("http://127.0.0.1:9/");
  *c.add_app() = *common::serial::ToTypedMessage(&oc);
  auto with = core::Instance::NewWithContext(korrin::Context(), c);
  ASSERT_TRUE(with.ok()) << with.err()->Error();
  ASSERT_FALSE((*with)->Start());
  auto o = (*with)->GetFeature<features::extension::Observatory>();
  ASSERT_TRUE(o);
  // Probing goes on in the background after the start, so the first record may take a while. The
  // wait is at most 500 times 10 ms, about 5 s; if it runs out, the loop just ends and the count
  // below fails the test.
  for (int i = 0; i < 500; ++i) {
    auto m = o->GetObservation(korrin::Context());
    if (dynamic_cast<const ObservationResult&>(**m).status_size() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto m = o->GetObservation(korrin::Context());
  // Refers into the message that m owns, so m has to stay in scope as long as r is used.
  const auto& r = dynamic_cast<const ObservationResult&>(**m);
  ASSERT_EQ(r.status_size(), 1);
  EXPECT_FALSE(r.status(0).alive());
  EXPECT_FALSE((*with)->Close());
}

TEST(RouterBalancerTest, RulesPickThroughBalancers) {
  Fixture f;
  f.obs->Set({{"px-a", 30}, {"px-b", 10}, {"px-c", 20}});
  Config c;
  auto* br = c.add_balancing_rule();
  br->set_tag("fast");
  br->add_outbound_selector("px-");
  br->set_strategy("leastping");
  auto* rule = c.add_rule();
  rule->set_balancing_tag("fast");
  rule->set_rule_tag("r1");
  rule->add_inbound_tag("tun");
  Router r;
  // The router is not part of the fixture's core; it gets that core's context and outbound
  // manager, and through the context its balancers read the fake observatory.
  ASSERT_FALSE(r.Init(f.inst->ctx(), c, nullptr, f.ohm, nullptr));
  features::routing::session::Context view;
  view.Inbound = std::make_shared<common::session::Inbound>();
  // The rule matches on the inbound tag, so the routing context needs an inbound record that
  // carries it.
  view.Inbound->Tag = "tun";
  auto route = r.PickRoute(view);
  ASSERT_TRUE(route.ok()) << route.err()->Error();
  EXPECT_EQ((*route)->GetOutboundTag(), "px-b");
  EXPECT_EQ((*route)->GetRuleTag(), "r1");
  EXPECT_EQ(r.ListRule().front()->GetOutboundTag(), "");

  // Control: principle targets, override, unknown tags.
  EXPECT_EQ(*r.GetPrincipleTarget("fast"), (Tags{"px-b"}));
  EXPECT_EQ(r.GetPrincipleTarget("slow").err()->Error(), "app/router: cannot find tag");
  EXPECT_FALSE(r.SetOverrideTarget("fast", "px-c"));
  EXPECT_EQ(*r.GetOverrideTarget("fast"), "px-c");
  // The override reaches picks made through rules too: px-c wins at 20 ms although px-b is at 10
  // ms.
  EXPECT_EQ((*r.PickRoute(view))->GetOutboundTag(), "px-c");
  EXPECT_EQ(r.SetOverrideTarget("slow", "x")->Error(), "app/router: cannot find tag");

  // Nothing to pick and no fallback: the pick fails with the balancer's error.
  ASSERT_FALSE(r.SetOverrideTarget("fast", ""));
  // Least ping passes over candidates without a record, so an empty observation leaves it nothing
  // to return.
  f.obs->Set({});
  auto none = r.PickRoute(view);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err()->Error(), "app/router: balancing strategy returns empty tag");

  // A duplicate balancer tag on append fails and keeps the rules.
  Config dup;
  *dup.add_balancing_rule() = *br;
  EXPECT_EQ(r.ReloadRules(dup, true)->Error(), "app/router: duplicate balancer tag");
  EXPECT_EQ(r.ListRule().size(), 1u);
  // A rule naming a missing balancer fails.
  Config missing;
  // This config brings no balancer of its own, so the tag cannot be resolved, and the error names
  // it.
  missing.add_rule()->set_balancing_tag("nowhere");
  missing.mutable_rule(0)->add_inbound_tag("tun");
  EXPECT_EQ(r.ReloadRules(missing, false)->Error(), "app/router: balancer nowhere not found");
}

// A routing script's PickOutbound reaches the same balancers, and their
// error comes back to the script as its second result.
TEST(RouterBalancerTest, ScriptsPickThroughBalancers) {
  Fixture f;
  f.obs->Set({{"px-a", 30}, {"px-b", 10}});
  testutil::ScriptDir dir;
  Config c;
  auto* br = c.add_balancing_rule();
  br->set_tag("fast");
  br->add_outbound_selector("px-");
  br->set_strategy("leastping");
  // HandleRoute returns the outbound tag, the rule tag and an error, in that order. When the third
  // is set, PickRoute fails with it, so the script can put its own words before the balancer's
  // error.
  c.set_script(dir.Write("route.lua", R"(
local router = require('korrin.router')
function HandleRoute()
  local out, err = router.PickOutbound('fast')
  if err then return nil, nil, 'picked nothing: ' .. tostring(err) end
  return out, 'by-script'
end
)"));
  Router r;
  ASSERT_FALSE(r.Init(f.inst->ctx(), c, nullptr, f.ohm, nullptr));
  ASSERT_FALSE(r.Start());
  features::routing::session::Context view;
  view.Inbound = std::make_shared<common::session::Inbound>();
  view.Inbound->Tag = "tun";
  auto route = r.PickRoute(view);
  ASSERT_TRUE(route.ok()) << route.err()->Error();
  EXPECT_EQ((*route)->GetOutboundTag(), "px-b");
  EXPECT_EQ((*route)->GetRuleTag(), "by-script");
  // The script stays loaded; only the observation changes, and the next run of HandleRoute already
  // sees it.
  f.obs->Set({});
  auto none = r.PickRoute(view);
  ASSERT_FALSE(none.ok());
  // Looks for both parts separately: the script's own prefix shows that the error went through
  // Lua, and the balancer's text shows that it was carried over as the second result of
  // PickOutbound.
  EXPECT_NE(none.err()->Error().find("picked nothing: "), std::string::npos) << none.err()->Error();
  EXPECT_NE(none.err()->Error().find("balancing strategy returns empty tag"), std::string::npos)
      << none.err()->Error();
  EXPECT_FALSE(r.Close());
}

}  // namespace
}  // namespace korrin::app::router
