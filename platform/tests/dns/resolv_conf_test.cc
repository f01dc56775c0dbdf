/*
 * Parses resolver configuration text into a ResolverConfig and compares the fields with expected
 * values. Lines and options that are unknown or malformed are passed over without failing the
 * parse, numbers are held within bounds, and missing settings take defaults. Loading from a path
 * adds the file cases: a missing file gives the defaults, while one that cannot be read is an
 * error.
 */
#include "platform/dns/resolv_conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace tivane::platform::dns {
namespace {

TEST(DnsResolvConf, ReadsTheLinesItKnows) {
  // The search line replaces the earlier domain, and the two options lines add up. Neither the bad
  // address nor the one with a zone, %eth0, reaches the server list. The last line ends in \r\n,
  // and its option must still be recognized.
  ResolverConfig c = ParseResolvConf(
      "# generated\n"
      "nameserver 192.0.2.53\n"
      "nameserver 2001:db8::53   # second\n"
      "nameserver not-an-ip\n"
      "nameserver fe80::1%eth0\n"
      "domain first.test\n"
      "search corp.test. example.test\n"
      "options ndots:2 timeout:3 attempts:4 edns0 rotate\n"
      "sortlist 130.155.160.0/255.255.240.0\n"
      "options use-vc\r\n");
  // Port 53 is added to each address, with brackets around IPv6 so that its colons stay apart from
  // the port.
  EXPECT_EQ(c.servers, (std::vector<std::string>{"192.0.2.53:53", "[2001:db8::53]:53"}));
  EXPECT_EQ(c.search, (std::vector<std::string>{"corp.test.", "example.test."}));
  EXPECT_EQ(c.ndots, 2);
  EXPECT_EQ(c.timeout, std::chrono::seconds(3));
  EXPECT_EQ(c.attempts, 4);
  EXPECT_TRUE(c.edns0);
  EXPECT_TRUE(c.use_tcp);
}

TEST(DnsResolvConf, DefaultsAndBounds) {
  struct Case {
    const char* text;
    std::vector<std::string> servers;
    std::vector<std::string> search;
    int ndots;
    std::chrono::milliseconds timeout;
    int attempts;
  };
  // Without a nameserver line the local host is asked, over IPv4 and then IPv6.
  const std::vector<std::string> local = {"127.0.0.1:53", "[::1]:53"};
  // At most three servers and six search domains are kept, in file order. Numbers outside the
  // range move to its nearest end: ndots 99 becomes 15, timeout 0 becomes 1 second and 99 becomes
  // 30, attempts 50 becomes 5. A negative number or a word leaves the default instead. Of search
  // and domain the later line wins, and an invalid search name is dropped on its own.
  const std::vector<Case> cases = {
      {"", local, {}, 1, std::chrono::seconds(5), 2},
      {"nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\nnameserver 192.0.2.4\n",
       {"192.0.2.1:53", "192.0.2.2:53", "192.0.2.3:53"},
       {},
       1,
       std::chrono::seconds(5),
       2},
      {"search a b c d e f g h\n",
       local,
       {"a.", "b.", "c.", "d.", "e.", "f."},
       1,
       std::chrono::seconds(5),
       2},
      {"search a.test\ndomain b.test\n", local, {"b.test."}, 1, std::chrono::seconds(5), 2},
      {"options ndots:99 timeout:0 attempts:50\n", local, {}, 15, std::chrono::seconds(1), 5},
      {"options timeout:99 ndots:-1 attempts:x\n", local, {}, 1, std::chrono::seconds(30), 2},
      {"search .. ok.test\n", local, {"ok.test."}, 1, std::chrono::seconds(5), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResolverConfig got = ParseResolvConf(c.text);
    EXPECT_EQ(got.servers, c.servers);
    EXPECT_EQ(got.search, c.search);
    EXPECT_EQ(got.ndots, c.ndots);
    EXPECT_EQ(got.timeout, c.timeout);
    EXPECT_EQ(got.attempts, c.attempts);
  }
}

TEST(DnsResolvConf, LoadsAFileOrFallsBack) {
  // A writable array, because mkstemp puts the chosen name into it.
  char path[] = "/tmp/tivane-resolv-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which writes the line to disk
  // before the file is loaded.
  std::ofstream(path) << "nameserver 192.0.2.9\n";
  Result<ResolverConfig> c = LoadResolvConf(path);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->servers, std::vector<std::string>{"192.0.2.9:53"});
  std::remove(path);

  // The path was just removed, so this takes the missing-file branch and yields the two local
  // servers.
  Result<ResolverConfig> missing = LoadResolvConf(path);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->servers.size(), 2u);

  // A directory exists but cannot be read as a file, so the fallback for a missing file must not
  // apply. The path relies on Linux's /proc.
  Result<ResolverConfig> dir = LoadResolvConf("/proc/self/fdinfo/");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.err().code(), Errc::kBadConfig);
}

}  // namespace
}  // namespace tivane::platform::dns
