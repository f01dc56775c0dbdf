// ParseAddress, String and IP against Python's ipaddress module, through a
// table that gen_ipaddress_table.py wrote once.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/net/address.h"

namespace korrin::common::net {
namespace {

struct Row {
  std::string_view input;
  char kind;  // '4', '6' or 'd'
  std::string_view string;
  std::string_view hex;
};

// The inputs hold no NUL, so the literals' lengths are their texts'.
constexpr Row kRows[] = {
#include "ipaddress_table.inc"
};

std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(ParseAddress, MatchesPythonIpaddress) {
  int counts[3] = {};
  for (const Row& r : kRows) {
    SCOPED_TRACE(std::string(r.input));
    Address a = ParseAddress(r.input);
    ASSERT_FALSE(a.IsNone());
    EXPECT_EQ(a.String(), r.string);
    switch (r.kind) {
      case '4':
      case '6': {
        EXPECT_EQ(a.Family(), r.kind == '4' ? AddressFamilyIPv4 : AddressFamilyIPv6);
        if (!a.Family().IsIP()) break;
        std::vector<std::uint8_t> want = FromHex(r.hex);
        EXPECT_EQ(a.IP(), want);
        EXPECT_EQ(IPAddress(want), a);
        EXPECT_EQ(ParseAddress(a.String()), a);
        ++counts[r.kind == '4' ? 0 : 1];
        break;
      }
      default:
        EXPECT_EQ(a.Family(), AddressFamilyDomain);
        if (a.Family().IsDomain()) {
          EXPECT_EQ(a.Domain(), r.string);
        }
        ++counts[2];
    }
  }
  // The table covers every kind in earnest.
  EXPECT_GT(counts[0], 100);
  EXPECT_GT(counts[1], 100);
  EXPECT_GT(counts[2], 30);
}

}  // namespace
}  // namespace korrin::common::net
