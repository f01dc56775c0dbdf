/*
 * Turns the raw address bytes of a packet into a tagged value, classifies it and hashes it for
 * flow lookups. An IPv4 address fills the first 4 of the 16 bytes and leaves the rest zero, so
 * equality and hashing can take in the whole array, while the v4 flag keeps it apart from an IPv6
 * address with the same bytes.
 */
#include "proxy/tun/ip.h"

namespace korrin::proxy::tun {
namespace {
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

bool IP::From(std::span<const std::uint8_t> raw, bool unmap, IP* out) {
  if (raw.size() == 4) {
    *out = V4(raw);
    return true;
  }
  if (raw.size() != 16) return false;
  if (unmap && std::memcmp(raw.data(), kMappedPrefix, 12) == 0) {
    *out = V4(raw.subspan(12));
    return true;
  }
  *out = V6(raw);
  return true;
}

bool IP::IsMapped() const { return !v4 && std::memcmp(b.data(), kMappedPrefix, 12) == 0; }

bool IP::IsLoopback() const {
  if (v4) return b[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;
}

bool IP::IsUnspecified() const {
  for (std::size_t i = 0; i < (v4 ? 4u : 16u); ++i)
    if (b[i] != 0) return false;
  return true;
}

bool IP::IsMulticast() const { return v4 ? (b[0] & 0xf0) == 0xe0 : b[0] == 0xff; }

// Mapped IPv6 addresses are dropped or unmapped before they get here.
common::net::Address IP::ToAddress() const { return common::net::IPAddress(bytes()); }

std::size_t IPHash::operator()(const IP& ip) const {
  std::uint64_t a, c;
  std::memcpy(&a, ip.b.data(), 8);
  std::memcpy(&c, ip.b.data() + 8, 8);
  std::uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (c + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
  return static_cast<std::size_t>(h ^ (h >> 29) ^ ip.v4);
}

std::size_t HashEnds(const AddrPort& src, const AddrPort& dst) {
  IPHash h;
  // The destination's hash is multiplied first, so two equal addresses do not cancel out and the
  // two directions of a flow hash differently.
  return h(src.ip) ^ (h(dst.ip) * 0x100000001b3ull) ^
         (std::size_t{src.port} << 16 | dst.port) * 0x9E3779B97F4A7C15ull;
}

}  // namespace korrin::proxy::tun
