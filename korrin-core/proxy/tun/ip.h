#pragma once

// IP addresses as the stack sees them on the wire: 4 or 16 bytes, cheap to
// copy and compare, with no shared state. IPv4 is never kept IPv4-mapped.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "common/net/address.h"

namespace korrin::proxy::tun {

struct IP {
  std::array<std::uint8_t, 16> b{};
  bool v4 = false;

  static IP V4(std::span<const std::uint8_t> four) {
    IP ip;
    ip.v4 = true;
    std::memcpy(ip.b.data(), four.data(), 4);
    return ip;
  }
  static IP V6(std::span<const std::uint8_t> sixteen) {
    IP ip;
    std::memcpy(ip.b.data(), sixteen.data(), 16);
    return ip;
  }
  // 4 bytes are IPv4, 16 bytes IPv6 (an IPv4-mapped one as IPv4 when unmap);
  // false for any other length.
  static bool From(std::span<const std::uint8_t> raw, bool unmap, IP* out);

  std::span<const std::uint8_t> bytes() const { return {b.data(), v4 ? 4u : 16u}; }
  bool IsMapped() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsMulticast() const;
  common::net::Address ToAddress() const;
  std::string String() const { return ToAddress().String(); }

  friend bool operator==(const IP&, const IP&) = default;
};

// An address and a port; the ends of a flow.
struct AddrPort {
  IP ip;
  std::uint16_t port = 0;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

struct IPHash {
  std::size_t operator()(const IP& ip) const;
};

// The hash of a flow's two ends.
std::size_t HashEnds(const AddrPort& src, const AddrPort& dst);

}  // namespace korrin::proxy::tun
