#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/geodata/geodat.pb.h"
#include "common/strmatcher/matchers.h"
#include "common/strmatcher/mph_value_matcher.h"
#include "common/utils/weak_cache.h"
#include "platform/sync/sync.h"

namespace korrin::common::geodata {

// Answers which rules of the list it was built from a host name hits, as
// 0-based positions in that list (a site list rule reports its own position
// for every name of the list). Names are compared as given: patterns are
// lowercased when the matcher is made, so only lowercase names match them.
// Immutable once built; any number of threads may match at once.
class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual std::vector<std::uint32_t> Match(std::string_view domain) const = 0;
  virtual bool MatchAny(std::string_view domain) const = 0;
};

using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

// A rule list compiled into the composite string matcher.
class CompiledDomainMatcher final : public DomainMatcher {
 public:
  std::vector<std::uint32_t> Match(std::string_view domain) const override {
    return m_.Match(domain);
  }
  bool MatchAny(std::string_view domain) const override { return m_.MatchAny(domain); }

  // For the factory only, before the matcher is shared.
  strmatcher::MphValueMatcher& Builder() { return m_; }

 private:
  strmatcher::MphValueMatcher m_;
};

class DomainMatcherFactory {
 public:
  virtual ~DomainMatcherFactory() = default;
  virtual Result<DomainMatcherPtr> BuildMatcher(const std::vector<DomainRule>& rules) = 0;
};

// Compiles rule lists and shares one compiled matcher among all lists with
// the same rules, as long as one holder keeps it; only lists that name a site
// list are shared (literal lists are cheap and compiled for each caller).
class MphDomainMatcherFactory final : public DomainMatcherFactory {
 public:
  // Errors of the rules, the site list loader and the hash group come back
  // unchanged; a failed build stores nothing.
  Result<DomainMatcherPtr> BuildMatcher(const std::vector<DomainRule>& rules) override;

  // The factory's own lock, which a build of a shared list holds throughout.
  void Lock() ACQUIRE(mu_) { mu_.lock(); }
  bool TryLock() TRY_ACQUIRE(true, mu_) { return mu_.try_lock(); }
  void Unlock() RELEASE(mu_) { mu_.unlock(); }

 private:
  tivane::platform::sync::Mutex mu_;
  utils::WeakCacheMap<std::string, const CompiledDomainMatcher> shared_ GUARDED_BY(mu_);
};

// The cache key of a rule list: every rule in order, literal rules as
// type name ":" value ",", site list rules as file ":" code "@" attrs ",".
// Empty when the list names no site list. A rule of neither kind stops the
// process.
std::string buildDomainRulesKey(const std::vector<DomainRule>& rules);

// The single matcher of one pattern; full, domain and keyword patterns are
// lowercased, expressions are compiled as written.
Result<strmatcher::MatcherPtr> parseDomain(const Domain* domain);

// Streams the site list that rule names and hands add a matcher per entry;
// an entry that makes no matcher is logged and skipped.
error loadSiteMatchers(const GeoSiteRule& rule,
                       const std::function<void(const strmatcher::MatcherPtr&)>& add);

}  // namespace korrin::common::geodata
