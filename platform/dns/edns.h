#pragma once

// EDNS(0) (RFC 6891): the OPT pseudo-record's header fields seen as what they
// mean, and the client subnet (RFC 7871) and padding (RFC 7830) options.
// On the wire the OPT record's class is the UDP payload size and its TTL holds
// the extended rcode byte, the version and 16 flag bits (DO the highest).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/dns/error.h"
#include "platform/dns/message.h"

namespace tivane::platform::dns {

inline constexpr uint16_t kEDNSFlagDO = 0x8000;

struct EDNS {
  uint16_t udp_size = 1232;
  uint8_t extended_rcode = 0;  // the upper 8 of 12 rcode bits
  uint8_t version = 0;
  uint16_t flags = 0;  // kEDNSFlagDO and the reserved bits
  std::vector<EDNSOption> options;
  friend bool operator==(const EDNS&, const EDNS&) = default;
};

// The OPT record for the additional section (owner ".").
Resource MakeOPT(const EDNS& edns);
// The EDNS view of an OPT record; none for a record of another type.
std::optional<EDNS> ParseOPT(const Resource& opt);
// The 12-bit rcode of a response: the header's 4 bits, extended by its OPT
// record when it has one.
RCode FullRCode(const Message& m);

struct ClientSubnet {
  uint16_t family = 1;  // 1 IPv4, 2 IPv6
  uint8_t source_prefix = 0;
  uint8_t scope_prefix = 0;
  std::vector<uint8_t> address;  // the prefix's bytes only, host bits zero
  friend bool operator==(const ClientSubnet&, const ClientSubnet&) = default;
};

// address is 4 bytes (family 1) or 16 bytes (family 2); it is cut to the
// bytes the source prefix covers and the bits past the prefix are cleared.
Result<EDNSOption> MakeClientSubnetOption(std::span<const uint8_t> address, uint8_t source_prefix,
                                          uint8_t scope_prefix = 0);
Result<ClientSubnet> ParseClientSubnet(const EDNSOption& option);
// length zero bytes.
EDNSOption MakePaddingOption(uint16_t length);

}  // namespace tivane::platform::dns
