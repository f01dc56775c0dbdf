/*
 * Turns rule lists into matchers and wraps each in a handle whose inner matcher can be replaced
 * while lookups run. A build sorts the rules into groups, gets a prefix set per group from the
 * factory and joins the results; the registry then wraps and indexes the outcome. Lookups go
 * through the published state without the mutex, while changes to the reverse setting and reloads
 * take it. The built-in private ranges follow the same path, once per process.
 */
#include "common/geodata/ip_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/errors/errors.h"
#include "common/geodata/rule_parser.h"

namespace korrin::common::geodata {

DynamicIPMatcher::DynamicIPMatcher(std::vector<IPRule> rules, std::shared_ptr<IPMatcher> first)
    : rules_(std::move(rules)),
      state_(std::make_shared<const ipMatcherState>(ipMatcherState{std::move(first)})) {}

bool DynamicIPMatcher::AnyMatch(IPList ips) const {
  return state_.Read([&](const ipMatcherState& s) { return s.matcher->AnyMatch(ips); });
}
FilteredIPs DynamicIPMatcher::FilterIPs(IPList ips) const {
  return state_.Read([&](const ipMatcherState& s) { return s.matcher->FilterIPs(ips); });
}
bool DynamicIPMatcher::Match(std::span<const std::uint8_t> ip) const {
  return state_.Read([&](const ipMatcherState& s) { return s.matcher->Match(ip); });
}
bool DynamicIPMatcher::Matches(IPList ips) const {
  return state_.Read([&](const ipMatcherState& s) { return s.matcher->Matches(ips); });
}

// Recording the setting and applying it share one lock; a Reload between the two could publish a
// matcher that never received it.
void DynamicIPMatcher::SetReverse(bool reverse) {
  tivane::platform::sync::MutexLock lock(mu_);
  reverse_ = reverse;
  reverse_set_ = true;
  state_.Current()->matcher->SetReverse(reverse);
}

void DynamicIPMatcher::ToggleReverse() {
  tivane::platform::sync::MutexLock lock(mu_);
  reverse_ = !reverse_;
  state_.Current()->matcher->ToggleReverse();
}

void DynamicIPMatcher::Reload(std::shared_ptr<IPMatcher> m) {
  std::shared_ptr<const ipMatcherState> old;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    // Without an absolute setting only the parity of toggles is replayed, because SetReverse would
    // wipe the flags of negated members. Two toggles leave reverse_ false and m untouched;
    // SetReverse(false) and then one toggle end in SetReverse(true).
    if (reverse_set_) {
      m->SetReverse(reverse_);
    } else if (reverse_) {
      m->ToggleReverse();
    }
    old = state_.Exchange(std::make_shared<const ipMatcherState>(ipMatcherState{std::move(m)}));
  }
  // old is dropped here, outside the lock: it may hold the last reference to
  // a cached set.
}

Result<std::shared_ptr<IPMatcher>> buildOptimizedIPMatcher(IPSetFactory& factory,
                                                           const std::vector<IPRule>& rules) {
  // These pointers borrow from rules, which must stay unchanged until the factory calls below are
  // done.
  std::vector<const CIDR*> plain, negated;
  std::vector<const GeoIPRule*> geo, negated_geo;
  for (const IPRule& r : rules) {
    if (r.has_custom()) {
      (r.custom().reverse_match() ? negated : plain).push_back(&r.custom().cidr());
    } else if (r.has_geoip()) {
      (r.geoip().reverse_match() ? negated_geo : geo).push_back(&r.geoip());
    } else {
      // The parsers never make such a rule; a hand-built one is the caller's bug.
      return error(errors::New("unknown ip rule type"));
    }
  }
  std::vector<std::unique_ptr<HeuristicIPMatcher>> out;
  auto add = [&](Result<std::shared_ptr<const IPSet>> set, bool reverse) -> error {
    if (!set.ok()) return set.err();
    out.push_back(std::make_unique<HeuristicIPMatcher>(std::move(set).value(), reverse));
    return nullptr;
  };
  if (!plain.empty()) {
    if (error e = add(factory.CreateFromCIDRs(plain), false)) return e;
  }
  if (!negated.empty()) {
    if (error e = add(factory.CreateFromCIDRs(negated), true)) return e;
  }
  if (!geo.empty()) {
    if (error e = add(factory.GetOrCreateFromGeoIPRules(geo), false)) return e;
  }
  if (!negated_geo.empty()) {
    if (error e = add(factory.GetOrCreateFromGeoIPRules(negated_geo), true)) return e;
  }
  // Only an empty rule list gets here, since each non-empty group has added a matcher or returned
  // its error.
  if (out.empty()) return error(errors::New("no valid ip matcher"));
  if (out.size() == 1) return std::shared_ptr<IPMatcher>(std::move(out.front()));
  return std::shared_ptr<IPMatcher>(std::make_shared<HeuristicMultiIPMatcher>(std::move(out)));
}

// Multiplying one half keeps UUIDs with two equal halves from all cancelling to 0 in the xor.
std::size_t UUIDHash::operator()(const uuid::UUID& u) const {
  std::uint64_t a, b;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
}

Result<std::shared_ptr<IPMatcher>> IPRegistry::BuildIPMatcher(const std::vector<IPRule>& rules) {
  // Held for the whole build because the factory is guarded by it, so builds run one after
  // another.
  tivane::platform::sync::MutexLock lock(mu_);
  auto built = buildOptimizedIPMatcher(factory_, rules);
  if (!built.ok()) return built.err();
  auto d = utils::MakeCacheable<DynamicIPMatcher>(rules, std::move(built).value());
  // The fresh key gives each call its own entry, even for equal rules.
  index_.Store(uuid::New(), d);
  return std::shared_ptr<IPMatcher>(std::move(d));
}

IPRegistry& GlobalIPRegistry() {
  static IPRegistry* r = new IPRegistry();  // lives for the process; never destroyed under a user
  return *r;
}

const std::vector<std::string>& PrivateIPRules() {
  static const std::vector<std::string> rules = {
      "0.0.0.0/8",      "0.0.0.0/32",         "10.0.0.0/8",      "100.64.0.0/10",
      "127.0.0.0/8",    "169.254.0.0/16",     "172.16.0.0/12",   "192.0.0.0/29",
      "192.0.0.8/32",   "192.0.0.9/32",       "192.0.0.10/32",   "192.0.0.170/32",
      "192.0.0.171/32", "192.0.2.0/24",       "192.52.193.0/24", "192.88.99.2/32",
      "192.168.0.0/16", "198.18.0.0/15",      "198.51.100.0/24", "203.0.113.0/24",
      "240.0.0.0/4",    "255.255.255.255/32", "224.0.0.0/4",     "::1/128",
      "::/128",         "64:ff9b::/96",       "64:ff9b:1::/48",  "100::/64",
      "100:0:0:1::/64", "2001::/32",          "2001:1::1/128",   "2001:1::2/128",
      "2001:1::3/128",  "2001:2::/48",        "2001:3::/32",     "2001:20::/28",
      "2001:30::/28",   "2001:db8::/32",      "2002::/16",       "3fff::/20",
      "5f00::/16",      "fc00::/7",           "fe80::/10",       "ff00::/8",
  };
  return rules;
}

std::shared_ptr<IPMatcher> GetPrivateIPMatcher() {
  // Callers share this one matcher, so a SetReverse by one changes the answers for all.
  static const std::shared_ptr<IPMatcher> m = [] {
    auto rules = ParseIPRules(PrivateIPRules());
    // A parse error is put into the same result type, so one check below handles both kinds of
    // failure.
    auto built = rules.ok() ? GlobalIPRegistry().BuildIPMatcher(*rules)
                            : Result<std::shared_ptr<IPMatcher>>(rules.err());
    if (!built.ok()) {
      std::fprintf(stderr, "building the private IP matcher: %s\n", built.err()->Error().c_str());
      std::abort();
    }
    return std::move(built).value();
  }();
  return m;
}

}  // namespace korrin::common::geodata
