// IP set lookups for 10k and 100k random CIDRs, against a plain binary search
// over the same sorted, merged ranges, in the same run and on the same
// addresses; plus the matcher's byte-string path and DNS-answer filtering.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "common/geodata/ip_matcher.h"
#include "common/geodata/ip_set.h"

namespace {

using namespace korrin::common::geodata;

// The branches below test this width for 32 and treat every other value as IPv6.
template <class T>
constexpr int kBits = AddrBits<T>::value;

template <class T>
T RandomAddr(std::mt19937_64& rng) {
  if constexpr (kBits<T> == 32) {
    return static_cast<std::uint32_t>(rng());
  } else {
    // Real IPv6 lists crowd into 2000::/3.
    uint128 a = (static_cast<uint128>(rng()) << 64) | rng();
    // Dropping three random bits clears the top of the address, and setting bit 125 makes it start
    // with binary 001, so every result lies in 2000::/3.
    return (a >> 3) | (static_cast<uint128>(1) << 125);
  }
}

template <class T>
int RandomLength(std::mt19937_64& rng) {
  // Shaped like country lists: /16 to /24 (IPv4, the China list's range),
  // /19 to /64 (IPv6); 100k IPv4 prefixes then cover about an eighth of the space.
  if constexpr (kBits<T> == 32) {
    // Repeats act as weights: 24 fills 6 of the 20 slots, so about 30% of the prefixes are /24,
    // against 5% for /16.
    static const int lens[] = {16, 18, 19, 20, 20, 21, 21, 22, 22, 22,
                               22, 23, 23, 23, 24, 24, 24, 24, 24, 24};
    return lens[rng() % std::size(lens)];
  } else {
    static const int lens[] = {19, 24, 29, 32, 32, 32, 36, 40, 44, 48, 48, 56, 64};
    return lens[rng() % std::size(lens)];
  }
}

// Writes the address in network byte order, filling from the last byte back: 0x0A000001 becomes
// 10, 0, 0, 1. The result is 4 or 16 bytes long.
template <class T>
IP Bytes(T a) {
  IP out(kBits<T> / 8);
  for (int i = static_cast<int>(out.size()) - 1; i >= 0; --i, a >>= 8)
    out[i] = static_cast<std::uint8_t>(a);
  return out;
}

// The baseline: merged ranges sorted by start, one upper_bound per lookup.
template <class T>
struct SortedRanges {
  // Parallel arrays: range i runs from starts[i] to ends[i], both inclusive. Contains relies on
  // the ranges being sorted and disjoint.
  std::vector<T> starts, ends;
  bool Contains(T a) const {
    // Finds the first start above a, so only the range before it can hold a. With ranges 10-19 and
    // 40-49, 25 lands on index 1 and is checked against ends[0], 19, which rejects it.
    auto it = std::upper_bound(starts.begin(), starts.end(), a);
    if (it == starts.begin()) return false;
    return a <= ends[static_cast<std::size_t>(it - starts.begin()) - 1];
  }
};

// One random list in both forms, with the addresses to look up. queries and query_bytes hold the
// same address at the same index.
template <class T>
struct Fixture {
  std::shared_ptr<const IPSet> set;
  SortedRanges<T> sorted;
  std::vector<T> queries;
  std::vector<IP> query_bytes;
};

// Builds the fixture for a type and size on first use, then returns the cached one, so benchmarks
// of the same type and size share ranges and queries. The seed depends only on n and the width,
// which makes runs repeatable. References stay valid because std::map doesn't move its elements on
// insert.
template <class T>
const Fixture<T>& Get(std::size_t n) {
  static std::map<std::size_t, Fixture<T>> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Fixture<T>& f = cache[n];
  std::mt19937_64 rng(n * 31 + kBits<T>);
  std::vector<CIDR> cidrs(n);
  std::vector<std::pair<T, T>> ranges;
  for (auto& c : cidrs) {
    int len = RandomLength<T>(rng);
    T a = RandomAddr<T>(rng);
    // Mask of the host bits: a /24 in IPv4 gives (1 << 8) - 1 = 255. Clearing these bits in a
    // gives the first address of the range, and setting them gives the last.
    T host = len == kBits<T> ? T{0} : static_cast<T>((T{1} << (kBits<T> - len)) - 1);
    a &= ~host;
    IP b = Bytes(a);
    c.set_ip(std::string(b.begin(), b.end()));
    c.set_prefix(static_cast<std::uint32_t>(len));
    ranges.emplace_back(a, a | host);
  }
  std::vector<const CIDR*> ptrs;
  // The pointers refer into cidrs, which must not grow after this.
  for (const auto& c : cidrs) ptrs.push_back(&c);
  IPSetFactory factory;
  f.set = factory.CreateFromCIDRs(ptrs).value();
  // The merge below compares each range only with the last one kept, so it needs them in order of
  // start.
  std::sort(ranges.begin(), ranges.end());
  for (const auto& [s, e] : ranges) {
    T top = static_cast<T>(~T{0});
    // Joins ranges that overlap or touch: 10-19 and 20-29 become 10-29. The test against top comes
    // first because adding 1 to the highest address would wrap to 0 and hide an overlap.
    if (!f.sorted.ends.empty() && (f.sorted.ends.back() == top || s <= f.sorted.ends.back() + 1)) {
      // A range may lie inside the one before it, so the larger end is kept: 12-15 after 10-29
      // leaves 29.
      f.sorted.ends.back() = std::max(f.sorted.ends.back(), e);
      continue;
    }
    f.sorted.starts.push_back(s);
    f.sorted.ends.push_back(e);
  }
  // Half the addresses inside some range, half anywhere.
  for (int i = 0; i < (1 << 20); ++i) {
    T a;
    if (i % 2) {
      auto& [s, e] = ranges[rng() % ranges.size()];
      // Adds an offset below the range's size, 0 to 255 for a /24. The + 1 can't wrap to zero, as
      // no generated prefix is shorter than /16 or /19.
      a = s + static_cast<T>(RandomAddr<T>(rng) % (static_cast<T>(e - s) + 1));
    } else {
      a = RandomAddr<T>(rng);
    }
    f.queries.push_back(a);
    f.query_bytes.push_back(Bytes(a));
  }
  const auto& fam = [&]() -> const AddrSet<T>& {
    if constexpr (kBits<T> == 32) {
      return f.set->ipv4;
    } else {
      return f.set->ipv6;
    }
  }();
  // Checks every query against both structures before anything is timed, so a disagreement stops
  // the program instead of giving a meaningless comparison.
  for (T a : f.queries) {
    if (fam.Contains(a) != f.sorted.Contains(a)) {
      std::fprintf(stderr,
                   "set and baseline disagree: bits %d n %zu set %d base %d ranges %zu/%zu\n",
                   kBits<T>, n, fam.Contains(a), f.sorted.Contains(a), fam.RangeCount(),
                   f.sorted.starts.size());
      std::abort();
    }
  }
  return f;
}

// Returns a reference into s, so s must outlive it; the cached fixture sees to that for the
// benchmarks.
template <class T>
const AddrSet<T>& Family(const IPSet& s) {
  if constexpr (kBits<T> == 32) {
    return s.ipv4;
  } else {
    return s.ipv6;
  }
}

template <class T>
void BM_IPSetContains(benchmark::State& state) {
  const auto& f = Get<T>(static_cast<std::size_t>(state.range(0)));
  const AddrSet<T>& set = Family<T>(*f.set);
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    // The mask stands in for a modulo and works only because the query count, 1 << 20, is a power
    // of two.
    hits += set.Contains(f.queries[i++ & (f.queries.size() - 1)]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  state.counters["ranges"] = static_cast<double>(set.RangeCount());
}

// Walks the same queries in the same order as BM_IPSetContains, so the two times compare directly.
template <class T>
void BM_BinarySearch(benchmark::State& state) {
  const auto& f = Get<T>(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += f.sorted.Contains(f.queries[i++ & (f.queries.size() - 1)]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  state.counters["ranges"] = static_cast<double>(f.sorted.starts.size());
}

// The whole path a caller takes: byte string in, conversion, set, reverse flag.
void BM_MatcherMatch4(benchmark::State& state) {
  const auto& f = Get<std::uint32_t>(static_cast<std::size_t>(state.range(0)));
  HeuristicIPMatcher m(f.set, false);
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += m.Match(f.query_bytes[i++ & (f.query_bytes.size() - 1)]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}

// DNS answers: 8 addresses, most in one /24.
void BM_FilterDNSAnswer4(benchmark::State& state) {
  const auto& f = Get<std::uint32_t>(static_cast<std::size_t>(state.range(0)));
  HeuristicIPMatcher m(f.set, false);
  std::vector<std::vector<IP>> answers;
  for (std::size_t k = 0; k < 4096; ++k) {
    std::vector<IP> a;
    IP base = f.query_bytes[k];
    for (int j = 0; j < 8; ++j) {
      // The first six addresses share the base's /24, with last bytes 0, 17, 34, 51, 68 and 85.
      // The other two come from elsewhere in the queries: entries 6 and 7 for k = 0, 13 and 14 for
      // k = 1.
      IP ip = j < 6 ? base : f.query_bytes[(k * 7 + j) & (f.query_bytes.size() - 1)];
      if (j < 6) ip[3] = static_cast<std::uint8_t>(j * 17);
      a.push_back(ip);
    }
    answers.push_back(std::move(a));
  }
  std::size_t i = 0, matched = 0;
  for (auto _ : state) {
    // The mask 4095 must stay one less than the number of answers built above.
    matched += m.FilterIPs(answers[i++ & 4095]).matched.size();
  }
  benchmark::DoNotOptimize(matched);
  // Counts addresses, not answers, so the rate compares with the single lookups.
  state.SetItemsProcessed(state.iterations() * 8);
  state.SetLabel(f.set->max4 <= kGroup4 ? "grouped by /24" : "address by address");
}

// Times the factory alone, since the CIDRs are made before the loop. Unlike in Get, their host
// bits are left set. Each result is destroyed within its iteration, so freeing it is timed too.
void BM_BuildIPSet4(benchmark::State& state) {
  std::mt19937_64 rng(99);
  std::vector<CIDR> cidrs(static_cast<std::size_t>(state.range(0)));
  for (auto& c : cidrs) {
    IP b = Bytes(RandomAddr<std::uint32_t>(rng));
    c.set_ip(std::string(b.begin(), b.end()));
    c.set_prefix(static_cast<std::uint32_t>(RandomLength<std::uint32_t>(rng)));
  }
  std::vector<const CIDR*> ptrs;
  for (const auto& c : cidrs) ptrs.push_back(&c);
  IPSetFactory factory;
  for (auto _ : state) benchmark::DoNotOptimize(factory.CreateFromCIDRs(ptrs));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Each pair of set and baseline uses the same sizes and so the same fixtures. These are built
// before the timed loop starts.
BENCHMARK(BM_IPSetContains<std::uint32_t>)->Name("IPSetContains/v4")->Arg(10000)->Arg(100000);
BENCHMARK(BM_BinarySearch<std::uint32_t>)->Name("BinarySearch/v4")->Arg(10000)->Arg(100000);
BENCHMARK(BM_IPSetContains<uint128>)->Name("IPSetContains/v6")->Arg(10000)->Arg(100000);
BENCHMARK(BM_BinarySearch<uint128>)->Name("BinarySearch/v6")->Arg(10000)->Arg(100000);
BENCHMARK(BM_MatcherMatch4)->Arg(10000)->Arg(100000);
BENCHMARK(BM_FilterDNSAnswer4)->Arg(10000)->Arg(100000);
BENCHMARK(BM_BuildIPSet4)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
