/*
 * Converts ports between bytes, integers, text and protobuf ranges, and expands or searches port
 * lists. Text ends in the integer conversion, so both share one upper limit, while range bounds
 * are narrowed to 16 bits directly.
 */
#include "common/net/port.h"

#include <charconv>

#include "common/errors/errors.h"

namespace korrin::common::net {

Port PortFromBytes(std::span<const std::uint8_t, 2> b) {
  // The first byte is the high one: {0x01, 0xBB} gives 1 * 256 + 187 = 443.
  return Port(static_cast<std::uint16_t>(b[0] << 8 | b[1]));
}

Result<Port> PortFromInt(std::uint32_t v) {
  if (v > 65535) return errors::New("invalid port range: ", v);
  return Port(static_cast<std::uint16_t>(v));
}

Result<Port> PortFromString(std::string_view s) {
  std::uint32_t v = 0;
  // from_chars takes no sign, space or prefix for an unsigned type.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // end must reach the end of the text, so "80a" fails although its digits parse; a number over 32
  // bits fails through ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return errors::New("invalid port range: ", std::string(s));
  }
  return PortFromInt(v);
}

Port FromPort(const PortRange& r) { return Port(static_cast<std::uint16_t>(r.from())); }
Port ToPort(const PortRange& r) { return Port(static_cast<std::uint16_t>(r.to())); }
bool Contains(const PortRange& r, Port p) { return FromPort(r) <= p && p <= ToPort(r); }

std::vector<std::uint32_t> Ports(const PortList& list) {
  std::vector<std::uint32_t> out;
  for (const PortRange& r : list.range()) {
    // A 64-bit counter so that a range ending at 2^32-1 still ends.
    for (std::uint64_t p = r.from(); p <= r.to(); ++p) out.push_back(static_cast<std::uint32_t>(p));
  }
  return out;
}

bool MemoryPortList::Contains(net::Port p) const {
  for (const auto& r : ranges) {
    if (r.Contains(p)) return true;
  }
  return false;
}

MemoryPortList PortListFromProto(const PortList& list) {
  MemoryPortList out;
  out.ranges.reserve(list.range_size());
  // Bounds are converted once here, so later lookups do not touch the protobuf list.
  for (const PortRange& r : list.range()) out.ranges.push_back({FromPort(r), ToPort(r)});
  return out;
}

}  // namespace korrin::common::net
