#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/context/context.h"
#include "common/net/address.h"
#include "common/net/conn.h"
#include "common/net/packet_conn.h"
#include "common/net/port.h"
#include "common/net/socket_addr.h"
#include "platform/sync/sync.h"
#include "transport/internet/config.h"
#include "transport/internet/raw_conn.h"
#include "transport/internet/socket_listener.h"

namespace korrin::transport::internet {

// What a transport's listen function gives back.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual net::SocketAddr Addr() const = 0;
  virtual error Close() = 0;
};

// Receives each accepted connection, which it then owns.
using ConnHandler = std::function<void(std::shared_ptr<net::Conn>)>;

using ListenFunc = std::function<Result<std::shared_ptr<Listener>>(
    const Context& ctx, const net::Address& address, net::Port port,
    std::shared_ptr<const MemoryStreamConfig> settings, ConnHandler handler)>;

// "<name> listener already registered." for a second function; the first stays.
error RegisterTransportListener(const std::string& name, ListenFunc fn);

// A stream inbound on an IP and port; "localhost" stands for 127.0.0.1 and
// any other domain, like port 0, is refused before a socket is made.
// settings null: the default stream settings.
Result<std::shared_ptr<Listener>> ListenTCP(const Context& ctx, const net::Address& address,
                                            net::Port port,
                                            std::shared_ptr<const MemoryStreamConfig> settings,
                                            ConnHandler handler);
// A stream inbound on a Unix socket; address is a domain address holding
// the socket path (optionally ",<octal mode>").
Result<std::shared_ptr<Listener>> ListenUnix(const Context& ctx, const net::Address& address,
                                             std::shared_ptr<const MemoryStreamConfig> settings,
                                             ConnHandler handler);

// Runs on each new listening socket before it binds; its failure is only
// logged. Same form as a dialer controller.
using ListenerController =
    std::function<error(std::string_view network, std::string_view address, RawConn& raw)>;

// Makes the listening sockets with the inbound socket options.
class DefaultListener {
 public:
  // TCP: an IP socket address; Unix: a Unix address whose name is a path,
  // optionally followed by one comma and an octal file mode for the socket.
  // socketSettings may be null.
  Result<std::shared_ptr<StreamListener>> Listen(const Context& ctx, const net::SocketAddr& address,
                                                 const SocketConfig* socketSettings);
  // A UDP socket bound to the address.
  Result<std::shared_ptr<net::PacketConn>> ListenPacket(const Context& ctx,
                                                        const net::SocketAddr& address,
                                                        const SocketConfig* socketSettings);
  // Nothing here registers one; kept for components that need it.
  error RegisterListenerController(ListenerController c);

 private:
  std::vector<ListenerController> Controllers();
  // Controllers, socket options, SO_REUSEPORT: failures logged, never fatal.
  void ListenControl(const Context& ctx, int fd, std::string_view address,
                     const SocketConfig* socketSettings);
  Result<std::shared_ptr<StreamListener>> ListenUnixSocket(const net::SocketAddr& address);

  tivane::platform::sync::Mutex mu_;
  std::vector<ListenerController> controllers_ GUARDED_BY(mu_);
};

// The process-wide default listener.
DefaultListener& EffectiveListener();

}  // namespace korrin::transport::internet
