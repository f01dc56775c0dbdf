#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/base/error_value.h"
#include "common/net/destination.h"
#include "common/net/socket_addr.h"
#include "transport/internet/raw_conn.h"

// Datagrams read together with their side data, for hubs that want each
// datagram's original destination (a TPROXY rule keeps it in the packet and
// the kernel reports it as IP_ORIGDSTADDR / IPV6_ORIGDSTADDR).
namespace korrin::transport::internet::udp {

// Room for the side data of one datagram.
inline constexpr std::size_t kSideDataSize = 256;

struct UDPMsg {
  std::size_t n = 0;         // payload bytes
  std::size_t side_len = 0;  // side-data bytes written
  int flags = 0;             // the kernel's MSG_TRUNC / MSG_CTRUNC
  common::net::SocketAddr source;
  error err;
};

// Asks the kernel to report original destinations on this UDP socket.
error EnableOriginalDest(RawConn& raw);

// Reads one datagram into payload and its side data into side, waiting as
// the socket's reads do. "invalid local address" when local is not a UDP
// address; "invalid remote address" when no sender came with the read (as on
// every failed read, whose error is the inner one).
UDPMsg ReadUDPMsg(RawConn& raw, const common::net::SocketAddr& local,
                  std::span<std::uint8_t> payload, std::span<std::uint8_t> side);

// The original destination recorded in side data, network UDP; an invalid
// destination (network unknown) when there is none or it does not parse.
common::net::Destination RetrieveOriginalDest(std::span<const std::uint8_t> side);

}  // namespace korrin::transport::internet::udp
