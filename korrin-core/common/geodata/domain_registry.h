#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "common/base/result.h"
#include "common/geodata/domain_matcher.h"
#include "common/geodata/geodat.pb.h"
#include "common/geodata/ip_registry.h"
#include "common/geodata/published_ptr.h"
#include "common/utils/weak_cache.h"
#include "common/uuid/uuid.h"
#include "platform/sync/sync.h"

namespace korrin::common::geodata {

struct domainMatcherState {
  DomainMatcherPtr matcher;
};

// The matcher handed to consumers: its compiled matcher can be swapped in
// place while lookups run.
class DynamicDomainMatcher final : public DomainMatcher {
 public:
  DynamicDomainMatcher(std::vector<DomainRule> rules, DomainMatcherPtr first);

  // Read the current matcher once, without a lock.
  std::vector<std::uint32_t> Match(std::string_view domain) const override;
  bool MatchAny(std::string_view domain) const override;

  // Publishes m; lookups already under way finish on the old matcher, which
  // is released once they have. Must not be called from inside a lookup.
  void Reload(DomainMatcherPtr m);

  // The matcher in use now, and the rules it was built from, for a rebuild.
  DomainMatcherPtr Current() const;
  const std::vector<DomainRule>& Rules() const { return rules_; }

 private:
  std::vector<DomainRule> rules_;
  mutable tivane::platform::sync::Mutex mu_;  // serialises Reload and Current
  PublishedPtr<domainMatcherState> state_;
};

// Builds every domain matcher of the process, so that compiled site lists
// are shared between consumers.
class DomainRegistry {
 public:
  // Errors of the factory come back unchanged.
  Result<std::shared_ptr<DynamicDomainMatcher>> BuildDomainMatcher(
      const std::vector<DomainRule>& rules);

  // The matchers handed out and still held somewhere.
  std::size_t LiveMatchers() const;

 private:
  tivane::platform::sync::Mutex mu_;  // taken before the factory's lock
  MphDomainMatcherFactory factory_ GUARDED_BY(mu_);
  utils::WeakCacheMap<uuid::UUID, DynamicDomainMatcher, UUIDHash> index_;
};

// The process's registry, made on first use.
DomainRegistry& GlobalDomainRegistry();

}  // namespace korrin::common::geodata
