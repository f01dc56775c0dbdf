#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "common/base/result.h"
#include "common/geodata/geodat.pb.h"
#include "common/geodata/ip_matcher.h"
#include "common/geodata/ip_set.h"
#include "common/geodata/published_ptr.h"
#include "common/utils/weak_cache.h"
#include "common/uuid/uuid.h"
#include "platform/sync/sync.h"

namespace korrin::common::geodata {

struct ipMatcherState {
  std::shared_ptr<IPMatcher> matcher;
};

// The matcher handed to consumers: its inner matcher can be swapped in place
// (Reload) while lookups run, and keeps the reverse setting across swaps.
class DynamicIPMatcher final : public IPMatcher {
 public:
  DynamicIPMatcher(std::vector<IPRule> rules, std::shared_ptr<IPMatcher> first);

  // Lookups read the current inner matcher without a lock.
  bool AnyMatch(IPList ips) const override;
  FilteredIPs FilterIPs(IPList ips) const override;
  bool Match(std::span<const std::uint8_t> ip) const override;
  bool Matches(IPList ips) const override;
  void SetReverse(bool reverse) override;
  void ToggleReverse() override;

  // Applies the reverse setting made so far to m, then publishes it; lookups
  // already under way finish on the old matcher.
  void Reload(std::shared_ptr<IPMatcher> m);
  // The rules it was built from, for a rebuild.
  const std::vector<IPRule>& Rules() const { return rules_; }

 private:
  std::vector<IPRule> rules_;
  tivane::platform::sync::Mutex mu_;  // serialises SetReverse, ToggleReverse and Reload
  bool reverse_ GUARDED_BY(mu_) = false;
  bool reverse_set_ GUARDED_BY(mu_) = false;  // reverse_ is absolute once set, else a toggle parity
  PublishedPtr<ipMatcherState> state_;
};

// Sorts rules into literal, negated literal, geo and negated geo groups and
// makes one matcher per non-empty group, OR-ed in that order.
Result<std::shared_ptr<IPMatcher>> buildOptimizedIPMatcher(IPSetFactory& factory,
                                                           const std::vector<IPRule>& rules);

struct UUIDHash {
  std::size_t operator()(const uuid::UUID& u) const;
};

// Builds every IP matcher of the process, so that sets of geo lists are shared.
class IPRegistry {
 public:
  // Errors of the build (loader errors among them) come back unchanged.
  Result<std::shared_ptr<IPMatcher>> BuildIPMatcher(const std::vector<IPRule>& rules);

 private:
  tivane::platform::sync::Mutex mu_;
  IPSetFactory factory_ GUARDED_BY(mu_);
  utils::WeakCacheMap<uuid::UUID, DynamicIPMatcher, UUIDHash> index_;  // every live matcher
};

// The process's registry, made on first use.
IPRegistry& GlobalIPRegistry();

// The built-in private and special-purpose ranges, built once on first use
// and shared; a failure to build them stops the process.
std::shared_ptr<IPMatcher> GetPrivateIPMatcher();
// Their rule strings, in order.
const std::vector<std::string>& PrivateIPRules();

}  // namespace korrin::common::geodata
