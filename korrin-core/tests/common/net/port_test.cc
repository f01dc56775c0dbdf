/*
 * Checks how ports are parsed, printed and grouped into ranges, and how networks are named. Text
 * and integers outside 0 to 65535 are refused with an error that quotes the input, while range
 * messages hold 32-bit bounds that are cut to 16 bits when read as ports. Port lists are checked
 * in two ways: expanded into single numbers, and converted to a memory form that answers
 * membership questions.
 */
#include "common/net/port.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "common/net/network.h"

namespace korrin::common::net {
namespace {

TEST(Port, FromStringAndInt) {
  struct Case {
    std::string in;
    int want;              // -1: fails
    std::string err_text;  // full error text on failure
  };
  // Leading zeros are accepted and read as decimal, so 0080 is port 80. Signs, spaces, hex
  // prefixes and separators are refused, and the message repeats the text with its spaces intact.
  const Case cases[] = {
      {"0", 0, ""},
      {"80", 80, ""},
      {"0080", 80, ""},
      {"65535", 65535, ""},
      {"65536", -1, "common/net: invalid port range: 65536"},
      {"4294967295", -1, "common/net: invalid port range: 4294967295"},
      // Past 32 bits the text itself is reported.
      {"4294967296", -1, "common/net: invalid port range: 4294967296"},
      {"-1", -1, "common/net: invalid port range: -1"},
      {"", -1, "common/net: invalid port range: "},
      {"+80", -1, "common/net: invalid port range: +80"},
      {" 80", -1, "common/net: invalid port range:  80"},
      {"80 ", -1, "common/net: invalid port range: 80 "},
      {"0x50", -1, "common/net: invalid port range: 0x50"},
      {"8_0", -1, "common/net: invalid port range: 8_0"},
      {"http", -1, "common/net: invalid port range: http"},
  };
  for (const auto& c : cases) {
    Result<Port> p = PortFromString(c.in);
    if (c.want >= 0) {
      ASSERT_TRUE(p.ok()) << c.in << ": " << p.err()->Error();
      EXPECT_EQ(p->Value(), c.want) << c.in;
      // Printing gives the plain number, so 0080 comes back as 80.
      EXPECT_EQ(p->String(), std::to_string(c.want)) << c.in;
    } else {
      ASSERT_FALSE(p.ok()) << c.in;
      EXPECT_EQ(p.err()->Error(), c.err_text);
    }
  }

  ASSERT_TRUE(PortFromInt(65535).ok());
  EXPECT_EQ(PortFromInt(65535)->Value(), 65535);
  Result<Port> big = PortFromInt(70000);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.err()->Error(), "common/net: invalid port range: 70000");
}

TEST(Port, FromBytesIsBigEndian) {
  // The first byte is the high one: 0x01 * 256 + 0xbb = 256 + 187 = 443. The other order would
  // give 0xbb01.
  std::array<std::uint8_t, 2> b = {0x01, 0xbb};
  EXPECT_EQ(PortFromBytes(b).Value(), 443);
  b = {0xff, 0x00};
  EXPECT_EQ(PortFromBytes(b).Value(), 0xff00);
}

// The bounds are 32 bits wide so that tests can build ranges beyond what a Port can hold.
PortRange Range(std::uint32_t from, std::uint32_t to) {
  PortRange r;
  r.set_from(from);
  r.set_to(to);
  return r;
}

TEST(PortRange, UsesLow16Bits) {
  // 65536 is 0x10000 and 65540 is 0x10004, so the low 16 bits leave the range 0 to 4.
  PortRange r = Range(65536, 65540);
  EXPECT_EQ(FromPort(r).Value(), 0);
  EXPECT_EQ(ToPort(r).Value(), 4);
  EXPECT_TRUE(Contains(r, Port(0)));
  EXPECT_TRUE(Contains(r, Port(4)));
  EXPECT_FALSE(Contains(r, Port(5)));
  // A range whose start lies above its end is empty and does not contain even its own start.
  EXPECT_FALSE(Contains(Range(1000, 999), Port(1000)));
}

TEST(PortList, PortsAndMemoryForm) {
  PortList list;
  *list.add_range() = Range(53, 53);
  *list.add_range() = Range(80, 82);
  *list.add_range() = Range(90, 89);  // empty
  *list.add_range() = Range(81, 81);  // duplicate stays
  // Ranges are expanded in list order with both ends included, without sorting or merging: 80 to
  // 82 gives three numbers and 81 comes again at the end.
  EXPECT_EQ(Ports(list), (std::vector<std::uint32_t>{53, 80, 81, 82, 81}));

  PortList top;
  *top.add_range() = Range(4294967294u, 4294967295u);  // must end
  // The end is the largest 32-bit value, so a 32-bit counter tested with <= would wrap to 0 and
  // run on. The numbers also keep their full width here, unlike in FromPort.
  EXPECT_EQ(Ports(top), (std::vector<std::uint32_t>{4294967294u, 4294967295u}));

  MemoryPortList m = PortListFromProto(list);
  // The empty range 90 to 89 is carried over as well, so the count stays at four.
  ASSERT_EQ(m.ranges.size(), 4u);
  EXPECT_EQ(m.ranges[1].From, Port(80));
  EXPECT_EQ(m.ranges[1].To, Port(82));
  struct Case {
    std::uint16_t p;
    bool in;
  };
  // The cases sit on the bounds and just beside them. 89 and 90 are the two ends of the empty
  // range, and both must miss.
  for (auto c : {Case{52, false}, Case{53, true}, Case{54, false}, Case{79, false}, Case{80, true},
                 Case{82, true}, Case{83, false}, Case{89, false}, Case{90, false}}) {
    EXPECT_EQ(m.Contains(Port(c.p)), c.in) << c.p;
  }
  EXPECT_FALSE(MemoryPortList{}.Contains(Port(0)));

  MemoryPortRange one{Port(80), Port(80)};
  EXPECT_TRUE(one.Contains(Port(80)));
  EXPECT_FALSE(one.Contains(Port(79)));
  EXPECT_FALSE(one.Contains(Port(81)));
  // The memory form truncates like the proto accessors.
  PortList wide;
  *wide.add_range() = Range(65536 + 10, 65536 + 20);
  // 65546 and 65556 are cut to 10 and 20, so 15 lies inside.
  EXPECT_TRUE(PortListFromProto(wide).Contains(Port(15)));
}

TEST(Network, SystemStringAndNames) {
  struct Case {
    int value;
    const char* name;  // protobuf enum name; "" when undefined
    const char* system;
  };
  // 1, 5 and -1 are not defined values: their enum name is empty, while the system string falls
  // back to the one used for 0.
  for (auto c : {Case{0, "Unknown", "unknown"}, Case{1, "", "unknown"}, Case{2, "TCP", "tcp"},
                 Case{3, "UDP", "udp"}, Case{4, "UNIX", "unix"}, Case{5, "", "unknown"},
                 Case{-1, "", "unknown"}}) {
    auto n = static_cast<Network>(c.value);
    EXPECT_EQ(SystemString(n), c.system) << c.value;
    EXPECT_EQ(Network_Name(n), c.name) << c.value;
  }
}

TEST(Network, HasNetwork) {
  const Network list[] = {TCP, UNIX};
  EXPECT_TRUE(HasNetwork(list, TCP));
  EXPECT_TRUE(HasNetwork(list, UNIX));
  EXPECT_FALSE(HasNetwork(list, UDP));
  EXPECT_FALSE(HasNetwork({}, TCP));
}

}  // namespace
}  // namespace korrin::common::net
