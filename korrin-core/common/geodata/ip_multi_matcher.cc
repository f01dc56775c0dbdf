#include <cassert>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/geodata/ip_matcher.h"

namespace korrin::common::geodata {
namespace {

// One query's converted entries; invalid ones have neither key nor value.
struct Entries {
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

// A family's entries as one member wants them: grouped by /24 or /64 (a
// representative per group) or one by one. Built at most once per query.
struct FamilyView {
  struct Group {
    std::size_t rep;                 // the group's first entry
    std::vector<std::size_t> items;  // every entry of the group, in input order
  };
  std::vector<Group> groups;
  std::vector<std::size_t> singles;
};

struct ipViews {
  ipViews(const Entries& e) : entries(e) {}

  const FamilyView& Get(std::uint8_t family, bool grouped) {
    std::optional<FamilyView>& slot = views[family == 4 ? 0 : 1][grouped ? 1 : 0];
    if (!slot) slot = Build(family, grouped);
    return *slot;
  }

 private:
  FamilyView Build(std::uint8_t family, bool grouped) const {
    FamilyView v;
    std::unordered_map<PrefixKey, std::size_t, PrefixKeyHash> where;
    if (grouped) where.reserve(entries.keys.size());
    for (std::size_t i = 0; i < entries.keys.size(); ++i) {
      const auto& k = entries.keys[i];
      if (!k || k->family != family) continue;
      if (!grouped) {
        v.singles.push_back(i);
        continue;
      }
      auto [it, fresh] = where.try_emplace(*k, v.groups.size());
      if (fresh) v.groups.push_back({i, {}});
      v.groups[it->second].items.push_back(i);
    }
    return v;
  }

  const Entries& entries;
  std::optional<FamilyView> views[2][2];  // [IPv4, IPv6][one by one, grouped]
};

}  // namespace

HeuristicMultiIPMatcher::HeuristicMultiIPMatcher(std::vector<std::unique_ptr<HeuristicIPMatcher>> matchers)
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

void HeuristicMultiIPMatcher::ToggleReverse() {
  for (auto& m : matchers_) m->ToggleReverse();
}

bool HeuristicMultiIPMatcher::AnyMatch(IPList ips) const {
  if (ips.empty()) return false;
  if (ips.size() == 1) return Match(ips[0]);
  bool any_groups = false;
  for (const auto& m : matchers_) any_groups = any_groups || m->GroupsAny();
  // Groups already tested against every member without a hit.
  std::unordered_set<PrefixKey, PrefixKeyHash> missed;
  if (any_groups) missed.reserve(ips.size());
  for (const IP& ip : ips) {
    std::optional<PrefixKey> key;
    bool seen = false;
    if (any_groups) {
      key = KeyOf(ip);
      if (!key) continue;
      seen = !missed.insert(*key).second;
    }
    auto v = ConvertIP(ip);
    if (!v) continue;
    for (const auto& m : matchers_) {
      if (seen && m->Groups(*key)) continue;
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
    const FamilyView& v = views.Get(family, family == 4 ? m.Groups4() : m.Groups6());
    for (const auto& g : v.groups) {
      if (!m.Test(*entries.values[g.rep])) return false;
    }
    for (std::size_t i : v.singles) {
      if (!m.Test(*entries.values[i])) return false;
    }
    return true;
  };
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
    if (taken[i]) return;
    taken[i] = 1;
    out.matched.push_back(ips[i]);
  };
  for (const auto& m : matchers_) {
    for (std::uint8_t family : {std::uint8_t{4}, std::uint8_t{6}}) {
      const FamilyView& v = views.Get(family, family == 4 ? m->Groups4() : m->Groups6());
      for (const auto& g : v.groups) {
        bool open = false;
        for (std::size_t i : g.items) open = open || !taken[i];
        if (!open || !m->Test(*entries.values[g.rep])) continue;
        for (std::size_t i : g.items) take(i);
      }
      for (std::size_t i : v.singles) {
        if (!taken[i] && m->Test(*entries.values[i])) take(i);
      }
    }
  }
  out.unmatched.reserve(ips.size() - out.matched.size());
  for (std::uint8_t family : {std::uint8_t{4}, std::uint8_t{6}}) {
    for (std::size_t i = 0; i < ips.size(); ++i) {
      const auto& k = entries.keys[i];
      if (k && k->family == family && !taken[i]) out.unmatched.push_back(ips[i]);
    }
  }
  return out;
}

}  // namespace korrin::common::geodata
