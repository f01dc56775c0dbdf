// Build cost, memory and lookup rate of the minimal-perfect-hash domain group,
// against the obvious alternative: std::unordered_set and a walk over the
// name's parent domains. Names are generated (seeded) or taken from the shared
// China, ad and tracker lists.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/strmatcher/matchers.h"
#include "common/strmatcher/mph_group.h"
#include "common/strmatcher/mph_value_matcher.h"

namespace {

namespace sm = korrin::common::strmatcher;

// With domain set, the rule matches the name and its subdomains; otherwise it matches that exact
// name only.
struct Rule {
  bool domain;
  std::string name;
};

// Two or three random labels under a common top-level domain.
std::vector<Rule> GeneratedRules(std::size_t n, std::uint64_t seed) {
  static const char* kTlds[] = {"com", "net", "org", "cn", "io", "de", "co.uk", "com.cn"};
  // The generator is seeded and used without library distributions, so the same n and seed give
  // the same list on each call. The benchmarks rely on this to compare both structures on equal
  // names. Duplicates are not removed.
  std::mt19937_64 rng(seed);
  auto label = [&] {
    std::string l;
    // Lengths run from 3 to 12. The first character comes from the 26 letters, later ones from all
    // 37 characters, so a label never starts with a digit or hyphen.
    std::size_t len = 3 + rng() % 10;
    for (std::size_t i = 0; i < len; ++i)
      l += "abcdefghijklmnopqrstuvwxyz0123456789-"[rng() % (i ? 37 : 26)];
    return l;
  };
  std::vector<Rule> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = label();
    if (rng() % 3 == 0) name = label() + "." + name;
    name += ".";
    // The modulus must equal the number of entries in kTlds.
    name += kTlds[rng() % 8];
    out.push_back({rng() % 2 == 0, std::move(name)});
  }
  return out;
}

std::filesystem::path RulesDir() {
  if (const char* env = std::getenv("TIVANE_RULES_DIR")) return env;
  // bench/ sits in the project root, beside which the shared data lives.
  return std::filesystem::path(TIVANE_SOURCE_DIR) / ".." / "shared" / "data" / "rules";
}

std::vector<Rule> RealRules() {
  std::vector<Rule> out;
  for (const char* file : {"cn-domains.txt", "ads.txt", "trackers.txt"}) {
    // A file that cannot be opened yields no lines and is passed over; callers test for an empty
    // result to detect absent lists.
    std::ifstream in(RulesDir() / file);
    std::string line;
    while (std::getline(in, line)) {
      // Only these two prefixes are taken and other lines are ignored. "domain:example.com"
      // becomes {true, "example.com"}.
      if (line.starts_with("domain:")) out.push_back({true, line.substr(7)});
      if (line.starts_with("full:")) out.push_back({false, line.substr(5)});
    }
  }
  return out;
}

// Half hits (the names, subdomains of them), half misses.
std::vector<std::string> Queries(const std::vector<Rule>& rules, std::size_t n,
                                 std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Misses come from another seed but are not checked against the rules, so a chance hit is
  // possible.
  auto misses = GeneratedRules(n / 2, seed + 1);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    // Odd positions are misses, so the two kinds alternate. With n = 65536 the last index, 65535,
    // uses misses[32767], the final one.
    if (i % 2) {
      out.push_back("www." + misses[i / 2].name);
      continue;
    }
    // Needs a non-empty rule list, since the modulus would otherwise be zero; the callers return
    // early in that case.
    const Rule& r = rules[rng() % rules.size()];
    // Only a domain rule may get the "cdn." prefix, about every second time: under a full rule the
    // subdomain would not match.
    out.push_back(r.domain && rng() % 2 ? "cdn." + r.name : r.name);
  }
  return out;
}

// Allocated bytes, the large blocks that malloc maps on their own included.
std::size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

std::unique_ptr<sm::MphMatcherGroup> BuildMph(const std::vector<Rule>& rules, bool one_value) {
  auto g = sm::NewMphMatcherGroup();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Either all rules share the value 0, or each carries its own index, which gives the group as
    // many distinct values as there are rules.
    auto v = static_cast<std::uint32_t>(one_value ? 0 : i);
    if (rules[i].domain) {
      g->AddDomainMatcher(rules[i].name, v);
    } else {
      g->AddFullMatcher(rules[i].name, v);
    }
  }
  // Build comes after the last rule is added and before any lookup. A failure aborts the whole
  // program, as no figure could be trusted after it.
  if (auto err = g->Build()) std::abort();
  return g;
}

struct HashSets {
  // is_transparent here, together with std::equal_to<>, lets the sets be searched by string_view,
  // so the parent walk creates no temporary std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;
  Set exact, domain;

  explicit HashSets(const std::vector<Rule>& rules) {
    for (const auto& r : rules) (r.domain ? domain : exact).insert(r.name);
  }
  // The exact set is asked for the whole name only, the domain set for the name and each parent.
  // "cdn.example.com" is tried whole, then as "example.com", then as "com", stopping at the first
  // hit.
  bool MatchAny(std::string_view name) const {
    if (exact.contains(name) || domain.contains(name)) return true;
    for (std::size_t dot = name.find('.'); dot != std::string_view::npos;
         dot = name.find('.', dot + 1)) {
      if (domain.contains(name.substr(dot + 1))) return true;
    }
    return false;
  }
};

void MphBuild(benchmark::State& state, const std::vector<Rule>& rules, bool one_value) {
  std::size_t held = 0, heap = 0;
  for (auto _ : state) {
    // The group is freed at the end of each iteration, so the time covers building and freeing,
    // and the next reading starts without the old group. The counters keep the values of the last
    // iteration.
    std::size_t before = HeapInUse();
    auto g = BuildMph(rules, one_value);
    heap = HeapInUse() - before;
    held = g->MemoryBytes();
    benchmark::DoNotOptimize(g.get());
  }
  std::size_t text = 0;
  for (const auto& r : rules) text += r.name.size();
  state.counters["keys"] = static_cast<double>(rules.size());
  state.counters["held_bytes"] = static_cast<double>(held);
  state.counters["heap_bytes"] = static_cast<double>(heap);
  state.counters["bytes_per_key"] = static_cast<double>(held) / static_cast<double>(rules.size());
  // Bytes held beyond the characters of the names: 20000 held for 1000 names of 15000 characters
  // gives 5. Both sides become double first, so a group smaller than its text gives a negative
  // figure instead of wrapping round.
  state.counters["overhead_per_key"] =
      (static_cast<double>(held) - static_cast<double>(text)) / static_cast<double>(rules.size());
}

void BM_MphBuildGenerated(benchmark::State& state) {
  auto rules = GeneratedRules(static_cast<std::size_t>(state.range(0)), 42);
  MphBuild(state, rules, state.range(1) == 1);
}
BENCHMARK(BM_MphBuildGenerated)
    ->ArgsProduct({{100'000, 1'000'000}, {1, 0}})
    ->ArgNames({"names", "one_value"})
    ->Unit(benchmark::kMillisecond);

void BM_MphBuildRealLists(benchmark::State& state) {
  auto rules = RealRules();
  if (rules.empty()) return state.SkipWithError("rule lists not found");
  MphBuild(state, rules, state.range(0) == 1);
}
BENCHMARK(BM_MphBuildRealLists)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("one_value")
    ->Unit(benchmark::kMillisecond);

void BM_UnorderedSetBuild(benchmark::State& state) {
  // Same generator arguments as BM_MphBuildGenerated, hence the same names.
  auto rules = GeneratedRules(static_cast<std::size_t>(state.range(0)), 42);
  std::size_t heap = 0;
  for (auto _ : state) {
    std::size_t before = HeapInUse();
    HashSets sets(rules);
    heap = HeapInUse() - before;
    benchmark::DoNotOptimize(&sets);
  }
  state.counters["heap_bytes"] = static_cast<double>(heap);
  // Taken from heap growth, whereas MphBuild divides what the group itself reports. For a like
  // comparison use heap_bytes of both.
  state.counters["bytes_per_key"] = static_cast<double>(heap) / static_cast<double>(rules.size());
}
BENCHMARK(BM_UnorderedSetBuild)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->ArgName("names")
    ->Unit(benchmark::kMillisecond);

template <class Lookup>
void RunLookups(benchmark::State& state, const std::vector<std::string>& queries, Lookup lookup) {
  // Queries are walked in a circle and must not be empty. Summing the hits and handing the sum to
  // DoNotOptimize keeps the compiler from dropping the lookups.
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += lookup(queries[i]);
    if (++i == queries.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Lookup sets: 0 = 100k generated, 1 = 1M generated, 2 = the real lists.
const std::vector<Rule>& LookupRules(std::int64_t which) {
  // The first call fills all three lists, whichever is asked for, so even set 0 waits for the
  // million names. This happens before any timed loop, and later cases share the lists.
  static const auto g100k = GeneratedRules(100'000, 42);
  static const auto g1m = GeneratedRules(1'000'000, 42);
  static const auto real = RealRules();
  return which == 0 ? g100k : (which == 1 ? g1m : real);
}

void BM_MphMatchAny(benchmark::State& state) {
  const auto& rules = LookupRules(state.range(0));
  if (rules.empty()) return state.SkipWithError("rule lists not found");
  auto g = BuildMph(rules, true);
  // The three lookup benchmarks use the same count and seed, so for a given set they answer
  // identical queries.
  auto queries = Queries(rules, 1 << 16, 7);
  RunLookups(state, queries, [&](const std::string& q) { return g->MatchAny(q); });
}
BENCHMARK(BM_MphMatchAny)->DenseRange(0, 2)->ArgName("set");

void BM_MphMatch(benchmark::State& state) {
  const auto& rules = LookupRules(state.range(0));
  if (rules.empty()) return state.SkipWithError("rule lists not found");
  // Match returns values, so each rule keeps its own here, unlike in BM_MphMatchAny.
  auto g = BuildMph(rules, false);
  auto queries = Queries(rules, 1 << 16, 7);
  RunLookups(state, queries, [&](const std::string& q) { return !g->Match(q).empty(); });
}
BENCHMARK(BM_MphMatch)->DenseRange(0, 2)->ArgName("set");

void BM_UnorderedSetMatchAny(benchmark::State& state) {
  const auto& rules = LookupRules(state.range(0));
  if (rules.empty()) return state.SkipWithError("rule lists not found");
  HashSets sets(rules);
  auto queries = Queries(rules, 1 << 16, 7);
  RunLookups(state, queries, [&](const std::string& q) { return sets.MatchAny(q); });
}
BENCHMARK(BM_UnorderedSetMatchAny)->DenseRange(0, 2)->ArgName("set");

// The composite as routing uses it: the real lists plus a few keywords and
// regular expressions.
void BM_MphValueMatcherRealLists(benchmark::State& state) {
  const auto& rules = LookupRules(2);
  if (rules.empty()) return state.SkipWithError("rule lists not found");
  auto m = sm::NewMphValueMatcher();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto made = sm::New(rules[i].domain ? sm::Type::Domain : sm::Type::Full, rules[i].name);
    // List rules share the values 0 to 2, keywords get 3 and expressions 4, so a name can match
    // under several values.
    m->Add(*made, static_cast<std::uint32_t>(i % 3));
  }
  for (const char* kw : {"adserver", "tracking", "analytics", "doubleclick"})
    m->Add(*sm::New(sm::Type::Substr, kw), 3);
  for (const char* re : {"^ad[0-9]+\\.", "\\.cn$", "^(www\\.)?ads?\\."})
    m->Add(*sm::New(sm::Type::Regex, re), 4);
  if (m->Build()) std::abort();
  auto queries = Queries(rules, 1 << 16, 7);
  RunLookups(state, queries, [&](const std::string& q) { return !m->Match(q).empty(); });
}
BENCHMARK(BM_MphValueMatcherRealLists);

}  // namespace
