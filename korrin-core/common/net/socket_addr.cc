/*
 * Builds socket addresses from raw bytes, names or system calls and reads them back through the
 * sockaddr held inside. The builders set the kind last, once storage and length are filled, so
 * input they turn down comes back as none. The accessors check the kind before they interpret the
 * storage, and text and comparison are built on the accessors.
 */
#include "common/net/socket_addr.h"

#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/net/address.h"

namespace korrin::common::net {

namespace {
constexpr socklen_t kSunPathOffset = offsetof(sockaddr_un, sun_path);
constexpr std::size_t kSunPathMax = sizeof(sockaddr_un::sun_path);

bool IsIPKind(SocketAddr::Kind k) {
  return k == SocketAddr::Kind::TCP || k == SocketAddr::Kind::UDP;
}
}  // namespace

std::string_view SocketAddr::Network() const {
  switch (kind_) {
    case Kind::TCP:
      return "tcp";
    case Kind::UDP:
      return "udp";
    case Kind::Unix:
      return "unix";
    case Kind::None:
      break;
  }
  return {};
}

// The result is a view into ss_, not a copy: it must not outlive this object or be kept across an
// assignment to it.
std::span<const std::uint8_t> SocketAddr::IP() const {
  if (!IsIPKind(kind_)) return {};
  if (ss_.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss_);
    return {reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
  return {reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr), 16};
}

std::uint16_t SocketAddr::Port() const {
  if (!IsIPKind(kind_)) return 0;
  if (ss_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
}

std::string SocketAddr::Name() const {
  // An unnamed socket's length stops where sun_path begins, so there are no name bytes to read.
  if (kind_ != Kind::Unix || len_ <= kSunPathOffset) return {};
  const auto* un = reinterpret_cast<const sockaddr_un*>(&ss_);
  std::size_t n = len_ - kSunPathOffset;
  // Abstract names may contain NUL bytes, so the stored length ends them and not a terminator.
  if (un->sun_path[0] == '\0') return "@" + std::string(un->sun_path + 1, n - 1);
  // The length may or may not count a terminator; strnlen stops at the first NUL or at n,
  // whichever comes first.
  return std::string(un->sun_path, strnlen(un->sun_path, n));
}

std::string SocketAddr::String() const {
  if (IsIPKind(kind_)) return IPAddress(IP()).String() + ":" + std::to_string(Port());
  return Name();
}

bool operator==(const SocketAddr& a, const SocketAddr& b) {
  if (a.kind_ != b.kind_) return false;
  // Comparing names instead of raw bytes makes two paths equal even when only one length counts
  // the terminator.
  if (a.kind_ == SocketAddr::Kind::Unix) return a.Name() == b.Name();
  if (!IsIPKind(a.kind_)) return true;
  auto x = a.IP(), y = b.IP();
  // The four-iterator form also compares sizes, so a 4-byte address does not equal its 16-byte
  // IPv4-mapped form.
  return a.Port() == b.Port() && std::equal(x.begin(), x.end(), y.begin(), y.end());
}

SocketAddr IPSocketAddr(SocketAddr::Kind kind, std::span<const std::uint8_t> ip,
                        std::uint16_t port) {
  SocketAddr out;
  if (!IsIPKind(kind)) return out;
  if (ip.size() == 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.ss_);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.data(), 4);
    out.len_ = sizeof(sockaddr_in);
  } else if (ip.size() == 16) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.ss_);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, ip.data(), 16);
    out.len_ = sizeof(sockaddr_in6);
  } else {
    return out;
  }
  out.kind_ = kind;
  return out;
}

SocketAddr UnixSocketAddr(std::string_view name) {
  SocketAddr out;
  auto* un = reinterpret_cast<sockaddr_un*>(&out.ss_);
  un->sun_family = AF_UNIX;
  if (name.empty()) {
    out.len_ = kSunPathOffset;  // unnamed
  } else if (name.front() == '@') {
    // Abstract: a leading NUL, then exactly the name's bytes.
    if (name.size() > kSunPathMax) return SocketAddr();
    // ss_ starts zeroed, so sun_path[0] already holds the NUL that takes the place of '@'. For
    // "@ab" the length is the offset plus 3.
    std::memcpy(un->sun_path + 1, name.data() + 1, name.size() - 1);
    out.len_ = static_cast<socklen_t>(kSunPathOffset + name.size());
  } else {
    // Equality is refused too, because a path needs one more byte for its terminator. With Linux's
    // 108-byte sun_path a path has at most 107 bytes, while an abstract name may have 108 with its
    // '@'.
    if (name.size() >= kSunPathMax || name.find('\0') != std::string_view::npos)
      return SocketAddr();
    std::memcpy(un->sun_path, name.data(), name.size());
    out.len_ = static_cast<socklen_t>(kSunPathOffset + name.size() + 1);
  }
  out.kind_ = SocketAddr::Kind::Unix;
  return out;
}

SocketAddr SocketAddrFromSys(SocketAddr::Kind kind, const sockaddr* sa, socklen_t len) {
  SocketAddr out;
  // The length must cover the family field before that is read, and must not exceed ss_, the
  // target of the copy below.
  if (!sa || len < static_cast<socklen_t>(sizeof(sa_family_t)) || len > sizeof(sockaddr_storage)) {
    return out;
  }
  bool fits = false;
  if (IsIPKind(kind)) {
    fits = (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) ||
           (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6));
  } else if (kind == SocketAddr::Kind::Unix) {
    fits = sa->sa_family == AF_UNIX && len <= sizeof(sockaddr_un);
  }
  if (!fits) return out;
  std::memcpy(&out.ss_, sa, len);
  out.len_ = len;
  out.kind_ = kind;
  return out;
}

}  // namespace korrin::common::net
