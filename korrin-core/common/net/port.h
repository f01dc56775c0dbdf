#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/net/port.pb.h"

namespace korrin::common::net {

class Port {
 public:
  constexpr Port() = default;
  constexpr explicit Port(std::uint16_t v) : v_(v) {}
  constexpr std::uint16_t Value() const { return v_; }
  std::string String() const { return std::to_string(v_); }
  friend constexpr auto operator<=>(Port, Port) = default;

 private:
  std::uint16_t v_ = 0;
};

// Two bytes in network order.
Port PortFromBytes(std::span<const std::uint8_t, 2> b);
// Fails with "invalid port range: <v>" above 65535.
Result<Port> PortFromInt(std::uint32_t v);
// An unsigned decimal number (no sign, space or base prefix) that fits 32 bits
// and then PortFromInt; any other text fails with "invalid port range: <s>".
Result<Port> PortFromString(std::string_view s);

// The low 16 bits of From and To.
Port FromPort(const PortRange& r);
Port ToPort(const PortRange& r);
bool Contains(const PortRange& r, Port p);

// Every number of every range in list order, duplicates kept; a range with
// From above To adds nothing. Meant for port numbers: a range up to 2^32-1
// would list four billion entries.
std::vector<std::uint32_t> Ports(const PortList& list);

// The decoded range that rule matching uses; both ends inclusive.
struct MemoryPortRange {
  net::Port From;
  net::Port To;
  bool Contains(net::Port p) const { return From <= p && p <= To; }
};

struct MemoryPortList {
  std::vector<MemoryPortRange> ranges;
  // True when any range holds p; an empty list holds nothing.
  bool Contains(net::Port p) const;
};

MemoryPortList PortListFromProto(const PortList& list);

}  // namespace korrin::common::net
