#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/base/error_value.h"
#include "common/base/result.h"
#include "transport/internet/config.pb.h"

// Socket options of a SocketConfig, by their Linux names.
namespace korrin::transport::internet {

// Marks a failure to bind a socket to an interface: such a dial fails
// rather than go out unbound. Text "failed to bind to interface: " + inner.
class BindError final : public ErrorValue {
 public:
  explicit BindError(error inner) : inner_(std::move(inner)) {}
  error Unwrap() const override { return inner_; }

 protected:
  std::string Text() const override;

 private:
  error inner_;
};

bool IsBindError(const error& e);

// tfo: 0 gives -1 (leave alone), negative 0 (off), positive unchanged.
int ParseTFOValue(const SocketConfig& c);

// The keep-alive a socket ends up with; enable false means off.
struct KeepAlive {
  bool enable = false;
  std::chrono::seconds idle{0};      // 0: the system default
  std::chrono::seconds interval{0};  // 0: the system default
};

// Outbound TCP: on with 45 s idle and interval unless the settings say
// otherwise; either value negative turns it off; one negative and the other
// positive is refused ("invalid TcpKeepAliveIdle or TcpKeepAliveInterval
// value: <idle> <interval>").
Result<KeepAlive> DialerKeepAlive(const SocketConfig* c);
// Accepted connections: off unless a value is positive; unset parts stay at
// the system default. Same refusal.
Result<KeepAlive> ListenerKeepAlive(const SocketConfig* c);
// SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL.
error SetKeepAlive(int fd, const KeepAlive& k);
// TCP_NODELAY on: a relay passes on what it got at once, and small
// exchanges such as handshakes never wait on a delayed acknowledgement.
// Dialled sockets get it before any custom option, which may turn it off.
void SetNoDelay(int fd);

// "tcp4", "tcp6", "udp4", "udp6" from the socket's family and type;
// "unix" for local sockets.
std::string SocketNetworkName(int fd);

// The options of an outbound socket, before it connects or binds, in order:
// fast open, keep-alive, interface binding (a failure there is a BindError),
// SO_MARK, raw options. Returns at the first failure.
error ApplyOutboundSocketOptions(std::string_view network, std::string_view address, int fd,
                                 const SocketConfig& c);
// The same for a listening socket before it binds: fast open in server
// mode, interface failures as plain errors, then IPV6_V6ONLY when asked.
error ApplyInboundSocketOptions(std::string_view network, int fd, const SocketConfig& c);

// SO_REUSEPORT on every TCP and UDP listening socket; failures ignored.
void SetReusePort(int fd);

}  // namespace korrin::transport::internet
