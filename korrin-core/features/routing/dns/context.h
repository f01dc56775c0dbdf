/*
 * Wraps another routing view and passes its getters through, except that target IPs may come from
 * a DNS lookup of the target domain. The lookup is put off until GetTargetIPs is first called, and
 * its outcome is kept in the object for later calls.
 */
#pragma once

#include <memory>
#include <vector>

#include "features/dns/dns.h"
#include "features/routing/routing.h"

namespace korrin::features::routing::dns {

// A routing view that resolves the flow's target domain the first time an
// address condition asks for target IPs. Owned by one pick; not for sharing.
class ResolvableContext final : public routing::Context {
 public:
  // Both arguments are held without ownership and must outlive this object. A null client is
  // allowed: the target IPs are then those of the wrapped context.
  ResolvableContext(const routing::Context& ctx, features::dns::Client* client)
      : ctx_(ctx), dns_(client) {}

  const routing::Context& Inner() const { return ctx_; }

  const std::optional<std::map<std::string, std::string>>* GetAttributes() const override {
    return ctx_.GetAttributes();
  }
  std::string GetInboundTag() const override { return ctx_.GetInboundTag(); }
  std::vector<common::net::Address> GetLocalIPs() const override { return ctx_.GetLocalIPs(); }
  common::net::Port GetLocalPort() const override { return ctx_.GetLocalPort(); }
  common::net::Network GetNetwork() const override { return ctx_.GetNetwork(); }
  std::string GetProtocol() const override { return ctx_.GetProtocol(); }
  bool GetSkipDNSResolve() const override { return ctx_.GetSkipDNSResolve(); }
  std::vector<common::net::Address> GetSourceIPs() const override { return ctx_.GetSourceIPs(); }
  common::net::Port GetSourcePort() const override { return ctx_.GetSourcePort(); }
  std::string GetTargetDomain() const override { return ctx_.GetTargetDomain(); }
  std::vector<common::net::Address> GetTargetIPs() const override;
  common::net::Port GetTargetPort() const override { return ctx_.GetTargetPort(); }
  std::string GetUser() const override { return ctx_.GetUser(); }
  std::uint16_t GetVlessRoute() const override { return ctx_.GetVlessRoute(); }

 private:
  const routing::Context& ctx_;
  features::dns::Client* dns_;
  // Mutable because the const getter fills it, and without a lock, hence the limit to one pick.
  // Empty means nothing has been found yet.
  mutable std::vector<common::net::Address> cache_;
  mutable bool has_error_ = false;
};

}  // namespace korrin::features::routing::dns
