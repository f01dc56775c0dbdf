#include "features/routing/session/context.h"

#include <cstdio>
#include <cstdlib>

#include "common/protocol/account.h"

namespace korrin::features::routing::session {
namespace {

namespace net = common::net;

std::vector<net::Address> IPsOf(const net::Destination& d) {
  if (d.IsValid() && d.Address && d.Address.Family().IsIP()) return {d.Address};
  return {};
}

}  // namespace

const std::optional<std::map<std::string, std::string>>* Context::GetAttributes() const {
  return Content ? &Content->Attributes : nullptr;
}
std::string Context::GetInboundTag() const { return Inbound ? Inbound->Tag : std::string(); }
std::vector<net::Address> Context::GetSourceIPs() const {
  return Inbound ? IPsOf(Inbound->Source) : std::vector<net::Address>{};
}
net::Port Context::GetSourcePort() const {
  return Inbound && Inbound->Source.IsValid() ? Inbound->Source.Port : net::Port();
}
std::vector<net::Address> Context::GetLocalIPs() const {
  return Inbound ? IPsOf(Inbound->Local) : std::vector<net::Address>{};
}
net::Port Context::GetLocalPort() const {
  return Inbound && Inbound->Local.IsValid() ? Inbound->Local.Port : net::Port();
}
std::vector<net::Address> Context::GetTargetIPs() const {
  return Outbound ? IPsOf(Outbound->Target) : std::vector<net::Address>{};
}
net::Port Context::GetTargetPort() const {
  return Outbound && Outbound->Target.IsValid() ? Outbound->Target.Port : net::Port();
}
std::string Context::GetTargetDomain() const {
  if (!Outbound || !Outbound->Target.IsValid()) return {};
  const auto& rt = Outbound->RouteTarget;
  if (rt.IsValid() && rt.Address && rt.Address.Family().IsDomain()) return rt.Address.Domain();
  const auto& t = Outbound->Target;
  if (t.Address && t.Address.Family().IsDomain()) return t.Address.Domain();
  return {};
}
net::Network Context::GetNetwork() const { return Outbound ? Outbound->Target.Network : net::Unknown; }
std::string Context::GetProtocol() const { return Content ? Content->Protocol : std::string(); }
std::string Context::GetUser() const {
  return Inbound && Inbound->User ? Inbound->User->Email : std::string();
}
std::uint16_t Context::GetVlessRoute() const { return Inbound ? Inbound->VlessRoute : 0; }
bool Context::GetSkipDNSResolve() const { return Content && Content->SkipDNSResolve; }

std::unique_ptr<Context> AsRoutingContext(const korrin::Context& ctx) {
  auto out = std::make_unique<Context>();
  out->Inbound = common::session::InboundFromContext(ctx);
  out->Content = common::session::ContentFromContext(ctx);
  auto outs = common::session::OutboundsFromContext(ctx);
  if (outs.empty()) {
    // The dispatcher makes the list before it routes; anything else is a bug.
    std::fputs("routing context without outbound\n", stderr);
    std::abort();
  }
  out->Outbound = outs.back();
  return out;
}

}  // namespace korrin::features::routing::session
