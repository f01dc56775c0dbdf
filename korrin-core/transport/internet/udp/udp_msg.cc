/*
 * Asks the kernel for original destinations, reads datagrams with recvmsg together with their
 * control data, and extracts the destination from that data. EnableOriginalDest comes first, since
 * the kernel adds such records only on request; ReadUDPMsg then fills the side buffer and reports
 * its length, and RetrieveOriginalDest walks those bytes. System-call errors leave the RawConn
 * callbacks through a captured variable.
 */
#include "transport/internet/udp/udp_msg.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errors/errors.h"

namespace korrin::transport::internet::udp {

namespace errors = common::errors;
namespace net = common::net;

error EnableOriginalDest(RawConn& raw) {
  error sys;
  error ctl = raw.Control([&](int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      sys = SystemError("getsockname", errno);
      return;
    }
    int one = 1;
    // A dual-stack IPv6 socket hears IPv4 datagrams too, reported the IPv4 way.
    if (ss.ss_family == AF_INET6 &&
        ::setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one) != 0) {
      sys = SystemError("setsockopt IPV6_RECVORIGDSTADDR", errno);
      return;
    }
    // On an IPv4 socket this is the only source of destinations, so its failure counts. On an IPv6
    // socket the option above already succeeded, and a failure here is ignored.
    if (::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one) != 0 &&
        ss.ss_family == AF_INET) {
      sys = SystemError("setsockopt IP_RECVORIGDSTADDR", errno);
    }
  });
  return ctl ? ctl : sys;
}

UDPMsg ReadUDPMsg(RawConn& raw, const net::SocketAddr& local, std::span<std::uint8_t> payload,
                  std::span<std::uint8_t> side) {
  UDPMsg out;
  if (local.kind() != net::SocketAddr::Kind::UDP) {
    out.err = errors::New("invalid local address");
    return out;
  }
  sockaddr_storage from{};
  iovec iov{payload.data(), payload.size()};
  msghdr msg{};
  error sys;
  error wait = raw.Read([&](int fd) {
    // recvmsg overwrites the name length, control length and flags, so the header is rebuilt
    // whenever the callback runs again after a wait.
    msg = msghdr{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = side.data();
    msg.msg_controllen = side.size();
    ssize_t n;
    // Again at once on a signal: the socket's wait is edge-triggered, and a
    // datagram left queued makes no new edge.
    do n = ::recvmsg(fd, &msg, 0);
    while (n < 0 && errno == EINTR);
    // Zero is a success too: an empty datagram, not an end of stream.
    if (n >= 0) {
      out.n = static_cast<std::size_t>(n);
      return true;
    }
    // False asks the raw connection to wait for readability and call again; true ends the read,
    // also for the real errors below, which travel in sys.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    sys = SystemError("recvmsg", errno);
    return true;
  });
  if (!wait) wait = sys;
  if (wait) {
    out.err = errors::New("invalid remote address")->Base(wait);
    return out;
  }
  out.source = net::SocketAddrFromSys(net::SocketAddr::Kind::UDP,
                                      reinterpret_cast<const sockaddr*>(&from), msg.msg_namelen);
  if (!out.source) {
    out.err = errors::New("invalid remote address");
    return out;
  }
  out.side_len = msg.msg_controllen;
  out.flags = msg.msg_flags;
  return out;
}

net::Destination RetrieveOriginalDest(std::span<const std::uint8_t> side) {
  // The side data is copied into an aligned header, so that the CMSG macros
  // walk memory they may dereference.
  alignas(cmsghdr) std::uint8_t control[kSideDataSize];
  std::size_t len = std::min(side.size(), sizeof control);
  if (len == 0) return {};
  std::memcpy(control, side.data(), len);
  msghdr msg{};
  msg.msg_control = control;
  msg.msg_controllen = len;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    // A length below the header size would make the subtraction wrap around. On 64-bit Linux the
    // header takes 16 bytes, so an IPv4 record of length 32 leaves 16, just a sockaddr_in.
    if (c->cmsg_len < CMSG_LEN(0)) break;
    std::size_t data_len = c->cmsg_len - CMSG_LEN(0);
    net::SocketAddr addr;
    if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR &&
        data_len >= sizeof(sockaddr_in)) {
      sockaddr_in in{};
      std::memcpy(&in, CMSG_DATA(c), sizeof in);
      addr = net::SocketAddrFromSys(net::SocketAddr::Kind::UDP,
                                    reinterpret_cast<const sockaddr*>(&in), sizeof in);
    } else if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR &&
               data_len >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, CMSG_DATA(c), sizeof in6);
      addr = net::SocketAddrFromSys(net::SocketAddr::Kind::UDP,
                                    reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
    }
    // Records of other kinds leave addr unset and are passed over; the first usable one wins.
    if (addr) return net::DestinationFromAddr(addr);
  }
  return {};
}

}  // namespace korrin::transport::internet::udp
