#pragma once

// Record data of the types this library reads and writes. Any other type is
// kept as raw bytes (UnknownData). SVCBData serves both SVCB and HTTPS.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/dns/name.h"
#include "platform/dns/types.h"

namespace tivane::platform::dns {

struct AData {
  std::array<uint8_t, 4> address{};
  friend bool operator==(const AData&, const AData&) = default;
};

struct AAAAData {
  std::array<uint8_t, 16> address{};
  friend bool operator==(const AAAAData&, const AAAAData&) = default;
};

struct CNAMEData {
  Name target;
  friend bool operator==(const CNAMEData&, const CNAMEData&) = default;
};

struct NSData {
  Name host;
  friend bool operator==(const NSData&, const NSData&) = default;
};

struct PTRData {
  Name target;
  friend bool operator==(const PTRData&, const PTRData&) = default;
};

struct MXData {
  uint16_t preference = 0;
  Name exchange;
  friend bool operator==(const MXData&, const MXData&) = default;
};

// One or more character strings of at most 255 bytes each.
struct TXTData {
  std::vector<std::string> strings;
  friend bool operator==(const TXTData&, const TXTData&) = default;
};

struct SRVData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  Name target;
  friend bool operator==(const SRVData&, const SRVData&) = default;
};

struct SOAData {
  Name ns;
  Name mbox;
  uint32_t serial = 0;
  uint32_t refresh = 0;
  uint32_t retry = 0;
  uint32_t expire = 0;
  uint32_t minimum = 0;
  friend bool operator==(const SOAData&, const SOAData&) = default;
};

// EDNS(0) option codes (RFC 6891 registry).
inline constexpr uint16_t kOptionClientSubnet = 8;  // RFC 7871
inline constexpr uint16_t kOptionCookie = 10;       // RFC 7873
inline constexpr uint16_t kOptionPadding = 12;      // RFC 7830

struct EDNSOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const EDNSOption&, const EDNSOption&) = default;
};

// The OPT pseudo-record's data; its header's class and TTL carry the rest
// (see edns.h).
struct OPTData {
  std::vector<EDNSOption> options;
  friend bool operator==(const OPTData&, const OPTData&) = default;
};

// SvcParamKeys (RFC 9460).
inline constexpr uint16_t kSvcMandatory = 0;
inline constexpr uint16_t kSvcAlpn = 1;
inline constexpr uint16_t kSvcNoDefaultAlpn = 2;
inline constexpr uint16_t kSvcPort = 3;
inline constexpr uint16_t kSvcIPv4Hint = 4;
inline constexpr uint16_t kSvcEch = 5;
inline constexpr uint16_t kSvcIPv6Hint = 6;

struct SVCParam {
  uint16_t key = 0;
  std::vector<uint8_t> value;
  friend bool operator==(const SVCParam&, const SVCParam&) = default;
};

// Priority 0 is the alias form. Parameters are kept raw, in strictly
// increasing key order (both reading and writing insist on it); the value
// shape of the keys above is checked.
struct SVCBData {
  uint16_t priority = 0;
  Name target;
  std::vector<SVCParam> params;

  const SVCParam* Find(uint16_t key) const;
  // The ECHConfigList of the ech parameter, when there is one.
  std::optional<std::span<const uint8_t>> Ech() const;
  friend bool operator==(const SVCBData&, const SVCBData&) = default;
};

struct UnknownData {
  std::vector<uint8_t> data;
  friend bool operator==(const UnknownData&, const UnknownData&) = default;
};

using RData = std::variant<AData, AAAAData, CNAMEData, NSData, PTRData, MXData, TXTData, SRVData,
                           SOAData, OPTData, SVCBData, UnknownData>;

// Whether data may be written under type: the matching kind, or UnknownData
// for a type this library has no kind for.
bool DataFitsType(const RData& data, Type type);

// The alpn parameter's protocol identifiers.
Result<std::vector<std::string>> ParseAlpn(std::span<const uint8_t> value);

}  // namespace tivane::platform::dns
