/*
 * Converts destinations between text, protobuf endpoints, socket addresses and the Destination
 * value. ParseDestination strips the network prefix and leaves the rest to SplitHostPort, which
 * only cuts the string and does not check that the port is a number. In the other direction,
 * String puts a prefix on NetAddr, while RawNetAddr gives an empty SocketAddr when address and
 * network do not fit together.
 */
#include "common/net/destination.h"

#include "common/errors/errors.h"
#include "common/net/panic.h"

namespace korrin::common::net {

std::string Destination::NetAddr() const {
  switch (Network) {
    case TCP:
    case UDP:
      return Address.String() + ":" + Port.String();
    case UNIX:
      return Address.String();
    default:
      return {};
  }
}

std::string Destination::String() const {
  const char* prefix = "unknown:";
  switch (Network) {
    case TCP:
      prefix = "tcp:";
      break;
    case UDP:
      prefix = "udp:";
      break;
    case UNIX:
      prefix = "unix:";
      break;
    default:
      break;
  }
  return prefix + NetAddr();
}

SocketAddr Destination::RawNetAddr() const {
  if (Address.IsNone()) return {};
  bool ip = Address.Family().IsIP();
  switch (Network) {
    case TCP:
      return ip ? IPSocketAddr(SocketAddr::Kind::TCP, Address.IPView(), Port.Value())
                : SocketAddr();
    case UDP:
      return ip ? IPSocketAddr(SocketAddr::Kind::UDP, Address.IPView(), Port.Value())
                : SocketAddr();
    case UNIX:
      return Address.Family().IsDomain() ? UnixSocketAddr(Address.String()) : SocketAddr();
    default:
      return {};
  }
}

// *host is already set when a later bracket check fails; *port is set only on success. Both are
// views into hp and copy nothing. "[::1]:53" has its last colon at 5 and ']' at 4, so host is
// "::1" and port "53".
error SplitHostPort(std::string_view hp, std::string_view* host, std::string_view* port) {
  auto fail = [hp](const char* why) { return errors::New("address ", std::string(hp), ": ", why); };
  std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::size_t j = 0, k = 0;
  if (hp.front() == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The bracketed host must end right before the last colon: "[::1]:5:3" has too many colons,
    // "[::1]53" lacks a port.
    if (end + 1 != i) {
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    *host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    *host = hp.substr(0, i);
    if (host->find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k start past the brackets already accepted, so only stray ones are found.
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  *port = hp.substr(i + 1);
  return nullptr;
}

std::pair<Destination, error> ParseDestination(std::string_view text) {
  Destination d{UnspecifiedIPv4(), net::Port(0), Unknown};
  if (text.starts_with("tcp:")) {
    d.Network = TCP;
    text.remove_prefix(4);
  } else if (text.starts_with("udp:")) {
    d.Network = UDP;
    text.remove_prefix(4);
  } else if (text.size() > 4 && text.starts_with("unix:")) {
    // Returns before the split, so colons in the path are kept.
    return {{DomainAddress(std::string(text.substr(5))), net::Port(0), UNIX}, nullptr};
  }
  std::string_view host, port;
  if (error err = SplitHostPort(text, &host, &port)) return {d, err};
  // An empty host or port keeps the default: "tcp::80" is port 80 on the unspecified IPv4 address.
  if (!host.empty()) d.Address = ParseAddress(host);
  if (!port.empty()) {
    Result<net::Port> p = PortFromString(port);
    if (!p.ok()) return {d, p.err()};
    d.Port = *p;
  }
  return {d, nullptr};
}

Destination DestinationFromAddr(const SocketAddr& addr) {
  switch (addr.kind()) {
    case SocketAddr::Kind::TCP:
      return {IPAddress(addr.IP()), net::Port(addr.Port()), TCP};
    case SocketAddr::Kind::UDP:
      return {IPAddress(addr.IP()), net::Port(addr.Port()), UDP};
    case SocketAddr::Kind::Unix:
      return {DomainAddress(addr.Name()), net::Port(0), UNIX};
    default:
      Panic("Net: Unknown address type.");
  }
}

Destination AsDestination(const Endpoint& ep) {
  // An unset protobuf field reads as a default message, so null is passed to mark it absent. The
  // cast wraps: port 65616 becomes 80.
  return {AsAddress(ep.has_address() ? &ep.address() : nullptr),
          net::Port(static_cast<std::uint16_t>(ep.port())), ep.network()};
}

}  // namespace korrin::common::net
