#pragma once

// The Hysteria outbound: each flow gets a proxied stream (TCP) or a UDP
// session (UDP) from the "hysteria" transport of the handler's stream
// settings, and runs the Hysteria framing over it.

#include <memory>

#include "common/protocol/protocol.h"
#include "features/policy/manager.h"
#include "proxy/hysteria/config.pb.h"
#include "proxy/proxy.h"

namespace korrin::proxy::hysteria {

class Client final : public common::Object, public proxy::Outbound {
 public:
  // "not hysteria transport", "no target server found", "failed to get server spec".
  static Result<std::shared_ptr<Client>> New(const Context& ctx, const ClientConfig& config);
  Client(common::protocol::ServerSpec server, std::shared_ptr<features::policy::Manager> policy)
      : server_(std::move(server)), policyManager_(std::move(policy)) {}
  error Process(const Context& ctx, transport::Link link,
                transport::internet::Dialer& dialer) override;

 private:
  common::protocol::ServerSpec server_;
  std::shared_ptr<features::policy::Manager> policyManager_;
};

// The stream settings of the creation context carry the Hysteria transport.
bool HasHysteriaTransport(const Context& ctx);

}  // namespace korrin::proxy::hysteria
