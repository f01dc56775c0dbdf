#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/net/address.h"
#include "common/net/network.h"
#include "common/net/port.h"
#include "common/serial/typed_message.h"
#include "features/feature.h"

namespace korrin::features::routing {

// A read-only view of one flow, as routing rules see it.
class Context {
 public:
  virtual ~Context() = default;
  virtual const std::optional<std::map<std::string, std::string>>* GetAttributes() const = 0;
  virtual std::string GetInboundTag() const = 0;
  virtual std::vector<common::net::Address> GetLocalIPs() const = 0;
  virtual common::net::Port GetLocalPort() const = 0;
  virtual common::net::Network GetNetwork() const = 0;
  virtual std::string GetProtocol() const = 0;
  virtual bool GetSkipDNSResolve() const = 0;
  virtual std::vector<common::net::Address> GetSourceIPs() const = 0;
  virtual common::net::Port GetSourcePort() const = 0;
  virtual std::string GetTargetDomain() const = 0;
  virtual std::vector<common::net::Address> GetTargetIPs() const = 0;
  virtual common::net::Port GetTargetPort() const = 0;
  virtual std::string GetUser() const = 0;
  virtual std::uint16_t GetVlessRoute() const = 0;
};

class Route : public Context {
 public:
  virtual std::vector<std::string> GetOutboundGroupTags() const = 0;
  virtual std::string GetOutboundTag() const = 0;
  virtual std::string GetRuleTag() const = 0;
};

class Router : public Feature {
 public:
  virtual error AddRule(const common::serial::TypedMessage& rule, bool should_append) = 0;
  virtual std::vector<std::shared_ptr<Route>> ListRule() = 0;
  virtual Result<std::shared_ptr<Route>> PickRoute(const Context& ctx) = 0;
  virtual error RemoveRule(const std::string& tag) = 0;
  FeatureType Type() const override { return TypeOf<Router>(); }
};

// Decides nothing: every question gets ErrNotEnoughInfo.
class DefaultRouter final : public Router {
 public:
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  error AddRule(const common::serial::TypedMessage&, bool) override;
  std::vector<std::shared_ptr<Route>> ListRule() override { return {}; }
  Result<std::shared_ptr<Route>> PickRoute(const Context&) override;
  error RemoveRule(const std::string&) override;
};

}  // namespace korrin::features::routing
