// Time to build one ClientHello (key shares included), per browser family:
// each iteration builds the next preset of the family in turn.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/tls/client_hello.h"
#include "platform/tls/presets.h"

namespace {

using namespace tivane::platform::tls;

// Gathers the presets whose names begin with the family and an underscore, then builds them round
// robin, so the reported time is a mean over the family and not the cost of one preset. A family
// without presets is skipped before the loop, where the modulo would otherwise divide by zero.
void BM_BuildHello(benchmark::State& state, const std::string& family) {
  std::vector<const HelloSpec*> specs;
  for (const HelloSpec* s : AllPresets()) {
    // rfind from position 0 tests only the start of the name. The underscore stops a family from
    // taking a longer word: "qq_" accepts "qq_1" but not "qqx_1".
    if (s->name.rfind(family + "_", 0) == 0) specs.push_back(s);
  }
  if (specs.empty()) {
    state.SkipWithError("no preset in this family");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    auto hello = BuildClientHello(*specs[i], {"www.example.com"});
    if (!hello.ok()) state.SkipWithError(hello.err().ToString().c_str());
    benchmark::DoNotOptimize(hello->raw().data());
    i = (i + 1) % specs.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(std::to_string(specs.size()) + " presets");
}

BENCHMARK_CAPTURE(BM_BuildHello, chrome, std::string("chrome"));
BENCHMARK_CAPTURE(BM_BuildHello, edge, std::string("edge"));
BENCHMARK_CAPTURE(BM_BuildHello, 360, std::string("360"));
BENCHMARK_CAPTURE(BM_BuildHello, qq, std::string("qq"));
BENCHMARK_CAPTURE(BM_BuildHello, android, std::string("android"));
BENCHMARK_CAPTURE(BM_BuildHello, firefox, std::string("firefox"));
BENCHMARK_CAPTURE(BM_BuildHello, safari, std::string("safari"));
BENCHMARK_CAPTURE(BM_BuildHello, ios, std::string("ios"));

}  // namespace
