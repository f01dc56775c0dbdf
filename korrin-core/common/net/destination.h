#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/base/error_value.h"
#include "common/net/address.h"
#include "common/net/destination.pb.h"
#include "common/net/network.h"
#include "common/net/port.h"
#include "common/net/socket_addr.h"

namespace korrin::common::net {

// Where a flow goes or comes from. A plain value, cheap to copy: one shared
// address, a port and a network. A UNIX destination holds the socket path as a
// domain address and port 0.
struct Destination {
  net::Address Address;
  net::Port Port;
  net::Network Network = net::Unknown;

  // "192.0.2.1:443", "[2001:db8::1]:443", "example.com:80" for TCP and UDP;
  // the path for UNIX; empty for any other network.
  std::string NetAddr() const;
  // NetAddr behind "tcp:", "udp:", "unix:" or "unknown:". Hashed by others, so
  // the form is fixed.
  std::string String() const;
  // A socket address for TCP or UDP with an IP, or UNIX with a path; none for
  // every other combination.
  SocketAddr RawNetAddr() const;
  // The network is not Unknown.
  bool IsValid() const { return Network != net::Unknown; }

  friend bool operator==(const Destination&, const Destination&) = default;
};

// "[tcp:|udp:]host:port" or "unix:path". On failure the destination parsed so
// far comes back with the error.
std::pair<Destination, error> ParseDestination(std::string_view text);

// The destination of a TCP, UDP or Unix socket address; none stops the
// process. An IPv4-mapped IPv6 address becomes IPv4.
Destination DestinationFromAddr(const SocketAddr& addr);

// {address, low 16 bits of port, network}.
Destination AsDestination(const Endpoint& ep);

// Splits "host:port" at the last colon; a host with colons must be in
// brackets ("[::1]:53").
error SplitHostPort(std::string_view hostport, std::string_view* host, std::string_view* port);

}  // namespace korrin::common::net
