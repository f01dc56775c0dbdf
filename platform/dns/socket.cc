/*
 * Opens connected, non-blocking sockets for numeric addresses and owns their descriptors. The
 * function made by PlainDialer checks the network name, parses the address, creates the socket,
 * runs the optional control hook and then connects within the timeout. From creation on the
 * descriptor belongs to a Socket, so each early error return closes it. System call failures are
 * reported through errno, which must be read before another call can change it.
 */
#include "platform/dns/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/sync/sync.h"

namespace tivane::platform::dns {

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this check a self-move would close the descriptor and then go on holding its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

int Socket::release() {
  int fd = fd_;
  // The caller now owns the descriptor, and -1 keeps the destructor from closing it.
  fd_ = -1;
  return fd;
}

Result<SocketAddress> ParseHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    // The bound is tested before the byte after ']' is read. For "[::1]:53" close is 4, so the
    // host is "::1" and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return Error(Errc::kBadConfig, "address " + std::string(address));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    // Exactly one colon is allowed here, so a bare IPv6 address, where the port could not be told
    // apart, is refused.
    if (colon == std::string_view::npos || address.find(':') != colon) {
      return Error(Errc::kBadConfig, "address " + std::string(address));
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole port text must be digits: "53x" stops early at 'x' and "70000" is over the range, so
  // both fail.
  if (ec != std::errc() || end != port.data() + port.size() || p > 65535 || port.empty()) {
    return Error(Errc::kBadConfig, "port of " + std::string(address));
  }
  SocketAddress sa;
  std::string h(host);
  // Both pointers view the same zeroed storage; the family that parses decides which layout is
  // filled in, and fields not set here stay zero.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa.storage);
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    sa.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(p));
    sa.length = sizeof(sockaddr_in6);
  } else {
    return Error(Errc::kBadConfig, "not a numeric address: " + std::string(address));
  }
  return sa;
}

std::string JoinHostPort(std::string_view ip, uint16_t port) {
  std::string host(ip);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

namespace {

Error SysError(std::string what) { return Error(Errc::kDial, what + ": " + std::strerror(errno)); }

// Non-blocking connect, waited for with poll.
Status Connect(int fd, const SocketAddress& sa, std::chrono::milliseconds timeout,
               std::string_view address) {
  // Built before connect so that no allocation comes between a failure and the reading of errno.
  std::string what = "connect to " + std::string(address);
  if (::connect(fd, sa.get(), sa.length) == 0) return {};
  // EINPROGRESS is the normal result for a TCP connect on a non-blocking socket; the outcome is
  // then awaited below.
  if (errno != EINPROGRESS) return SysError(what);
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = sync::Poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n == 0) return Error(Errc::kTimeout, what);
  if (n < 0) return SysError(what);
  // Being writable only means that the attempt is over. SO_ERROR tells whether it succeeded, and a
  // nonzero value is put into errno for SysError to print.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    errno = err;
    return SysError(what);
  }
  return {};
}

}  // namespace

DialFunc PlainDialer(std::chrono::milliseconds connect_timeout, SocketControl control) {
  // The timeout and the hook are captured by value, as the returned function outlives this call.
  return [connect_timeout, control](std::string_view network,
                                    std::string_view address) -> Result<Socket> {
    int type;
    int family;
    if (network == "udp4" || network == "udp6") {
      type = SOCK_DGRAM;
    } else if (network == "tcp4" || network == "tcp6") {
      type = SOCK_STREAM;
    } else {
      return Error(Errc::kDial, "unknown network " + std::string(network));
    }
    family = network.back() == '4' ? AF_INET : AF_INET6;
    Result<SocketAddress> sa = ParseHostPort(address);
    if (!sa) return sa.err();
    if (sa->family() != family)
      return Error(Errc::kDial, std::string(network) + " to " + std::string(address));
    // Non-blocking from the start, so that connect returns at once and poll can enforce the
    // timeout.
    Socket s(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) return SysError("socket");
    if (control) {
      if (Status st = control(s.fd(), network, address); !st) return st.err();
    }
    if (Status st = Connect(s.fd(), *sa, connect_timeout, address); !st) return st.err();
    return s;
  };
}

}  // namespace tivane::platform::dns
