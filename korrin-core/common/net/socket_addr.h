#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korrin::common::net {

// A system socket address tagged with its network: TCP or UDP over an IPv4 or
// IPv6 sockaddr, or a Unix socket path; or none, the default. The sockaddr is
// kept ready for connect(), bind() and sendto().
class SocketAddr {
 public:
  enum class Kind : std::uint8_t { None, TCP, UDP, Unix };

  SocketAddr() = default;

  Kind kind() const { return kind_; }
  bool IsNone() const { return kind_ == Kind::None; }
  explicit operator bool() const { return kind_ != Kind::None; }

  // "tcp", "udp", "unix"; empty for none.
  std::string_view Network() const;
  // IP bytes (4 for AF_INET, 16 for AF_INET6) and port of a TCP or UDP address.
  std::span<const std::uint8_t> IP() const;
  std::uint16_t Port() const;
  // The path of a Unix address; "@name" for an abstract one.
  std::string Name() const;
  // "192.0.2.1:443", "[2001:db8::1]:443" or the Unix name.
  std::string String() const;

  const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t sockaddr_len() const { return len_; }

  friend bool operator==(const SocketAddr& a, const SocketAddr& b);

 private:
  friend SocketAddr IPSocketAddr(Kind, std::span<const std::uint8_t>, std::uint16_t);
  friend SocketAddr UnixSocketAddr(std::string_view);
  friend SocketAddr SocketAddrFromSys(Kind, const sockaddr*, socklen_t);

  Kind kind_ = Kind::None;
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

// kind TCP or UDP, ip of 4 or 16 bytes; none for anything else. 16 bytes give
// an AF_INET6 address even when they are IPv4-mapped, as the system would.
SocketAddr IPSocketAddr(SocketAddr::Kind kind, std::span<const std::uint8_t> ip,
                        std::uint16_t port);
// A path, or "@name" for the abstract namespace; none when the name does not
// fit sun_path or a path holds a NUL byte.
SocketAddr UnixSocketAddr(std::string_view name);
// An address the system filled in (accept, recvfrom, getsockname): AF_INET or
// AF_INET6 for TCP and UDP, AF_UNIX for Unix; none when family, length or
// kind do not fit.
SocketAddr SocketAddrFromSys(SocketAddr::Kind kind, const sockaddr* sa, socklen_t len);

}  // namespace korrin::common::net
