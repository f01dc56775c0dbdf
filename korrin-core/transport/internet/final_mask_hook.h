#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/base/result.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "common/net/packet_conn.h"
#include "common/net/socket_addr.h"
#include "transport/internet/config.pb.h"

// The seam between stream settings and the final masks: the settings decode
// mask entries and hand them, with the raw socket operations, to whatever
// builds the mask chain. The mask package registers that builder at start.
namespace korrin::transport::internet {

class StreamListener;

// A mask kind is an object (made by the configuration registry) that is one
// of these; the mask package defines their operations.
class TCPMask {
 public:
  virtual ~TCPMask() = default;
};
class UDPMask {
 public:
  virtual ~UDPMask() = default;
};

// The built chain: the transports' raw socket operations, through the masks.
class FinalMask {
 public:
  virtual ~FinalMask() = default;
  virtual Result<std::shared_ptr<common::net::Conn>> DialTCP(const Context& ctx,
                                                             const common::net::Destination& dest) const = 0;
  virtual Result<std::shared_ptr<StreamListener>> Listen(const Context& ctx,
                                                         const common::net::SocketAddr& address) const = 0;
  // A stream-like connection over the datagram socket, to the destination.
  virtual Result<std::shared_ptr<common::net::Conn>> DialUDP(const Context& ctx,
                                                             const common::net::Destination& dest) const = 0;
  virtual Result<std::shared_ptr<common::net::PacketConn>> ListenPacket(
      const Context& ctx, const common::net::SocketAddr& address) const = 0;
};

// The raw operations a chain sits on, bound to one record's socket settings.
struct MaskSockets {
  std::function<Result<std::shared_ptr<common::net::Conn>>(const Context&,
                                                           const common::net::Destination&)>
      dialTCP;
  std::function<Result<std::shared_ptr<StreamListener>>(const Context&,
                                                       const common::net::SocketAddr&)>
      listen;
  // A datagram socket and its remote address.
  std::function<Result<std::pair<std::shared_ptr<common::net::PacketConn>, common::net::SocketAddr>>(
      const Context&, const common::net::Destination&)>
      dialUDP;
  std::function<Result<std::shared_ptr<common::net::PacketConn>>(const Context&,
                                                                const common::net::SocketAddr&)>
      listenPacket;
};

using FinalMaskBuilder = std::function<Result<std::shared_ptr<const FinalMask>>(
    std::vector<std::shared_ptr<TCPMask>> tcp, std::vector<std::shared_ptr<UDPMask>> udp,
    MaskSockets sockets)>;

// Set once at process start; a second builder is refused.
error RegisterFinalMaskBuilder(FinalMaskBuilder builder);

// The stream and datagram dials of a chain go through DialSystem of the
// outbound dial path, which sits above this layer and registers itself here
// at start. Until it does, they use the effective system dialer directly
// (no domain strategy, no dialer proxy).
using DialSystemFunc = std::function<Result<std::shared_ptr<common::net::Conn>>(
    const Context&, const common::net::Destination&, std::shared_ptr<const SocketConfig>)>;
error RegisterDialSystem(DialSystemFunc fn);

}  // namespace korrin::transport::internet
