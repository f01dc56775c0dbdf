/*
 * Combines several prefix-set matchers into one that matches an address when some member does.
 * Matches and FilterIPs convert the whole list once, then ask the members in turn through a view
 * that suits each: one representative per /24 or /64 where its prefixes allow that, otherwise
 * entry by entry. AnyMatch converts as it goes, so that it can stop at the first hit. Views and
 * converted entries belong to a single query and are shared by its members.
 */
#include <cassert>
#include <optional>

#include "common/geodata/ip_matcher.h"
#include "common/geodata/prefix_index.h"

namespace korrin::common::geodata {
namespace {

// One query's converted entries; invalid ones have neither key nor value.
struct Entries {
  // keys[i] and values[i] belong to ips[i]; the views and the taken flags use the same index.
  explicit Entries(IPList ips) {
    keys.reserve(ips.size());
    values.reserve(ips.size());
    for (const IP& ip : ips) {
      keys.push_back(KeyOf(ip));
      values.push_back(ConvertIP(ip));
    }
  }
  bool AnyInvalid() const {
    for (const auto& k : keys) {
      if (!k) return true;
    }
    return false;
  }
  std::vector<std::optional<PrefixKey>> keys;
  std::vector<std::optional<IPValue>> values;
};

constexpr std::uint32_t kNoGroup = ~std::uint32_t{0};

// A family's entries as one member wants them: grouped by /24 or /64, a
// representative per group, or one by one.
struct FamilyView {
  std::vector<std::size_t> reps;        // grouped: the first entry of each group
  std::vector<std::uint32_t> group_of;  // grouped: each entry's group, kNoGroup outside the family
  std::vector<std::size_t> singles;     // one by one: the family's entries
};

// The views of one query, each built once, when the first member needs it.
class ipViews {
 public:
  explicit ipViews(const Entries& e) : entries_(e) {}

  // The reference stays valid across later calls, because a slot of the fixed array is filled once
  // and not replaced.
  const FamilyView& Get(std::uint8_t family, bool grouped) {
    std::optional<FamilyView>& slot = views_[family == 4 ? 0 : 1][grouped ? 1 : 0];
    if (!slot) slot = Build(family, grouped);
    return *slot;
  }

 private:
  FamilyView Build(std::uint8_t family, bool grouped) const {
    FamilyView v;
    const std::size_t n = entries_.keys.size();
    if (!grouped) {
      for (std::size_t i = 0; i < n; ++i) {
        if (entries_.keys[i] && entries_.keys[i]->family == family) v.singles.push_back(i);
      }
      return v;
    }
    PrefixIndex groups(n);
    v.group_of.assign(n, kNoGroup);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& k = entries_.keys[i];
      if (!k || k->family != family) continue;
      auto [g, fresh] = groups.Insert(*k);
      if (fresh) v.reps.push_back(i);
      v.group_of[i] = g;
    }
    return v;
  }

  const Entries& entries_;
  std::optional<FamilyView> views_[2][2];  // [IPv4, IPv6][one by one, grouped]
};

bool GroupsFamily(const HeuristicIPMatcher& m, std::uint8_t family) {
  return family == 4 ? m.Groups4() : m.Groups6();
}

}  // namespace

// buildOptimizedIPMatcher keeps these bounds: it returns a lone matcher unwrapped and makes at
// most one per each of its four rule groups.
HeuristicMultiIPMatcher::HeuristicMultiIPMatcher(
    std::vector<std::unique_ptr<HeuristicIPMatcher>> matchers)
    : matchers_(std::move(matchers)) {
  assert(matchers_.size() >= 2 && matchers_.size() <= 4);
}

bool HeuristicMultiIPMatcher::Match(std::span<const std::uint8_t> ip) const {
  auto v = ConvertIP(ip);
  if (!v) return false;
  for (const auto& m : matchers_) {
    if (m->Test(*v)) return true;
  }
  return false;
}

void HeuristicMultiIPMatcher::SetReverse(bool reverse) {
  for (auto& m : matchers_) m->SetReverse(reverse);
}

// Flips each member from its own flag, so a plain and a negated member that differ still differ
// afterwards; SetReverse makes them equal.
void HeuristicMultiIPMatcher::ToggleReverse() {
  for (auto& m : matchers_) m->ToggleReverse();
}

bool HeuristicMultiIPMatcher::AnyMatch(IPList ips) const {
  if (ips.empty()) return false;
  if (ips.size() == 1) return Match(ips[0]);
  bool any_groups = false;
  for (const auto& m : matchers_) any_groups = any_groups || m->GroupsAny();
  // A group met again was tested against every member already, and missed.
  PrefixIndex seen(any_groups ? ips.size() : 0);
  for (const IP& ip : ips) {
    std::optional<PrefixKey> key;
    bool again = false;
    if (any_groups) {
      key = KeyOf(ip);
      if (!key) continue;
      again = !seen.Insert(*key).second;
    }
    auto v = ConvertIP(ip);
    if (!v) continue;
    for (const auto& m : matchers_) {
      // A member with longer prefixes can tell two addresses of one group apart, so it still tests
      // this one.
      if (again && m->Groups(*key)) continue;
      if (m->Test(*v)) return true;
    }
  }
  return false;
}

bool HeuristicMultiIPMatcher::Matches(IPList ips) const {
  if (ips.empty()) return false;
  if (ips.size() == 1) return Match(ips[0]);
  Entries entries(ips);
  if (entries.AnyInvalid()) return false;
  ipViews views(entries);
  auto passes = [&](const HeuristicIPMatcher& m, std::uint8_t family) {
    const FamilyView& v = views.Get(family, GroupsFamily(m, family));
    for (std::size_t i : v.reps) {
      if (!m.Test(*entries.values[i])) return false;
    }
    for (std::size_t i : v.singles) {
      if (!m.Test(*entries.values[i])) return false;
    }
    return true;
  };
  // Hits are not pooled across members: if one matches only the first entry and another only the
  // second, the answer is false. A family without entries has an empty view and passes.
  for (const auto& m : matchers_) {
    if (passes(*m, 4) && passes(*m, 6)) return true;
  }
  return false;
}

FilteredIPs HeuristicMultiIPMatcher::FilterIPs(IPList ips) const {
  FilteredIPs out;
  if (ips.empty()) return out;
  if (ips.size() == 1) {
    if (ConvertIP(ips[0])) (Match(ips[0]) ? out.matched : out.unmatched).push_back(ips[0]);
    return out;
  }
  Entries entries(ips);
  ipViews views(entries);
  std::vector<char> taken(ips.size(), 0);
  out.matched.reserve(ips.size());
  auto take = [&](std::size_t i) {
    taken[i] = 1;
    out.matched.push_back(ips[i]);
  };
  std::vector<char> open, hit;  // per group of the current view
  for (const auto& m : matchers_) {
    for (std::uint8_t family : {std::uint8_t{4}, std::uint8_t{6}}) {
      const FamilyView& v = views.Get(family, GroupsFamily(*m, family));
      for (std::size_t i : v.singles) {
        if (!taken[i] && m->Test(*entries.values[i])) take(i);
      }
      if (v.reps.empty()) continue;
      // Test each group that still has an entry not taken, by its first entry.
      open.assign(v.reps.size(), 0);
      for (std::size_t i = 0; i < ips.size(); ++i) {
        if (v.group_of[i] != kNoGroup && !taken[i]) open[v.group_of[i]] = 1;
      }
      hit.assign(v.reps.size(), 0);
      for (std::size_t g = 0; g < v.reps.size(); ++g)
        hit[g] = open[g] && m->Test(*entries.values[v.reps[g]]);
      for (std::size_t i = 0; i < ips.size(); ++i) {
        if (v.group_of[i] != kNoGroup && !taken[i] && hit[v.group_of[i]]) take(i);
      }
    }
  }
  out.unmatched.reserve(ips.size() - out.matched.size());
  // Unmatched entries come out IPv4 first, then IPv6; entries without a key go to neither list.
  for (std::uint8_t family : {std::uint8_t{4}, std::uint8_t{6}}) {
    for (std::size_t i = 0; i < ips.size(); ++i) {
      const auto& k = entries.keys[i];
      if (k && k->family == family && !taken[i]) out.unmatched.push_back(ips[i]);
    }
  }
  return out;
}

}  // namespace korrin::common::geodata
