#include "common/geodata/ip_matcher.h"

#include <unordered_map>
#include <unordered_set>

namespace korrin::common::geodata {
namespace {

// The entries of one /24 or /64 group: rep stands for all of them.
struct ipBucket {
  explicit ipBucket(const IPValue& r) : rep(r) { ips.reserve(4); }
  IPValue rep;
  std::vector<std::size_t> ips;  // positions in the input, in input order
};

}  // namespace

HeuristicIPMatcher::HeuristicIPMatcher(std::shared_ptr<const IPSet> set, bool reverse)
    : set_(std::move(set)), reverse_(reverse ? 1 : 0) {}

bool HeuristicIPMatcher::Test(const IPValue& v) const {
  bool reverse = reverse_.load(std::memory_order_relaxed) != 0;
  if (v.v4) return set_->max4 != kNoPrefix && set_->ipv4.Contains(v.a4) != reverse;
  return set_->max6 != kNoPrefix && set_->ipv6.Contains(v.a6) != reverse;
}

bool HeuristicIPMatcher::Match(std::span<const std::uint8_t> ip) const {
  auto v = ConvertIP(ip);
  return v && Test(*v);
}

bool HeuristicIPMatcher::AnyMatch(IPList ips) const {
  if (ips.empty()) return false;
  if (ips.size() == 1) return Match(ips[0]);
  if (!GroupsAny()) {
    for (const IP& ip : ips) {
      if (Match(ip)) return true;
    }
    return false;
  }
  std::unordered_set<PrefixKey, PrefixKeyHash> missed;
  missed.reserve(ips.size());
  for (const IP& ip : ips) {
    auto key = KeyOf(ip);
    if (!key) continue;
    bool grouped = Groups(*key);
    if (grouped && missed.count(*key)) continue;
    if (Match(ip)) return true;
    if (grouped) missed.insert(*key);
  }
  return false;
}

bool HeuristicIPMatcher::Matches(IPList ips) const {
  if (ips.empty()) return false;
  if (ips.size() == 1) return Match(ips[0]);
  if (!GroupsAny()) {
    for (const IP& ip : ips) {
      if (!Match(ip)) return false;
    }
    return true;
  }
  std::unordered_map<PrefixKey, IPValue, PrefixKeyHash> reps;
  reps.reserve(ips.size());
  std::vector<IPValue> plain;
  for (const IP& ip : ips) {
    auto key = KeyOf(ip);
    auto v = ConvertIP(ip);
    if (!key || !v) return false;
    if (Groups(*key)) {
      reps.try_emplace(*key, *v);
    } else {
      plain.push_back(*v);
    }
  }
  for (const auto& [key, v] : reps) {
    if (!Test(v)) return false;
  }
  for (const IPValue& v : plain) {
    if (!Test(v)) return false;
  }
  return true;
}

FilteredIPs HeuristicIPMatcher::FilterIPs(IPList ips) const {
  FilteredIPs out;
  if (ips.empty()) return out;
  if (ips.size() == 1) {
    auto v = ConvertIP(ips[0]);
    if (v) (Test(*v) ? out.matched : out.unmatched).push_back(ips[0]);
    return out;
  }
  out.matched.reserve(ips.size());
  out.unmatched.reserve(ips.size());
  auto put = [&](std::size_t i, bool hit) { (hit ? out.matched : out.unmatched).push_back(ips[i]); };
  if (!GroupsAny()) {
    for (std::size_t i = 0; i < ips.size(); ++i) {
      if (auto v = ConvertIP(ips[i])) put(i, Test(*v));
    }
    return out;
  }
  std::unordered_map<PrefixKey, std::size_t, PrefixKeyHash> where;
  where.reserve(ips.size());
  std::vector<ipBucket> buckets;
  std::vector<std::pair<std::size_t, IPValue>> plain;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    auto key = KeyOf(ips[i]);
    auto v = ConvertIP(ips[i]);
    if (!key || !v) continue;
    if (!Groups(*key)) {
      plain.emplace_back(i, *v);
      continue;
    }
    auto [it, fresh] = where.try_emplace(*key, buckets.size());
    if (fresh) buckets.emplace_back(*v);
    buckets[it->second].ips.push_back(i);
  }
  for (const ipBucket& b : buckets) {
    bool hit = Test(b.rep);
    for (std::size_t i : b.ips) put(i, hit);
  }
  for (const auto& [i, v] : plain) put(i, Test(v));
  return out;
}

}  // namespace korrin::common::geodata
