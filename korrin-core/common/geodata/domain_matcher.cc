/*
 * Compiles a list of domain rules into one string matcher that reports the positions of the rules
 * a name hits. BuildMatcher first derives a key from the rules: an empty key means the list is
 * compiled for this caller alone, any other key is looked up in the cache under the factory's
 * lock. Compiling goes through the rules in order, making one pattern from a literal rule and one
 * per valid entry from a site list.
 */
#include "common/geodata/domain_matcher.h"

#include <cstdio>
#include <cstdlib>

#include "common/errors/errors.h"
#include "common/geodata/geodat_loader.h"
#include "common/geodata/rule_parser.h"
#include "common/strmatcher/utf8.h"
#include "platform/sync/sync.h"

namespace korrin::common::geodata {
namespace {

[[noreturn]] void UnknownRuleType() {
  // The parsers never make such a rule; a hand-built one is the caller's bug.
  std::fprintf(stderr, "unknown domain rule type\n");
  std::abort();
}

}  // namespace

// Order is part of the key because matches are reported as list positions, so the same rules in
// another order need another matcher. A site rule with file "a.dat", code "cn" and no attrs adds
// "a.dat:cn@,".
std::string buildDomainRulesKey(const std::vector<DomainRule>& rules) {
  std::string key;
  bool shared = false;
  for (const DomainRule& r : rules) {
    if (r.has_custom()) {
      key += DomainTypeName(r.custom().type());
      key += ':';
      key += r.custom().value();
    } else if (r.has_geosite()) {
      shared = true;
      const GeoSiteRule& g = r.geosite();
      key += g.file();
      key += ':';
      key += g.code();
      key += '@';
      key += g.attrs();
    } else {
      UnknownRuleType();
    }
    key += ',';
  }
  // Literal rules count towards the key only when a site list stands beside them, as they change
  // the matcher too.
  return shared ? key : std::string();
}

Result<strmatcher::MatcherPtr> parseDomain(const Domain* domain) {
  if (!domain) return error(errors::New("domain must not be nil"));
  switch (domain->type()) {
    case Domain::Substr:
      return strmatcher::New(strmatcher::Type::Substr, strmatcher::ToLowerSimple(domain->value()));
    case Domain::Regex:
      // Kept as written, since lowercasing would change the meaning of escapes: \S would become
      // \s.
      return strmatcher::New(strmatcher::Type::Regex, domain->value());
    case Domain::RootDomain:
      return strmatcher::New(strmatcher::Type::Domain, strmatcher::ToLowerSimple(domain->value()));
    case Domain::Full:
      return strmatcher::New(strmatcher::Type::Full, strmatcher::ToLowerSimple(domain->value()));
    default:
      return error(errors::New("unknown domain type: ", static_cast<int>(domain->type())));
  }
}

error loadSiteMatchers(const GeoSiteRule& rule,
                       const std::function<void(const strmatcher::MatcherPtr&)>& add) {
  std::uint64_t index = 0;
  Domain d;  // one record reused for every entry of a long list
  return loadSite(
      rule.file(), rule.code(), rule.attrs(), [&](Domain::Type type, std::string_view value) {
        d.set_type(type);
        d.set_value(std::string(value));
        auto m = parseDomain(&d);
        if (m.ok()) {
          add(*m);
        } else {
          errors::LogError(Context(), "ignore invalid geosite entry in ", rule.file(), ":",
                           rule.code(), " at index ", index, ", ", m.err()->Error());
        }
        // Skipped entries count too, so the logged index is the entry's position among those the
        // loader handed over.
        ++index;
      });
}

namespace {

Result<std::shared_ptr<const CompiledDomainMatcher>> CompileDomainRules(
    const std::vector<DomainRule>& rules) {
  auto compiled = utils::MakeCacheable<CompiledDomainMatcher>();
  strmatcher::MphValueMatcher& m = compiled->Builder();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // The value stored with each pattern is the rule's position, so in a list of one literal and
    // one site list every name of the site list reports 1.
    const auto value = static_cast<std::uint32_t>(i);
    const DomainRule& r = rules[i];
    if (r.has_custom()) {
      auto one = parseDomain(&r.custom());
      // A bad literal rule fails the whole build, unlike a bad site list entry, which is only
      // skipped.
      if (!one.ok()) return one.err();
      m.Add(*one, value);
    } else if (r.has_geosite()) {
      error err = loadSiteMatchers(
          r.geosite(), [&m, value](const strmatcher::MatcherPtr& one) { m.Add(one, value); });
      if (err) return err;
    } else {
      UnknownRuleType();
    }
  }
  if (error err = m.Build()) return err;
  return std::shared_ptr<const CompiledDomainMatcher>(std::move(compiled));
}

}  // namespace

Result<DomainMatcherPtr> MphDomainMatcherFactory::BuildMatcher(
    const std::vector<DomainRule>& rules) {
  if (rules.empty()) return error(errors::New("empty domain rule list"));
  const std::string key = buildDomainRulesKey(rules);
  if (key.empty()) {
    auto out = CompileDomainRules(rules);
    if (!out.ok()) return out.err();
    return DomainMatcherPtr(std::move(out).value());
  }
  // Held through the compile and the store, so a second caller with the same list waits and can
  // then find the finished matcher instead of compiling it again.
  tivane::platform::sync::MutexLock lock(mu_);
  if (auto [m, found] = shared_.Load(key); found) {
    errors::LogDebug(Context(), "geodata mph domain matcher cache HIT for ", rules.size(),
                     " rules");
    return DomainMatcherPtr(std::move(m));
  }
  errors::LogDebug(Context(), "geodata mph domain matcher cache MISS for ", rules.size(), " rules");
  auto out = CompileDomainRules(rules);
  if (!out.ok()) return out.err();
  // Reached only after a successful compile, so a failed list is tried afresh on the next call.
  shared_.Store(key, *out);
  return DomainMatcherPtr(std::move(out).value());
}

}  // namespace korrin::common::geodata
