/*
 * Tests two process-wide tables of the transport layer: the dialers found by protocol name and the
 * list of DNS servers to skip. The dialer tests register recording lambdas, call Dial with
 * settings that carry just a name, and read from a shared vector which lambda ran. The skip list
 * test publishes whole lists and queries them with "host:port" text. Both tables outlive a single
 * test, so the dialer names are special to these tests and the list is emptied at the end.
 */
#include "transport/internet/dialer.h"

#include <gtest/gtest.h>

#include "transport/internet/dial_doubles.h"
#include "transport/internet/dns_skip_list.h"
#include "transport/internet/test_util.h"

namespace korrin::transport::internet {
namespace {

std::shared_ptr<MemoryStreamConfig> Named(const std::string& protocol) {
  auto s = std::make_shared<MemoryStreamConfig>();
  s->ProtocolName = protocol;
  return s;
}

TEST(TransportDialer, PicksTheTransportByProtocolName) {
  std::vector<std::string> seen;
  // Each dialer notes its own tag before the destination, so one vector shows both which dialer
  // ran and in what order the calls came. The vector is captured by reference in dialers that stay
  // registered, so these names must not be dialed after this test returns.
  auto fn = [&seen](const char* who) {
    return [&seen, who](const Context&, const net::Destination& d,
                        std::shared_ptr<const MemoryStreamConfig>) -> Result<std::shared_ptr<net::Conn>> {
      seen.push_back(std::string(who) + " " + d.String());
      return std::shared_ptr<net::Conn>(std::make_shared<testing::NullConn>());
    };
  };
  ASSERT_EQ(RegisterTransportDialer("dialer-test-a", fn("a")), nullptr);
  ASSERT_EQ(RegisterTransportDialer("dialer-test-b", fn("b")), nullptr);
  // A second registration under a taken name returns an error and leaves the table as it was: the
  // later dial of "dialer-test-a" records "a", not "late".
  error dup = RegisterTransportDialer("dialer-test-a", fn("late"));
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->Error(), "transport/internet: dialer-test-a dialer already registered");

  net::Destination d{net::ParseAddress("192.0.2.1"), net::Port(80), net::TCP};
  EXPECT_TRUE(Dial(Context(), d, Named("dialer-test-b")).ok());
  EXPECT_TRUE(Dial(Context(), d, Named("dialer-test-a")).ok());  // the first one stayed
  EXPECT_EQ(seen, (std::vector<std::string>{"b tcp:192.0.2.1:80", "a tcp:192.0.2.1:80"}));
}

TEST(TransportDialer, Refusals) {
  net::Destination tcp{net::ParseAddress("192.0.2.1"), net::Port(80), net::TCP};
  auto none = Dial(Context(), tcp, Named("dialer-test-missing"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err()->Error(), "transport/internet: dialer-test-missing dialer not registered");

  // The settings are null here, so the refusal has to come from the network kind alone, and the
  // error names that kind.
  net::Destination unix{net::DomainAddress("/tmp/x.sock"), net::Port(0), net::UNIX};
  auto u = Dial(Context(), unix, nullptr);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.err()->Error(), "transport/internet: unknown network UNIX");
  net::Destination unknown{net::ParseAddress("192.0.2.1"), net::Port(80), net::Unknown};
  EXPECT_EQ(Dial(Context(), unknown, nullptr).err()->Error(), "transport/internet: unknown network Unknown");
}

TEST(DNSSkipList, MatchesAddressAndZoneOnly) {
  PublishSkippedDNSServers({});
  EXPECT_FALSE(IsSkippedDNSServer("10.0.0.53:53"));  // nothing published

  PublishSkippedDNSServers({{net::ParseAddress("10.0.0.53"), ""},
                            {net::ParseAddress("2001:db8::53"), ""},
                            {net::ParseAddress("fe80::1"), "eth0"}});
  struct Case {
    const char* address;
    bool skipped;
  };
  const Case cases[] = {
      {"10.0.0.53:53", true},
      {"10.0.0.53:5353", true},  // port ignored
      {"[::ffff:10.0.0.53]:53", true},  // mapped form is IPv4
      {"[2001:db8::53]:853", true},
      {"[fe80::1%eth0]:53", true},
      {"[fe80::1]:53", false},  // zone differs
      {"[fe80::1%eth1]:53", false},
      {"[2001:db8::53%eth0]:53", false},
      {"10.0.0.54:53", false},
      {"10.0.0.53", false},  // no port: does not parse
      {"10.0.0.53:port", false},
      {"dns.example:53", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSkippedDNSServer(c.address), c.skipped) << c.address;

  PublishSkippedDNSServers({{net::ParseAddress("10.0.0.54"), ""}});  // replaced as a whole
  EXPECT_FALSE(IsSkippedDNSServer("10.0.0.53:53"));
  EXPECT_TRUE(IsSkippedDNSServer("10.0.0.54:53"));
  // Emptying the list keeps these addresses from being skipped in tests that run later in the
  // process.
  PublishSkippedDNSServers({});
  EXPECT_FALSE(IsSkippedDNSServer("10.0.0.54:53"));
}

}  // namespace
}  // namespace korrin::transport::internet
