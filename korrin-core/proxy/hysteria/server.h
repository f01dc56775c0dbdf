#pragma once

// The Hysteria inbound: serves the proxied streams and UDP sessions that
// the "hysteria" transport's listener hands over, and owns the users the
// listener authenticates against.

#include <memory>
#include <string>
#include <vector>

#include "features/policy/manager.h"
#include "proxy/hysteria/account/account.h"
#include "proxy/hysteria/config.pb.h"
#include "proxy/proxy.h"
#include "transport/internet/hysteria/hub.h"

namespace korrin::proxy::hysteria {

class Server final : public common::Object, public proxy::Inbound {
 public:
  // "not hysteria transport", "failed to get hysteria user", "failed to add user".
  static Result<std::shared_ptr<Server>> New(const Context& ctx, const ServerConfig& config);
  Server(ServerConfig config, std::shared_ptr<account::Validator> validator,
         std::shared_ptr<features::policy::Manager> policy);

  std::vector<common::net::Network> Network() const override { return {common::net::TCP}; }
  error Process(const Context& ctx, common::net::Network network,
                std::shared_ptr<common::net::Conn> conn,
                features::routing::Dispatcher& dispatcher) override;

  // The users as the transport's listener asks for them.
  std::shared_ptr<const transport::internet::hysteria::AccountValidator> HysteriaInboundValidator()
      const {
    return accounts_;
  }
  const std::shared_ptr<account::Validator>& validator() const { return validator_; }

  error AddUser(const Context& ctx, std::shared_ptr<const common::protocol::MemoryUser> user);
  error RemoveUser(const Context& ctx, const std::string& email);
  account::Validator::UserPtr GetUser(const Context& ctx, const std::string& email) const;
  std::vector<account::Validator::UserPtr> GetUsers(const Context& ctx) const;
  std::size_t GetUsersCount(const Context& ctx) const;

 private:
  ServerConfig config_;
  std::shared_ptr<account::Validator> validator_;
  std::shared_ptr<const transport::internet::hysteria::AccountValidator> accounts_;
  std::shared_ptr<features::policy::Manager> policyManager_;
};

// The listen context of a worker whose inbound is a Hysteria server carries
// its users for the transport's listener; any other context is returned as is.
Context ContextWithInboundValidator(const Context& ctx, const proxy::Inbound* inbound);

}  // namespace korrin::proxy::hysteria
