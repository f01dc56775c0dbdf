/*
 * Short builders for DNS tests, so that a record or a packet fits on one line. Rr parses its name
 * through N and takes the record type from TypeOf, which keeps header and data in agreement.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns/message.h"

namespace tivane::platform::dns {

// Error codes print by name in test failures.
inline void PrintTo(Errc code, std::ostream* os) { *os << ErrcText(code); }

}  // namespace tivane::platform::dns

namespace tivane::platform::dns::testing {

// A bad name marks the test as failed but does not stop it; the caller goes on with an empty Name.
inline Name N(std::string_view text) {
  Result<Name> n = Name::Parse(text);
  EXPECT_TRUE(n.ok()) << text << ": " << n.err().message();
  return n.ok() ? *n : Name();
}

// The visitor needs an overload for each alternative of RData, or std::visit does not build.
// SVCBData counts as HTTPS here.
inline Type TypeOf(const RData& d) {
  struct V {
    Type operator()(const AData&) { return Type::kA; }
    Type operator()(const AAAAData&) { return Type::kAAAA; }
    Type operator()(const CNAMEData&) { return Type::kCNAME; }
    Type operator()(const NSData&) { return Type::kNS; }
    Type operator()(const PTRData&) { return Type::kPTR; }
    Type operator()(const MXData&) { return Type::kMX; }
    Type operator()(const TXTData&) { return Type::kTXT; }
    Type operator()(const SRVData&) { return Type::kSRV; }
    Type operator()(const SOAData&) { return Type::kSOA; }
    Type operator()(const OPTData&) { return Type::kOPT; }
    Type operator()(const SVCBData&) { return Type::kHTTPS; }
    Type operator()(const UnknownData&) { return static_cast<Type>(65280); }
  };
  return std::visit(V{}, d);
}

// A record of class IN whose type follows from its data.
inline Resource Rr(std::string_view name, uint32_t ttl, RData data) {
  // The type is read before data is moved into the record.
  Type t = TypeOf(data);
  return Resource{{N(name), t, Class::kIN, ttl}, std::move(data)};
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Hex digits; blanks are ignored.
inline std::vector<uint8_t> Unhex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '\n') digits.push_back(c);
  }
  // OR with 0x20 folds upper case to lower: 'C' (0x43) becomes 'c', giving 12. Input must be hex
  // digits; nothing here rejects others.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<uint8_t> out;
  // A last digit without a partner is dropped.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  }
  return out;
}

}  // namespace tivane::platform::dns::testing
