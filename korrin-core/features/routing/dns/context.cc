/*
 * Finds a flow's target IPs by trying the cache, then DNS, then the wrapped context's own
 * addresses.
 */
#include "features/routing/dns/context.h"

#include "common/errors/errors.h"

namespace korrin::features::routing::dns {

std::vector<common::net::Address> ResolvableContext::GetTargetIPs() const {
  if (!cache_.empty()) return cache_;
  if (has_error_) return {};
  const std::string domain = ctx_.GetTargetDomain();
  if (!domain.empty() && dns_) {
    auto r = dns_->LookupIP(domain, {true, true, false});
    if (!r.err) {
      cache_ = r.ips;
      return cache_;
    }
    common::errors::LogInfoInner(korrin::Context(), r.err, "resolve ip for ", domain);
  }
  auto own = ctx_.GetTargetIPs();
  if (!own.empty()) {
    cache_ = own;
    return cache_;
  }
  // Set only when both sources gave nothing; later calls then return empty at once instead of
  // repeating the lookup.
  has_error_ = true;
  return {};
}

}  // namespace korrin::features::routing::dns
