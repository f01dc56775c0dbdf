#pragma once

#include <memory>

#include "common/session/session.h"
#include "features/routing/routing.h"

namespace korrin::features::routing::session {

// A routing view built from a flow's session records, for one decision.
class Context final : public routing::Context {
 public:
  std::shared_ptr<common::session::Inbound> Inbound;
  std::shared_ptr<common::session::Outbound> Outbound;
  std::shared_ptr<common::session::Content> Content;

  const std::optional<std::map<std::string, std::string>>* GetAttributes() const override;
  std::string GetInboundTag() const override;
  std::vector<common::net::Address> GetLocalIPs() const override;
  common::net::Port GetLocalPort() const override;
  common::net::Network GetNetwork() const override;
  std::string GetProtocol() const override;
  bool GetSkipDNSResolve() const override;
  std::vector<common::net::Address> GetSourceIPs() const override;
  common::net::Port GetSourcePort() const override;
  std::string GetTargetDomain() const override;
  std::vector<common::net::Address> GetTargetIPs() const override;
  common::net::Port GetTargetPort() const override;
  std::string GetUser() const override;
  std::uint16_t GetVlessRoute() const override;
};

// The view of a flow's context; its outbound list must not be empty.
std::unique_ptr<Context> AsRoutingContext(const korrin::Context& ctx);

}  // namespace korrin::features::routing::session
