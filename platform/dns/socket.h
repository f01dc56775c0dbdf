#pragma once

// The sockets the resolver talks through. The resolver never opens a socket
// itself: it asks a dial function, so that the caller can apply its own
// socket options (interface binding, marks, controllers) before connecting.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/dns/error.h"

namespace tivane::platform::dns {

// An owned descriptor, closed when the Socket goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// Dials network ("udp4", "udp6", "tcp4" or "tcp6") to address ("192.0.2.1:53",
// "[2001:db8::1]:53") and returns a connected socket of that kind. Blocking
// or not does not matter: the resolver makes it non-blocking. Must be safe to
// call from several threads at once.
using DialFunc = std::function<Result<Socket>(std::string_view network, std::string_view address)>;

// Runs on each new socket before it connects (network and address as the
// dial was asked); a failure fails the dial with that error.
using SocketControl =
    std::function<Status(int fd, std::string_view network, std::string_view address)>;

// Plain kernel sockets; the TCP connect gives up after connect_timeout. The
// kernel picks a random source port when a socket connects unbound.
DialFunc PlainDialer(std::chrono::milliseconds connect_timeout, SocketControl control = {});

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// "ip:port" or "[ipv6]:port" with a numeric address.
Result<SocketAddress> ParseHostPort(std::string_view address);
// ip is numeric; IPv6 gets brackets.
std::string JoinHostPort(std::string_view ip, uint16_t port);

}  // namespace tivane::platform::dns
