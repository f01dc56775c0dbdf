/*
 * Checks how the macOS device chooses its local address from a list of gateway prefixes, and how
 * NewTun treats the interface name and a descriptor handed over in the environment. The adoption
 * test puts a pipe where the device would be, so what WritePacket emits can be read back byte for
 * byte.
 */
#include "proxy/tun/tun_darwin.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korrin::proxy::tun {
namespace {

TEST(DarwinTunGateway, Selection) {
  struct Case {
    std::vector<std::string> list;
    const char* local;  // or the error text
    bool ok;
  };
  const Case cases[] = {
      {{}, "169.254.10.2", true},
      {{"fd00::1/64", "10.0.0.1/30"}, "10.0.0.2", true},
      {{"10.0.0.3/30"}, "proxy/tun: macOS gateway 10.0.0.3/30 must contain at least one usable local IPv4 address after the gateway address", false},
      {{"255.255.255.255/32"}, "proxy/tun: macOS gateway 255.255.255.255/32 must contain at least one usable local IPv4 address after the gateway address", false},
      {{"fd00::1/64"}, "proxy/tun: macOS gateway requires at least one IPv4 prefix", false},
      {{"10.0.0.1"}, "proxy/tun: invalid macOS gateway 10.0.0.1 > proxy/tun: no '/'", false},
  };
  for (const auto& c : cases) {
    auto g = selectDarwinGateway(c.list);
    ASSERT_EQ(g.ok(), c.ok) << c.local;
    if (c.ok) {
      EXPECT_EQ(g->local.String(), c.local);
    } else {
      EXPECT_EQ(g.err()->Error(), c.local);
    }
  }
}

TEST(DarwinTunOpen, NamesAndEnvironment) {
  for (const char* bad : {"tun0", "utun-1", "utun", "utunx"}) {
    auto t = NewTun({bad, 1500, {}});
    ASSERT_FALSE(t.ok()) << bad;
    EXPECT_EQ(t.err()->Error(),
              "proxy/tun: interface name must be utunN, where N is a number, e.g. utun9, utun11 and so on");
  }
  // The name utun9 is well formed, so the parse error expected below shows that a bad descriptor
  // value is not passed over in favour of the name.
  setenv("korrin.tun.fd", "seven", 1);
  auto t = NewTun({"utun9", 1500, {}});
  // Unset before the assertions, since a failing ASSERT returns at once and would leave the
  // variable to later tests.
  unsetenv("korrin.tun.fd");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.err()->Error(), "proxy/tun: parsing \"seven\": invalid syntax");
}

TEST(DarwinTunOpen, AdoptsADuplicateFromTheEnvironment) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  setenv("KORRIN_TUN_FD", std::to_string(p[1]).c_str(), 1);
  // Neither this name nor an MTU of 0 stops the open once a descriptor is given.
  auto t = NewTun({"ignored", 0, {}});
  unsetenv("KORRIN_TUN_FD");
  ASSERT_TRUE(t.ok()) << t.err()->Error();
  DarwinTun& dev = **t;
  EXPECT_FALSE(dev.owns_fd());
  EXPECT_NE(dev.fd(), p[1]);
  EXPECT_TRUE(fcntl(dev.fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(dev.fd(), F_GETFL) & O_NONBLOCK);
  // The high four bits of the first byte carry the IP version: 6 is accepted, 2 is not.
  const std::uint8_t v6[] = {0x60, 0, 0, 0}, junk[] = {0x20, 1};
  EXPECT_EQ(dev.WritePacket(v6, {}), nullptr);
  error e = dev.WritePacket(junk, {});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "proxy/tun: not an ip packet");
  char got[8];
  // Four bytes are exactly the first packet. A four-byte family header would make it eight, and
  // the rejected packet would add two.
  EXPECT_EQ(read(p[0], got, sizeof got), 4) << "one write, no prefix";
  EXPECT_EQ(dev.Close(), nullptr);
  EXPECT_NE(fcntl(p[1], F_GETFD), -1) << "the adopted descriptor stays open";
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace korrin::proxy::tun
