#pragma once

#include <memory>
#include <vector>

#include "common/common.h"
#include "common/net/conn.h"
#include "common/net/network.h"
#include "features/routing/dispatcher.h"
#include "transport/internet/dialer.h"
#include "transport/link.h"

namespace korrin::proxy {

// An outbound protocol: carries one flow's link to where the flow goes,
// opening its connections through the dialer, and returns when it ends.
class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual error Process(const Context& ctx, transport::Link link,
                        transport::internet::Dialer& dialer) = 0;
};

// An inbound protocol: turns one accepted connection into flows.
class Inbound {
 public:
  virtual ~Inbound() = default;
  // The networks it serves; empty for one that accepts nothing itself.
  virtual std::vector<common::net::Network> Network() const = 0;
  virtual error Process(const Context& ctx, common::net::Network network,
                        std::shared_ptr<common::net::Conn> conn,
                        features::routing::Dispatcher& dispatcher) = 0;
};

}  // namespace korrin::proxy
