/*
 * Answers IP queries against one prefix set with an atomic reverse flag. An address is converted
 * to its numeric form and looked up in the half of the set for its family. List queries first
 * check whether the set's prefixes are short enough for a whole /24 or /64 to share one answer,
 * and if so test one address per group rather than every entry.
 */
#include "common/geodata/ip_matcher.h"

#include "common/geodata/prefix_index.h"

namespace korrin::common::geodata {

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
  // A group met again was tested already, and missed.
  PrefixIndex seen(ips.size());
  for (const IP& ip : ips) {
    auto key = KeyOf(ip);
    if (!key) continue;
    // Only keys of a grouping family enter seen; in the other family two addresses with the same
    // key can differ, so each is tested.
    if (Groups(*key) && !seen.Insert(*key).second) continue;
    if (Match(ip)) return true;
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
  PrefixIndex groups(ips.size());
  std::vector<IPValue> reps, plain;  // one address per group; the rest one by one
  for (const IP& ip : ips) {
    auto key = KeyOf(ip);
    auto v = ConvertIP(ip);
    // One invalid entry settles the answer before any address is tested.
    if (!key || !v) return false;
    if (!Groups(*key)) {
      plain.push_back(*v);
    } else if (groups.Insert(*key).second) {
      reps.push_back(*v);
    }
  }
  for (const IPValue& v : reps) {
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
  auto put = [&](std::size_t i, bool hit) {
    (hit ? out.matched : out.unmatched).push_back(ips[i]);
  };
  if (!GroupsAny()) {
    for (std::size_t i = 0; i < ips.size(); ++i) {
      if (auto v = ConvertIP(ips[i])) put(i, Test(*v));
    }
    return out;
  }
  // Each group's first address answers for the group.
  PrefixIndex groups(ips.size());
  std::vector<char> group_hit;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    auto key = KeyOf(ips[i]);
    auto v = ConvertIP(ips[i]);
    if (!key || !v) continue;  // dropped
    if (!Groups(*key)) {
      put(i, Test(*v));
      continue;
    }
    auto [g, fresh] = groups.Insert(*key);
    if (fresh) group_hit.push_back(Test(*v));
    put(i, group_hit[g]);
  }
  return out;
}

}  // namespace korrin::common::geodata
