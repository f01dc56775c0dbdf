// The domain registry: building a matcher from a site list of 100k names
// (streamed from a generated file and compiled), the same build when the
// compiled matcher is already held (a cache hit), and lookups through the
// swappable matcher against the compiled one. The file lives in a temporary
// asset directory removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/geodata/domain_registry.h"
#include "common/geodata/rule_parser.h"
#include "common/log/log.h"

namespace {

using namespace korrin::common::geodata;

constexpr int kNames = 100'000;

// The engine logs at Warning or above, so the cache's Debug lines are
// dropped before they are formatted.
struct Quiet final : korrin::common::log::Handler, korrin::common::log::SeverityLogger {
  void Handle(std::shared_ptr<const korrin::common::log::Message>) override {}
  korrin::common::log::Severity GetSeverity() const override {
    return korrin::common::log::Warning;
  }
};

std::string Label(std::mt19937_64& rng) {
  std::string l;
  std::size_t len = 3 + rng() % 10;
  for (std::size_t i = 0; i < len; ++i)
    l += "abcdefghijklmnopqrstuvwxyz0123456789-"[rng() % (i ? 37 : 26)];
  return l;
}

struct Assets {
  std::string dir;
  std::vector<std::string> names;  // every listed name, then as many unlisted ones
  Assets() {
    char tmpl[] = "/tmp/domain-registry-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    static const char* kTlds[] = {"com", "net", "org", "cn", "io", "com.cn"};
    std::mt19937_64 rng(42);
    GeoSiteList list;
    GeoSite* big = list.add_entry();
    big->set_code("BIG");
    for (int i = 0; i < kNames; ++i) {
      std::string name = Label(rng) + "." + Label(rng) + "." + kTlds[rng() % 6];
      Domain* d = big->add_domain();
      d->set_type(i % 4 ? Domain::RootDomain : Domain::Full);
      d->set_value(name);
      names.push_back(i % 4 ? "www." + name : name);
    }
    for (int i = 0; i < kNames; ++i) names.push_back(Label(rng) + ".unlisted.net");
    std::ofstream(dir + "/geosite.dat", std::ios::binary) << list.SerializeAsString();
    setenv("korrin.location.asset", dir.c_str(), 1);
    korrin::common::log::RegisterHandler(std::make_shared<Quiet>());
  }
  ~Assets() {
    unlink((dir + "/geosite.dat").c_str());
    rmdir(dir.c_str());
  }
  static const Assets& Get() {
    static Assets a;
    return a;
  }
};

std::vector<DomainRule> BigRules() {
  return ParseDomainRules({"geosite:big"}, Domain::RootDomain).value();
}

void BM_BuildMiss100k(benchmark::State& state) {
  Assets::Get();
  auto rules = BigRules();
  DomainRegistry registry;
  for (auto _ : state) {
    auto m = registry.BuildDomainMatcher(rules);  // dropped at once: the next build misses
    if (!m.ok()) state.SkipWithError(m.err()->Error().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * kNames);
}
BENCHMARK(BM_BuildMiss100k)->Unit(benchmark::kMillisecond);

void BM_BuildHit100k(benchmark::State& state) {
  Assets::Get();
  auto rules = BigRules();
  DomainRegistry registry;
  auto held = registry.BuildDomainMatcher(rules).value();
  for (auto _ : state) {
    auto m = registry.BuildDomainMatcher(rules);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_BuildHit100k)->Unit(benchmark::kMicrosecond);

// Lookups of listed and unlisted names, through the swappable matcher (arg 1)
// or on the compiled one it holds (arg 0); threads show the reader counters.
void BM_Match(benchmark::State& state) {
  const Assets& a = Assets::Get();
  static auto held = GlobalDomainRegistry().BuildDomainMatcher(BigRules()).value();
  DomainMatcherPtr compiled = held->Current();
  const DomainMatcher& m = state.range(0) ? static_cast<const DomainMatcher&>(*held) : *compiled;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919, hits = 0;
  for (auto _ : state) {
    hits += m.MatchAny(a.names[i % a.names.size()]);
    i += 104729;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Match)->Arg(0)->Arg(1)->ThreadRange(1, 4);

}  // namespace
