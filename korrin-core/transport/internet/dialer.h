#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/base/result.h"
#include "common/context/context.h"
#include "common/net/address.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "common/session/session.h"
#include "transport/internet/config.h"

// The one road by which the core opens an outbound connection: Dial picks
// the transport by the stream settings' protocol name; every transport gets
// its socket from DialSystem (dial_system.h).
namespace korrin::transport::internet {

// What outbound protocols dial through; the outbound handler implements it.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // A fixed destination IP; none in this system.
  virtual net::Address DestIpAddress() = 0;
  virtual Result<std::shared_ptr<net::Conn>> Dial(const Context& ctx,
                                                  const net::Destination& dest) = 0;
  // Records the handler's source address in the session's outbound entry.
  virtual void SetOutboundGateway(const Context& ctx, common::session::Outbound& ob) = 0;
};

// A transport's dial: settings may be null only for UDP.
using TransportDialFunc = std::function<Result<std::shared_ptr<net::Conn>>(
    const Context& ctx, const net::Destination& dest,
    std::shared_ptr<const MemoryStreamConfig> settings)>;

// "<name> dialer already registered" for a second function; the first stays.
// Meant for process start; dials look the registry up afterwards.
error RegisterTransportDialer(const std::string& name, TransportDialFunc fn);

// TCP: through the transport named by the settings (defaults when null);
// UDP: through "udp" with the settings as given. Any other network fails.
Result<std::shared_ptr<net::Conn>> Dial(const Context& ctx, const net::Destination& dest,
                                        std::shared_ptr<const MemoryStreamConfig> settings);

}  // namespace korrin::transport::internet
