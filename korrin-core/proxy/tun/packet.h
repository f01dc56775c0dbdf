#pragma once

// The stack's only knowledge of IP wire formats. Parsing checks every length
// against the bytes given and yields views into them; the header writers
// trust their callers (the stack's own packets). No state is kept.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/base/error_value.h"
#include "proxy/tun/ip.h"

namespace korrin::proxy::tun {

class Tun;

inline constexpr std::uint8_t kProtoICMP = 1;
inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;
inline constexpr std::uint8_t kProtoFragment = 44;
inline constexpr std::uint8_t kProtoICMPv6 = 58;

inline constexpr std::size_t kIPv4HeaderLen = 20;
inline constexpr std::size_t kIPv6HeaderLen = 40;
inline constexpr std::size_t kUDPHeaderLen = 8;
// Room for one fragment's IP header and the transport header it may carry.
inline constexpr std::size_t kFragmentHeaderRoom = 56;

// A parsed IP packet: a checked record of views into the bytes parsed.
struct Packet {
  std::uint8_t proto = 0;
  IP src, dst;
  std::span<std::uint8_t> payload;  // transport bytes present in the run given
  std::size_t missing = 0;          // bytes of the packet in later read buffers
  bool fragment = false;
  bool more = false;
  std::uint32_t offset = 0;  // fragment offset in bytes
  std::uint32_t id = 0;      // fragment identification, 0 when not a fragment
  std::span<std::uint8_t> header;  // IP header and walked extension headers; empty after reassembly
};

// Parses an IPv4 or IPv6 packet; extra counts bytes that follow in later read
// buffers. False when the bytes are no IP packet or their lengths disagree.
bool ParsePacket(std::span<std::uint8_t> bytes, std::size_t extra, Packet* out);

// The transport checksum holds (ICMP, UDP, TCP, ICMPv6), or is not checked.
bool Verified(const Packet& p);

// Internet checksum pieces (RFC 1071). A partial sum is a 64-bit accumulator
// of big-endian 16-bit words; Fold reduces it with end-around carry.
std::uint64_t Sum(std::span<const std::uint8_t> bytes, std::uint64_t initial = 0);
std::uint16_t Fold(std::uint64_t sum);
std::uint64_t PseudoSum(std::span<const std::uint8_t> ip_header, std::uint8_t proto,
                        std::size_t transport_len);
// The same from the addresses (a reassembled datagram has no header left).
std::uint64_t PseudoSum(const IP& src, const IP& dst, std::uint8_t proto,
                        std::size_t transport_len);
// The value to store (big-endian) in the transport header's checksum field,
// computed with that field zero.
std::uint16_t TransportChecksum(std::span<const std::uint8_t> ip_header, std::uint8_t proto,
                                std::span<const std::uint8_t> transport_header,
                                std::span<const std::uint8_t> payload);

// Writes a 20-byte IPv4 or 40-byte IPv6 header for src's family (dst must be
// of the same family) and returns its length.
std::size_t PutIPHeader(std::span<std::uint8_t> buf, std::uint8_t proto, const IP& src,
                        const IP& dst);
// Sets the total length (IPv4, with a fresh header checksum over the 20
// bytes) or the payload length (IPv6) for a packet of total bytes.
void SetIPLength(std::span<std::uint8_t> header, std::size_t total);

// Splits header + payload into fragments of at most mtu bytes and writes them
// to the device. header is the IP header (20 or 40 bytes) and any transport
// header bytes after it.
error WriteFragments(Tun& dev, std::size_t mtu, std::uint32_t id,
                     std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload);

inline std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline void Put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void Put32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  Put16(b, at, static_cast<std::uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<std::uint16_t>(v));
}

}  // namespace korrin::proxy::tun
