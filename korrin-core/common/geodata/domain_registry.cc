/*
 * Wraps a compiled matcher in an object whose contents can be replaced while its holders keep the
 * same pointer. BuildDomainMatcher compiles the rules through the factory, wraps the result and
 * records it in the registry's index. Match and MatchAny work on the state current at the time of
 * the call, and Reload swaps in a new one.
 */
#include "common/geodata/domain_registry.h"

namespace korrin::common::geodata {

DynamicDomainMatcher::DynamicDomainMatcher(std::vector<DomainRule> rules, DomainMatcherPtr first)
    : rules_(std::move(rules)),
      state_(std::make_shared<const domainMatcherState>(domainMatcherState{std::move(first)})) {}

std::vector<std::uint32_t> DynamicDomainMatcher::Match(std::string_view domain) const {
  // The whole match runs on the one state passed in, so its positions come from a single matcher
  // even when Reload runs meanwhile.
  return state_.Read([&](const domainMatcherState& s) { return s.matcher->Match(domain); });
}

bool DynamicDomainMatcher::MatchAny(std::string_view domain) const {
  return state_.Read([&](const domainMatcherState& s) { return s.matcher->MatchAny(domain); });
}

void DynamicDomainMatcher::Reload(DomainMatcherPtr m) {
  std::shared_ptr<const domainMatcherState> old;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    old = state_.Exchange(
        std::make_shared<const domainMatcherState>(domainMatcherState{std::move(m)}));
  }
  // old is dropped here, outside the lock: it may hold the last reference to
  // a shared compiled matcher.
}

DomainMatcherPtr DynamicDomainMatcher::Current() const {
  tivane::platform::sync::MutexLock lock(mu_);
  return state_.Current()->matcher;
}

Result<std::shared_ptr<DynamicDomainMatcher>> DomainRegistry::BuildDomainMatcher(
    const std::vector<DomainRule>& rules) {
  tivane::platform::sync::MutexLock lock(mu_);
  auto built = factory_.BuildMatcher(rules);
  if (!built.ok()) return built.err();
  auto d = utils::MakeCacheable<DynamicDomainMatcher>(rules, std::move(built).value());
  // The fresh key keeps two matchers built from equal rules as separate entries, each of which can
  // be reloaded on its own.
  index_.Store(uuid::New(), d);
  return d;
}

std::size_t DomainRegistry::LiveMatchers() const {
  std::size_t n = 0;
  index_.Range([&n](const uuid::UUID&, const std::shared_ptr<DynamicDomainMatcher>&) {
    ++n;
    return true;
  });
  return n;
}

DomainRegistry& GlobalDomainRegistry() {
  // Initialisation of a local static runs once even when several threads make the first call
  // together.
  static DomainRegistry* r =
      new DomainRegistry();  // lives for the process; never destroyed under a user
  return *r;
}

}  // namespace korrin::common::geodata
