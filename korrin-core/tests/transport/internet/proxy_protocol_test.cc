/*
 * Tests PROXY header handling at three levels: the bare parser, a loopback listener that insists
 * on a header, and a connection wrapper whose wait for the header is timed by a clock. The parser
 * tests feed whole buffers and check status, consumed length and both addresses. The listener test
 * sends bytes over TCP and checks that the header is gone from the stream. The last test moves a
 * fake clock while a second thread blocks on the header.
 */
#include "transport/internet/proxy_protocol.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include "common/clock/fake_clock.h"
#include "transport/internet/socket_conn.h"

#include "transport/internet/test_util.h"

namespace korrin::transport::internet {
namespace {

using testing::Bytes;

// Builds 12 signature bytes, the two given bytes, then the body size in big-endian order, so a
// header without a body is 16 bytes. The signature holds a NUL: without the explicit 12 the string
// would end after four bytes.
std::string V2(std::uint8_t ver_cmd, std::uint8_t fam, const std::string& body) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(ver_cmd);
  h += static_cast<char>(fam);
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xff);
  return h + body;
}

// Both addresses, then both ports in network order: the last four bytes give 0x3039 = 12345 and
// 0x01bb = 443. The length 12 keeps the NUL in the second byte from cutting the string short.
const std::string kV2Inet4Body = std::string("\xc0\x00\x02\x01\xc6\x33\x64\x07\x30\x39\x01\xbb", 12);

TEST(ListenerProxyProtocol, ParseTable) {
  struct Case {
    const char* name;
    std::string in;
    ProxyParse::Status status;
    std::size_t length;
    std::string source, destination;  // "" for none
  };
  // 36 bytes: ::1, sixteen 0x20 bytes, then ports 0x0050 = 80 and 0x01bb = 443. With the 16 bytes
  // in front this gives the length 52 expected below.
  const std::string v6 = std::string(16, '\0').replace(15, 1, "\x01") + std::string(16, '\x20') +
                         std::string("\x00\x50\x01\xbb", 4);
  // The length counts the header alone: 16 + 12 = 28 leaves out "data", while TLVs belong to it,
  // so four more bytes make 32. A header cut short asks for more bytes, but one that declares 8
  // bytes where its addresses need 12 is invalid at once.
  const Case cases[] = {
      {"v1 tcp4", "PROXY TCP4 192.0.2.1 198.51.100.7 12345 443\r\nGET", ProxyParse::kDone, 45,
       "192.0.2.1:12345", "198.51.100.7:443"},
      {"v1 tcp6", "PROXY TCP6 2001:db8::1 ::1 1 2\r\n", ProxyParse::kDone, 32,
       "[2001:db8::1]:1", "[::1]:2"},
      {"v1 unknown", "PROXY UNKNOWN ffff::1 ::1 1 2\r\n", ProxyParse::kDone, 31, "", ""},
      {"v1 partial", "PROXY TCP4 192.0.2.1", ProxyParse::kNeedMore, 0, "", ""},
      {"v1 ends in CR", "PROXY UNKNOWN\r", ProxyParse::kNeedMore, 0, "", ""},
      {"prefix only", "PRO", ProxyParse::kNeedMore, 0, "", ""},
      {"v1 bad port", "PROXY TCP4 192.0.2.1 198.51.100.7 65536 443\r\n", ProxyParse::kInvalid, 0, "", ""},
      {"v1 leading zero", "PROXY TCP4 192.0.2.1 198.51.100.7 012 443\r\n", ProxyParse::kInvalid, 0, "", ""},
      {"v1 family mismatch", "PROXY TCP4 ::1 ::1 1 2\r\n", ProxyParse::kInvalid, 0, "", ""},
      {"v1 extra field", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2 3\r\n", ProxyParse::kInvalid, 0, "", ""},
      {"v1 lone LF", "PROXY TCP4 1.2.3.4\n", ProxyParse::kInvalid, 0, "", ""},
      {"v1 too long", "PROXY " + std::string(120, 'A'), ProxyParse::kInvalid, 0, "", ""},
      {"no header", "GET / HTTP/1.1\r\n", ProxyParse::kInvalid, 0, "", ""},
      {"v2 inet4", V2(0x21, 0x11, kV2Inet4Body) + "data", ProxyParse::kDone, 28, "192.0.2.1:12345",
       "198.51.100.7:443"},
      {"v2 inet6", V2(0x21, 0x21, v6), ProxyParse::kDone, 52, "[::1]:80",
       "[2020:2020:2020:2020:2020:2020:2020:2020]:443"},
      {"v2 with TLVs", V2(0x21, 0x11, kV2Inet4Body + std::string("\x04\x00\x01\x00", 4)),
       ProxyParse::kDone, 32, "192.0.2.1:12345", "198.51.100.7:443"},
      {"v2 local", V2(0x20, 0x00, ""), ProxyParse::kDone, 16, "", ""},
      {"v2 partial body", V2(0x21, 0x11, kV2Inet4Body).substr(0, 20), ProxyParse::kNeedMore, 0, "", ""},
      {"v2 short addresses", V2(0x21, 0x11, kV2Inet4Body.substr(0, 8)), ProxyParse::kInvalid, 0, "", ""},
      {"v2 version 3", V2(0x31, 0x11, kV2Inet4Body), ProxyParse::kInvalid, 0, "", ""},
      {"v2 command 2", V2(0x22, 0x11, kV2Inet4Body), ProxyParse::kInvalid, 0, "", ""},
      {"v2 family 4", V2(0x21, 0x41, kV2Inet4Body), ProxyParse::kInvalid, 0, "", ""},
      {"v2 too long", V2(0x21, 0x11, std::string(kProxyV2MaxPayload + 1, 'x')), ProxyParse::kInvalid,
       0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyParse p = ParseProxyHeader(Bytes(c.in));
    ASSERT_EQ(p.status, c.status) << (p.err ? p.err->Error() : "");
    if (c.status == ProxyParse::kInvalid) {
      ASSERT_NE(p.err, nullptr);
      // rfind with position 0 can match only at the very start, so this is a prefix check; the
      // reason behind the prefix differs by case.
      EXPECT_EQ(p.err->Error().rfind("transport/internet: invalid PROXY header: ", 0), 0u);
    }
    if (c.status != ProxyParse::kDone) continue;
    EXPECT_EQ(p.header.length, c.length);
    EXPECT_EQ(p.header.source.String(), c.source);
    EXPECT_EQ(p.header.destination.String(), c.destination);
  }
}

// The CRLF must end within the first 107 bytes; a line one byte longer is
// refused even once its CRLF has arrived.
TEST(ListenerProxyProtocol, V1LineEndsWithin107Bytes) {
  // Pads the line to total bytes including its CRLF: 107 is 14 + 91 + 2. The total must be at
  // least 16, or the unsigned subtraction wraps.
  auto line = [](std::size_t total) {
    std::string head = "PROXY UNKNOWN ";
    return head + std::string(total - head.size() - 2, 'x') + "\r\n";
  };
  ProxyParse longest = ParseProxyHeader(Bytes(line(kProxyV1MaxLen) + "data"));
  ASSERT_EQ(longest.status, ProxyParse::kDone);
  EXPECT_EQ(longest.header.length, kProxyV1MaxLen);
  ProxyParse over = ParseProxyHeader(Bytes(line(kProxyV1MaxLen + 1)));
  ASSERT_EQ(over.status, ProxyParse::kInvalid);
  EXPECT_EQ(over.err->Error(), "transport/internet: invalid PROXY header: version 1 line too long");
}

TEST(ListenerProxyProtocol, ListenerRequiresTheHeader) {
  SocketConfig s;
  s.set_accept_proxy_protocol(true);
  auto l = testing::LoopbackListener(&s);
  ASSERT_NE(l, nullptr);
  auto dial = [&] {
    auto c = EffectiveSystemDialer().Dial(Context(), {}, testing::TCPDest(l->Addr()), nullptr);
    EXPECT_TRUE(c.ok());
    return *c;
  };

  // With a header: the client it names, then the stream unchanged.
  auto c = dial();
  // Header and payload go out in one write, so payload bytes read along with the header must still
  // reach the caller.
  ASSERT_EQ(c->Write(Bytes("PROXY TCP4 192.0.2.1 198.51.100.7 12345 443\r\nhello")).err, nullptr);
  auto a = l->Accept();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->RemoteAddr().String(), "192.0.2.1:12345");
  EXPECT_EQ((*a)->LocalAddr().String(), "198.51.100.7:443");
  EXPECT_EQ(testing::ReadN(**a, 5), "hello");
  ASSERT_EQ(c->Write(Bytes(" world")).err, nullptr);
  EXPECT_EQ(testing::ReadN(**a, 6), " world");
  (void)c->Close();
  (void)(*a)->Close();

  // Without one: refused and closed.
  auto plain = dial();
  ASSERT_EQ(plain->Write(Bytes("GET / HTTP/1.1\r\n\r\n")).err, nullptr);
  // Accept succeeds even here; the refusal only shows on the first read.
  auto b = l->Accept();
  ASSERT_TRUE(b.ok());
  std::uint8_t buf[16];
  io::IOResult r = (*b)->Read(buf);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), "transport/internet: invalid PROXY header: no PROXY header");
  EXPECT_EQ((*b)->Read(buf).err, r.err);  // stays refused
  EXPECT_NE(plain->Read(buf).err, nullptr);  // the client sees the connection end
  (void)plain->Close();
  (void)l->Close();
}

TEST(ListenerProxyProtocol, SilentClientTimesOutOnTheClock) {
  clock::FakeClock fake;
  int fd = NewSocket(AF_INET, SOCK_STREAM, 0);
  net::SocketAddr any =
      net::IPSocketAddr(net::SocketAddr::Kind::TCP, net::LoopbackIPv4().IPView(), 0);
  ASSERT_EQ(bind(fd, any.sockaddr_ptr(), any.sockaddr_len()), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  auto l = SocketListener::New(fd, net::SocketAddr::Kind::TCP, {}, fake);
  ASSERT_TRUE(l.ok());
  auto c = EffectiveSystemDialer().Dial(Context(), {}, testing::TCPDest((*l)->Addr()), nullptr);
  ASSERT_TRUE(c.ok());
  auto raw = (*l)->Accept();  // its deadlines run on the fake clock
  ASSERT_TRUE(raw.ok());
  ProxyProtocolConn pc(*raw, fake);
  struct CloseOnExit {
    net::Conn& c;
    ~CloseOnExit() { (void)c.Close(); }  // frees a reader left waiting by a failed check
  } guard{**raw};
  // RemoteAddr blocks until the header arrives or its deadline passes, so it runs on another
  // thread while this one moves the clock.
  auto reader = std::async(std::launch::async, [&] { return pc.RemoteAddr(); });
  // Polls for about 5 s of real time at most. If the clock moved before the timer was armed, the
  // deadline would count from the later time and the steps below would fall short of it.
  for (int i = 0; i < 1000 && fake.Pending() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(fake.Pending(), 1u);  // the header's deadline is armed
  // The caller's own, later deadline does not extend the header's.
  ASSERT_EQ(pc.SetReadDeadline(fake.Now() + std::chrono::hours(1)), nullptr);
  // Stops one second short of the deadline, then steps onto it, which pins the timeout from both
  // sides.
  fake.Advance(kProxyHeaderTimeout - std::chrono::seconds(1));
  EXPECT_FALSE(testing::Ready(reader, std::chrono::milliseconds(100)));
  fake.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(testing::Ready(reader));
  EXPECT_EQ(reader.get(), (*raw)->RemoteAddr());  // no header: the socket's own peer
  std::uint8_t buf[4];
  // The failure is kept: the read after the timeout reports it instead of waiting again.
  io::IOResult r = pc.Read(buf);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), "transport/internet: failed to read PROXY header > i/o timeout");
  EXPECT_TRUE(Is(r.err, net::ErrDeadline()));
  (void)(*c)->Close();
  (void)(*l)->Close();
}

}  // namespace
}  // namespace korrin::transport::internet
