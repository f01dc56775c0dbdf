/*
 * Reads back where a redirected TCP connection was first headed, by asking the kernel through the
 * connection's socket. The socket's own local address decides whether the IPv4 or the IPv6 option
 * is queried, and the family of the answer decides how address and port are copied out.
 */
#include "transport/internet/original_dst.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/errors/errors.h"

namespace korrin::transport::internet {

namespace {
// From <linux/netfilter_ipv4.h> and <linux/netfilter_ipv6/ip6_tables.h>,
// which cannot be included together with the libc network headers.
constexpr int kSoOriginalDst = 80;
constexpr int kIp6tSoOriginalDst = 80;
}  // namespace

Result<OriginalDestination> OriginalDst(RawConn& conn) {
  OriginalDestination out;
  // Control's callback returns nothing, so a failed system call is carried out through sys; it
  // counts only when Control itself reported no error.
  error sys;
  error ctl = conn.Control([&](int fd) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      sys = SystemError("getsockname", errno);
      return;
    }
    sockaddr_storage ss{};
    // getsockname has overwritten len with the size of its result, so it is set back to the full
    // buffer before the next call.
    len = sizeof ss;
    bool v6 = local.ss_family == AF_INET6;
    int rc = v6 ? ::getsockopt(fd, SOL_IPV6, kIp6tSoOriginalDst, &ss, &len)
                : ::getsockopt(fd, SOL_IP, kSoOriginalDst, &ss, &len);
    if (rc != 0) {
      sys = SystemError(v6 ? "getsockopt IP6T_SO_ORIGINAL_DST" : "getsockopt SO_ORIGINAL_DST", errno);
      return;
    }
    if (ss.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      out.ip.assign(b, b + 4);
      out.port = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      out.ip.assign(b, b + 16);
      out.port = ntohs(in6->sin6_port);
    }
  });
  if (!ctl) ctl = sys;
  if (ctl) return error(common::errors::New("failed to get original destination")->Base(ctl));
  return out;
}

}  // namespace korrin::transport::internet
