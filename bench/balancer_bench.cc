// Balancer picks per second over 100 outbounds for each strategy, beside the
// same picks over 3 outbounds in the same run. The observatory is a fixed
// record set, so only the pick itself (selection, observation copy, strategy)
// is measured.
#include <benchmark/benchmark.h>

#include "app/dispatcher/config.pb.h"
#include "app/proxyman/config.pb.h"
#include "app/router/balancing.h"
#include "common/log/log.h"
#include "common/serial/typed_message.h"
#include "core/core.h"
#include "proxy/freedom/config.pb.h"
#include "app/all.h"

namespace {

namespace router = korrin::app::router;
namespace obs = korrin::core::app::observatory;
using korrin::Result;

// Handle drops whatever reaches it and the severity stands at Error, so log output stays out of
// the figures.
struct Quiet final : korrin::common::log::Handler, korrin::common::log::SeverityLogger {
  void Handle(std::shared_ptr<const korrin::common::log::Message>) override {}
  korrin::common::log::Severity GetSeverity() const override { return korrin::common::log::Error; }
};

class FixedObservatory final : public korrin::features::extension::Observatory {
 public:
  explicit FixedObservatory(obs::ObservationResult r) : r_(std::move(r)) {}
  korrin::error Start() override { return nullptr; }
  korrin::error Close() override { return nullptr; }
  Result<std::shared_ptr<const google::protobuf::Message>> GetObservation(const korrin::Context&) override {
    // Builds a new message from r_ on each call, so the cost of a call grows with the number of
    // records. BM_ObservationCopy measures this step by itself.
    return std::shared_ptr<const google::protobuf::Message>(std::make_shared<obs::ObservationResult>(r_));
  }

 private:
  const obs::ObservationResult r_;
};

// The offset keeps the tags equally long for the sizes used here: 0 gives px-1000 and 99 gives
// px-1099.
std::string Tag(int i) { return "px-" + std::to_string(1000 + i); }

// A core with n outbounds px-*, every one alive with a delay of its own.
std::shared_ptr<korrin::core::Instance> Core(int n) {
  korrin::common::log::RegisterHandler(std::make_shared<Quiet>());
  korrin::app::LinkAll();
  korrin::core::Config c;
  korrin::app::dispatcher::Config dc;
  *c.add_app() = *korrin::common::serial::ToTypedMessage(&dc);
  korrin::app::proxyman::OutboundConfig om;
  *c.add_app() = *korrin::common::serial::ToTypedMessage(&om);
  obs::ObservationResult r;
  for (int i = 0; i < n; ++i) {
    korrin::core::OutboundHandlerConfig o;
    o.set_tag(Tag(i));
    korrin::proxy::freedom::Config f;
    *o.mutable_proxy_settings() = *korrin::common::serial::ToTypedMessage(&f);
    *c.add_outbound() = o;
    // Each outbound gets a status record under the same tag, so a strategy can match the
    // observation to the outbounds selected by "px-".
    auto* s = r.add_status();
    s->set_outbound_tag(Tag(i));
    // Indexes ending in 3 are marked dead: none of 3 outbounds, but 10 of 100 (3, 13, up to 93).
    s->set_alive(i % 10 != 3);
    // 37 shares no factor with 200, so the delays stay distinct for up to 200 outbounds and lie in
    // 20..219. Index 6 gives 20 + 222 % 200 = 42.
    s->set_delay(20 + (i * 37) % 200);
  }
  auto inst = korrin::core::Instance::NewWithContext(korrin::Context(), c);
  if (!inst.ok()) return nullptr;
  (void)(*inst)->AddFeature(std::make_shared<FixedObservatory>(r));
  // An error converts to true, so a core that was built but did not start also comes back as null,
  // and callers need one check for both failures.
  if ((*inst)->Start()) return nullptr;
  return *inst;
}

// Sets up the core and the balancer before the loop, so that only PickOutbound is timed. The
// strategy name goes into the rule as it is, and a failed setup is reported as a skipped run.
void Pick(benchmark::State& state, const char* strategy) {
  auto inst = Core(static_cast<int>(state.range(0)));
  if (!inst) {
    state.SkipWithError("core did not start");
    return;
  }
  router::BalancingRule rule;
  rule.set_tag("b");
  rule.add_outbound_selector("px-");
  rule.set_strategy(strategy);
  // The tag of index 0, so the fallback names an outbound that exists at both sizes.
  rule.set_fallback_tag("px-1000");
  router::StrategyLeastLoadConfig ll;
  ll.set_expected(3);
  ll.add_baselines(100000000);
  // Only leastload is given settings; the other strategies run with the field unset.
  if (std::string(strategy) == "leastload") *rule.mutable_strategy_settings() = *korrin::common::serial::ToTypedMessage(&ll);
  auto b = router::Build(rule, inst->GetFeature<korrin::features::outbound::Manager>(), nullptr);
  if (!b.ok()) {
    state.SkipWithError("balancer did not build");
    return;
  }
  (*b)->InjectContext(inst->ctx());
  for (auto _ : state) {
    auto t = (*b)->PickOutbound();
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
  (void)inst->Close();
}

// What every pick pays before its strategy runs: one copy of the records.
void BM_ObservationCopy(benchmark::State& state) {
  auto inst = Core(static_cast<int>(state.range(0)));
  // A core that failed to start carries its null on to here, so the check below covers that and an
  // absent feature alike.
  auto o = inst ? inst->GetFeature<korrin::features::extension::Observatory>() : nullptr;
  if (!o) {
    state.SkipWithError("core did not start");
    return;
  }
  for (auto _ : state) {
    auto r = o->GetObservation(korrin::Context());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  (void)inst->Close();
}
BENCHMARK(BM_ObservationCopy)->Arg(3)->Arg(100);

void BM_RoundRobin(benchmark::State& s) { Pick(s, "roundrobin"); }
void BM_Random(benchmark::State& s) { Pick(s, "random"); }
void BM_LeastPing(benchmark::State& s) { Pick(s, "leastping"); }
void BM_LeastLoad(benchmark::State& s) { Pick(s, "leastload"); }
BENCHMARK(BM_RoundRobin)->Arg(3)->Arg(100);
BENCHMARK(BM_Random)->Arg(3)->Arg(100);
BENCHMARK(BM_LeastPing)->Arg(3)->Arg(100);
BENCHMARK(BM_LeastLoad)->Arg(3)->Arg(100);

}  // namespace
