/*
 * Follows a Destination through its forms: text parsed by ParseDestination, the printed forms, and
 * the socket address that system calls take and hand back. The first tests are tables that need no
 * system; the later ones bind, connect and accept real sockets and expect the names reported by
 * the kernel to convert back to the same Destination. Conversions that cannot be made give an
 * absent SocketAddr, which must be checked for, because DestinationFromAddr stops the process on
 * one.
 */
#include "common/net/destination.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace korrin::common::net {
namespace {

// The address goes through ParseAddress, so brackets and spaces would be handled there. Rows that
// need a name taken literally, such as socket paths, use DomainAddress instead.
Destination Dest(const char* addr, std::uint16_t port, Network n) {
  return {ParseAddress(addr), Port(port), n};
}

// String() is the network name, a colon and NetAddr(). A UNIX destination leaves the port out, and
// a network value other than the supported ones prints as "unknown:" with nothing after it, even
// if address and port are set.
TEST(Destination, StringAndNetAddr) {
  struct Case {
    Destination d;
    const char* net_addr;
    const char* string;
  };
  const Case cases[] = {
      {Dest("2001:db8::1", 443, TCP), "[2001:db8::1]:443", "tcp:[2001:db8::1]:443"},
      {Dest("192.168.1.2", 5353, UDP), "192.168.1.2:5353", "udp:192.168.1.2:5353"},
      {Dest("example.com", 80, TCP), "example.com:80", "tcp:example.com:80"},
      {{DomainAddress("/tmp/a.sock"), Port(0), UNIX}, "/tmp/a.sock", "unix:/tmp/a.sock"},
      {Dest("192.0.2.1", 80, Unknown), "", "unknown:"},
      {Dest("192.0.2.1", 80, static_cast<Network>(1)), "", "unknown:"},
      {Dest("192.0.2.1", 80, static_cast<Network>(9)), "", "unknown:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.NetAddr(), c.net_addr);
    EXPECT_EQ(c.d.String(), c.string);
  }
  // Address and port are the same in both checks, so it is the network that decides.
  EXPECT_FALSE(Dest("192.0.2.1", 80, Unknown).IsValid());
  EXPECT_TRUE(Dest("192.0.2.1", 80, UDP).IsValid());
}

TEST(ParseDestination, Table) {
  struct Case {
    const char* in;
    // Parsing fills the result from left to right and keeps what it has on failure:
    // "tcp:host:70000" yields TCP and host with port 0, whereas "tcp:host" fails before the host
    // is taken and leaves 0.0.0.0.
    Destination want;  // also the partly filled destination on failure
    const char* err;   // exact error text, or null
  };
  const Address unspec = UnspecifiedIPv4();
  const Case cases[] = {
      {"udp:example.com:53", Dest("example.com", 53, UDP), nullptr},
      {"1.2.3.4:80", Dest("1.2.3.4", 80, Unknown), nullptr},
      {"tcp:[::1]:53", Dest("::1", 53, TCP), nullptr},
      {"tcp:[2001:db8::1]:443", Dest("2001:db8::1", 443, TCP), nullptr},
      {"tcp:[fe80::1%en0]:53", {DomainAddress("fe80::1%en0"), Port(53), TCP}, nullptr},
      {"tcp: 10.0.0.1 :80", Dest("10.0.0.1", 80, TCP), nullptr},
      {"tcp:[::ffff:10.0.0.1]:80", Dest("10.0.0.1", 80, TCP), nullptr},
      {"tcp::80", {unspec, Port(80), TCP}, nullptr},
      {"tcp:host:", Dest("host", 0, TCP), nullptr},
      {"udp::", {unspec, Port(0), UDP}, nullptr},
      {"unix:/tmp/a.sock", {DomainAddress("/tmp/a.sock"), Port(0), UNIX}, nullptr},
      {"unix:", {DomainAddress(""), Port(0), UNIX}, nullptr},
      {"unix:a:b:c", {DomainAddress("a:b:c"), Port(0), UNIX}, nullptr},
      {"tcp:host", {unspec, Port(0), TCP}, "common/net: address host: missing port in address"},
      {"unix", {unspec, Port(0), Unknown}, "common/net: address unix: missing port in address"},
      {"", {unspec, Port(0), Unknown}, "common/net: address : missing port in address"},
      {"tcp:host:70000", Dest("host", 0, TCP), "common/net: invalid port range: 70000"},
      {"udp:example.com:-1", Dest("example.com", 0, UDP), "common/net: invalid port range: -1"},
      {"tcp:host:http", Dest("host", 0, TCP), "common/net: invalid port range: http"},
      {"udp:1.2.3.4:53:1",
       {unspec, Port(0), UDP},
       "common/net: address 1.2.3.4:53:1: too many colons in address"},
      {"tcp:::1:53",
       {unspec, Port(0), TCP},
       "common/net: address ::1:53: too many colons in address"},
      {"tcp:[::1]", {unspec, Port(0), TCP}, "common/net: address [::1]: missing port in address"},
      {"tcp:[::1:53",
       {unspec, Port(0), TCP},
       "common/net: address [::1:53: missing ']' in address"},
      {"tcp:[::1]x:53",
       {unspec, Port(0), TCP},
       "common/net: address [::1]x:53: missing port in address"},
      {"tcp:[::1]:53:54",
       {unspec, Port(0), TCP},
       "common/net: address [::1]:53:54: too many colons in address"},
      {"tcp:a]:53", {unspec, Port(0), TCP}, "common/net: address a]:53: unexpected ']' in address"},
      {"tcp:a[:53", {unspec, Port(0), TCP}, "common/net: address a[:53: unexpected '[' in address"},
      {"tcp:[a[b]:53",
       {unspec, Port(0), TCP},
       "common/net: address [a[b]:53: unexpected '[' in address"},
      {"tcp:[a]:5]3",
       {unspec, Port(0), TCP},
       "common/net: address [a]:5]3: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [d, err] = ParseDestination(c.in);
    EXPECT_EQ(d, c.want) << d.String();
    // Family() stops the process on an absent address, so this also shows that the address is set
    // after a failed parse.
    EXPECT_EQ(d.Address.Family(), c.want.Address.Family());
    if (c.err) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Error(), c.err);
    } else {
      // The streamed text is evaluated only when the check fails, so the null error is not
      // dereferenced on success.
      EXPECT_FALSE(err) << err->Error();
    }
  }
}

// A socket address needs a literal IP for TCP and UDP, as names are not resolved here, and a path
// for UNIX. A path with a NUL inside is refused too, since read as a C string it would name
// another file, /tmp/a.
TEST(Destination, RawNetAddrNone) {
  const Destination cases[] = {
      Dest("example.com", 80, TCP),
      Dest("example.com", 53, UDP),
      Dest("192.0.2.1", 0, UNIX),
      Dest("::1", 0, UNIX),
      Dest("192.0.2.1", 80, Unknown),
      Dest("example.com", 80, Unknown),
      Dest("192.0.2.1", 80, static_cast<Network>(7)),
      {Address(), Port(80), TCP},
      // No socket can carry a path longer than sun_path.
      {DomainAddress(std::string(200, 'a')), Port(0), UNIX},
      {DomainAddress(std::string("/tmp/a\0b", 8)), Port(0), UNIX},
  };
  for (const auto& d : cases) EXPECT_TRUE(d.RawNetAddr().IsNone()) << d.String();
}

TEST(Destination, RawNetAddrRoundTrips) {
  struct Case {
    Destination d;
    int family;
    // Null skips the text comparison, as in the row with the 107-byte path. That is the longest
    // that leaves room for a terminator in the 108 bytes of Linux's sun_path.
    const char* string;
  };
  const Case cases[] = {
      {Dest("192.0.2.1", 443, TCP), AF_INET, "192.0.2.1:443"},
      {Dest("2001:db8::1", 443, TCP), AF_INET6, "[2001:db8::1]:443"},
      {Dest("10.0.0.1", 53, UDP), AF_INET, "10.0.0.1:53"},
      {Dest("::", 0, UDP), AF_INET6, "[::]:0"},
      {{DomainAddress("/tmp/a.sock"), Port(0), UNIX}, AF_UNIX, "/tmp/a.sock"},
      {{DomainAddress("@abstract"), Port(0), UNIX}, AF_UNIX, "@abstract"},
      {{DomainAddress(std::string(107, 'p')), Port(0), UNIX}, AF_UNIX, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.String());
    SocketAddr sa = c.d.RawNetAddr();
    ASSERT_FALSE(sa.IsNone());
    EXPECT_EQ(sa.sockaddr_ptr()->sa_family, c.family);
    EXPECT_EQ(sa.Network(), SystemString(c.d.Network));
    if (c.string) {
      EXPECT_EQ(sa.String(), c.string);
    }
    // The way back is checked twice: from the object itself, and below from its raw pointer and
    // length, as after a system call.
    EXPECT_EQ(DestinationFromAddr(sa), c.d);
    // What the system hands back is read the same way.
    EXPECT_EQ(
        DestinationFromAddr(SocketAddrFromSys(sa.kind(), sa.sockaddr_ptr(), sa.sockaddr_len())),
        c.d);
  }
}

// The kind, the family and the length all have to agree. One byte less than sockaddr_in is
// refused, as is an IPv4 family under the Unix kind, and a null pointer gives an absent address.
TEST(SocketAddr, FromSysRejectsWhatDoesNotFit) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  const auto* sa = reinterpret_cast<const sockaddr*>(&in);
  EXPECT_FALSE(SocketAddrFromSys(SocketAddr::Kind::TCP, sa, sizeof in).IsNone());
  EXPECT_TRUE(SocketAddrFromSys(SocketAddr::Kind::TCP, sa, sizeof in - 1).IsNone());
  EXPECT_TRUE(SocketAddrFromSys(SocketAddr::Kind::Unix, sa, sizeof in).IsNone());
  EXPECT_TRUE(SocketAddrFromSys(SocketAddr::Kind::None, sa, sizeof in).IsNone());
  EXPECT_TRUE(SocketAddrFromSys(SocketAddr::Kind::TCP, nullptr, sizeof in).IsNone());
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  // The family says IPv6 but the length covers just a sockaddr_in, so reading the whole struct
  // would run past what the caller vouched for.
  EXPECT_TRUE(SocketAddrFromSys(SocketAddr::Kind::UDP, reinterpret_cast<const sockaddr*>(&in6),
                                sizeof(sockaddr_in))
                  .IsNone());
  EXPECT_TRUE(IPSocketAddr(SocketAddr::Kind::Unix, LoopbackIPv4().IPView(), 1).IsNone());
}

// Owns a descriptor, because a failing ASSERT returns from the test at once and would skip a close
// at its end. Copying is deleted so that no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    // A failed socket or accept call leaves -1 here, and there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Gives an absent address when getsockname fails. The kernel replaces len with the length it
// wrote, and that value must be passed on: for Unix sockets it tells how much of the path field
// belongs to the name.
SocketAddr LocalName(int fd, SocketAddr::Kind kind) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SocketAddrFromSys(kind, reinterpret_cast<sockaddr*>(&ss), len);
}

// The kernel as the peer: a dual-stack listener reports an IPv4 client in
// mapped form, which must come out as IPv4; and the socket address made from
// a destination must be one that connect() takes.
TEST(DestinationFromAddr, KernelAddresses) {
  Fd listener(socket(AF_INET6, SOCK_STREAM, 0));
  ASSERT_GE(listener.get(), 0);
  int off = 0;
  // The default for this option is a system setting, so it is cleared explicitly. It has to happen
  // before bind, and without it the IPv4 client below might not get through.
  ASSERT_EQ(setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  SocketAddr any = Dest("::", 0, TCP).RawNetAddr();
  ASSERT_EQ(bind(listener.get(), any.sockaddr_ptr(), any.sockaddr_len()), 0) << strerror(errno);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  // The bind asked for port 0, so the port the kernel picked has to be read back before a client
  // can connect.
  Destination bound = DestinationFromAddr(LocalName(listener.get(), SocketAddr::Kind::TCP));
  EXPECT_EQ(bound.Address, UnspecifiedIPv6());
  ASSERT_NE(bound.Port.Value(), 0);

  Destination target{LoopbackIPv4(), bound.Port, TCP};
  SocketAddr raw = target.RawNetAddr();
  Fd client(socket(AF_INET, SOCK_STREAM, 0));
  // This returns before accept is called, since the kernel completes the connection in the listen
  // backlog; one thread can therefore play both sides.
  ASSERT_EQ(connect(client.get(), raw.sockaddr_ptr(), raw.sockaddr_len()), 0) << strerror(errno);
  Destination client_side = DestinationFromAddr(LocalName(client.get(), SocketAddr::Kind::TCP));

  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  Fd conn(accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len));
  ASSERT_GE(conn.get(), 0);
  // Makes sure the case under test occurred: had the peer come as AF_INET, the checks below would
  // pass without any unmapping.
  ASSERT_EQ(peer.ss_family, AF_INET6);  // ::ffff:127.0.0.1
  Destination from = DestinationFromAddr(
      SocketAddrFromSys(SocketAddr::Kind::TCP, reinterpret_cast<sockaddr*>(&peer), len));
  EXPECT_EQ(from.Address.Family(), AddressFamilyIPv4);
  // The listener's view of the client must equal the client's own name, port included, though one
  // came as IPv6 and the other as IPv4.
  EXPECT_EQ(from, client_side);
  EXPECT_EQ(from.String(), "tcp:127.0.0.1:" + client_side.Port.String());
}

TEST(DestinationFromAddr, KernelUnixNames) {
  // The process ID keeps parallel runs apart. The file is removed before the test as well as after
  // it, because bind fails if the path already exists.
  std::string path = ::testing::TempDir() + "net_dest_" + std::to_string(getpid()) + ".sock";
  ::unlink(path.c_str());
  // The second name has no file: a leading @ stands for Linux's abstract namespace, where the name
  // goes away with its socket, so only the path needs unlinking.
  for (const std::string& name :
       {path, std::string("@korrin-net-test-") + std::to_string(getpid())}) {
    SCOPED_TRACE(name);
    auto [d, err] = ParseDestination("unix:" + name);
    ASSERT_FALSE(err);
    SocketAddr raw = d.RawNetAddr();
    ASSERT_FALSE(raw.IsNone());
    Fd s(socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(bind(s.get(), raw.sockaddr_ptr(), raw.sockaddr_len()), 0) << strerror(errno);
    EXPECT_EQ(DestinationFromAddr(LocalName(s.get(), SocketAddr::Kind::Unix)), d);
  }
  ::unlink(path.c_str());
}

TEST(Endpoint, AsDestination) {
  Endpoint ep;
  ep.set_network(UDP);
  ep.mutable_address()->set_domain("dns.example");
  // The port field is wider than a port and only its low 16 bits count: 65589 - 65536 = 53.
  ep.set_port(65536 + 53);
  EXPECT_EQ(AsDestination(ep), Dest("dns.example", 53, UDP));

  // With neither address nor network set, the result has an absent address and an Unknown network.
  // Nothing stops here, though converting an empty IPOrDomain message does.
  Endpoint bare;
  bare.set_port(80);
  Destination d = AsDestination(bare);
  EXPECT_TRUE(d.Address.IsNone());
  EXPECT_EQ(d.Network, Unknown);
  EXPECT_TRUE(d.RawNetAddr().IsNone());
}

// A default SocketAddr is absent. Since SocketAddrFromSys returns the same on a mismatch, its
// result needs an IsNone check before it is passed on.
TEST(DestinationDeathTest, UnknownAddressTypeStops) {
  EXPECT_DEATH(DestinationFromAddr(SocketAddr()), "Net: Unknown address type\\.");
}

}  // namespace
}  // namespace korrin::common::net
