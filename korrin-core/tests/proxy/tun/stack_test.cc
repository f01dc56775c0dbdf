/*
 * Feeds hand-built IP packets to a stack over a fake device and checks the bytes it writes back:
 * resets, echo replies, ICMP errors, fragments and UDP datagrams. The fixture leaves the stack
 * unstarted, so a test hands packets to Input itself and finds the stack's direct answers on the
 * device as soon as Input returns. Echoes of UDP flows come from the handler on the flow's own
 * task, so a test has to wait for those. The last two tests build their own stacks, for local
 * sockets and for the read loop.
 */
#include "proxy/tun/stack.h"

#include <gtest/gtest.h>

#include <set>

#include "testutil/log_capture.h"
#include "tun_fakes.h"

namespace korrin::proxy::tun {
namespace {

namespace net = common::net;
using testing::Bytes;
using testing::FakeTun;
using namespace std::chrono_literals;

const IP kApp = testing::V4(10, 0, 0, 1), kFar = testing::V4(198, 51, 100, 7);
const IP kApp6 = testing::V6(1), kFar6 = testing::V6(2);

// Echoes every datagram of every flow back from where it was sent; flows to
// port 443 are first refused (which sends nothing when they carry no quote).
class EchoHandler final : public ConnectionHandler {
 public:
  void HandleConnection(std::shared_ptr<FlowConn> conn, net::Destination d) override {
    // Refusing does not end the flow: the loop below still echoes the refused datagram, so a
    // refused flow yields an ICMP error followed by a UDP packet.
    if (d.Port.Value() == 443) conn->RejectUDP();
    for (;;) {
      auto r = conn->ReadMultiBuffer();
      if (r.mb.empty()) break;
      // A write error ends the flow just as an empty read does, so the handler returns once the
      // stack closes the flow under it.
      if (conn->WriteMultiBuffer(std::move(r.mb))) break;
    }
    conn->Close();
  }
};

class StackTest : public ::testing::Test {
 protected:
  // Has to run before a test touches stack_. It does not call Start, so nothing reads from dev_
  // and the test alone decides when a packet enters.
  void Make(bool verify = false, bool refuse_ipv6 = false, std::size_t mtu = 1500) {
    StackOptions o;
    o.mtu = mtu;
    o.verify = verify;
    o.refuse_ipv6 = refuse_ipv6;
    o.handler = &echo_;
    stack_ = Stack::NewStack(common::context::Background(), dev_, o);
  }
  // The stack is closed before its device, so that the device's end is not taken for a read
  // failure. The null check is for tests that do not call Make.
  ~StackTest() override {
    if (stack_) stack_->Close();
    dev_.Close();
    stack_.reset();
  }
  Packet Parse(Bytes& b) {
    Packet p;
    EXPECT_TRUE(ParsePacket(b, 0, &p));
    return p;
  }

  FakeTun dev_;
  EchoHandler echo_;
  std::unique_ptr<Stack> stack_;
};

TEST_F(StackTest, TCPWithoutEndpointIsRefused) {
  Make();
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::size_t payload;
    std::uint32_t want_seq, want_ack;
    std::uint8_t want_flags;
  };
  // The segments carry sequence 1000 and acknowledgement 2000. With ACK set, the reset takes its
  // sequence from that acknowledgement and has no ACK of its own. Without ACK it has sequence 0
  // and acknowledges 1000 plus the payload, plus one for a SYN: 1000 + 3 + 1 = 1004 in the third
  // case, where the FIN adds nothing more.
  const Case cases[] = {
      {"ack: reset at its ack", 0x10, 5, 2000, 0, 0x04},
      {"syn: rst+ack of seq+1", 0x02, 0, 0, 1001, 0x14},
      {"syn+fin with data: one for both", 0x03, 3, 0, 1004, 0x14},
      {"plain data", 0x08, 7, 0, 1007, 0x14},
  };
  for (const auto& c : cases) {
    dev_.Clear();
    Bytes seg = testing::TCPSegmentBytes(kApp, 40000, kFar, 80, 1000, 2000, c.flags, Bytes(c.payload, 1));
    stack_->Input(seg);
    auto out = dev_.Written();
    ASSERT_EQ(out.size(), 1u) << c.name;
    Packet p = Parse(out[0]);
    EXPECT_EQ(p.src, kFar) << c.name;
    EXPECT_EQ(p.dst, kApp) << c.name;
    EXPECT_EQ(Get16(out[0], 4), 0) << "a reset carries identification 0";
    EXPECT_TRUE(Verified(p)) << c.name;
    EXPECT_EQ(Get16(p.payload, 0), 80);
    EXPECT_EQ(Get16(p.payload, 2), 40000);
    EXPECT_EQ(Get32(p.payload, 4), c.want_seq) << c.name;
    EXPECT_EQ(Get32(p.payload, 8), c.want_ack) << c.name;
    EXPECT_EQ(p.payload[13], c.want_flags) << c.name;
  }
  // Answering a reset with a reset could keep two ends replying to each other without end.
  dev_.Clear();
  Bytes rst = testing::TCPSegmentBytes(kApp, 40000, kFar, 80, 1000, 0, 0x04);
  stack_->Input(rst);
  EXPECT_TRUE(dev_.Written().empty()) << "a reset is never answered";
}

TEST_F(StackTest, EchoAnsweredForAnyDestination) {
  Make();
  for (bool v6 : {false, true}) {
    dev_.Clear();
    const IP s = v6 ? kApp6 : kApp, d = v6 ? kFar6 : kFar;
    Bytes req = testing::ICMPEcho(s, d, 77, 3, Bytes(33, 0x61));
    stack_->Input(req);
    auto out = dev_.Written();
    ASSERT_EQ(out.size(), 1u);
    Packet p = Parse(out[0]);
    EXPECT_EQ(p.src, d);
    EXPECT_EQ(p.dst, s);
    EXPECT_TRUE(Verified(p));
    // Echo reply is type 129 in ICMPv6 and type 0 in ICMPv4.
    EXPECT_EQ(p.payload[0], v6 ? 129 : 0);
    EXPECT_EQ(Get16(p.payload, 4), 77);
    EXPECT_EQ(Get16(p.payload, 6), 3);
    // The 8-byte ICMP header and the 33 bytes sent. The odd length also takes the checksum through
    // its padding of the last byte.
    EXPECT_EQ(p.payload.size(), 41u);
  }
}

TEST_F(StackTest, DroppedAndCounted) {
  Make(true);
  struct Case {
    const char* name;
    Bytes packet;
    // A pointer to member, so that each row names the one counter it must raise.
    std::atomic<std::uint64_t> DropCounters::*counter;
  };
  Bytes bad_header = testing::UDPPacket(kApp, 1, kFar, 2, Bytes(4));
  // Byte 10 lies in the IPv4 header checksum, while the flip below hits the last payload byte and
  // leaves the IP header intact: the two cases fail at different checks.
  bad_header[10] ^= 1;
  Bytes bad_udp = testing::UDPPacket(kApp, 1, kFar, 2, Bytes(4));
  bad_udp.back() ^= 1;
  // Six bytes cannot hold the 8-byte UDP header; the packet is counted under checksum, not under
  // malformed.
  Bytes short_udp = testing::IPPacket(kApp, kFar, kProtoUDP, Bytes(6), SIZE_MAX);
  Bytes gre = testing::IPPacket(kApp, kFar, 47, Bytes(8), SIZE_MAX);
  Bytes tiny_frag = testing::UDPPacket(kApp, 1, kFar, 2, Bytes(100));
  testing::Be16(tiny_frag, 6, 0x2000);  // more fragments, 108 bytes: not a multiple of 8
  testing::Be16(tiny_frag, 10, 0);
  // The header checksum is made right again after the flags change, with its own field zeroed
  // first. Otherwise the packet would be counted as a checksum error and not reach the fragment
  // check.
  testing::Be16(tiny_frag, 10, testing::NaiveChecksum(Bytes(tiny_frag.begin(), tiny_frag.begin() + 20)));
  const Case cases[] = {
      {"garbage", Bytes{0x45, 1, 2}, &DropCounters::malformed},
      {"loopback source", testing::UDPPacket(testing::V4(127, 0, 0, 1), 1, kFar, 2, Bytes(4)), &DropCounters::address},
      {"unspecified destination", testing::UDPPacket(kApp, 1, testing::V4(0, 0, 0, 0), 2, Bytes(4)), &DropCounters::address},
      {"multicast source", testing::UDPPacket(testing::V4(224, 0, 0, 1), 1, kFar, 2, Bytes(4)), &DropCounters::address},
      {"loopback ::1 source", testing::UDPPacket(IP::V6(std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1, kFar6, 2, Bytes(4)), &DropCounters::address},
      {"header checksum", bad_header, &DropCounters::checksum},
      {"udp checksum", bad_udp, &DropCounters::checksum},
      {"short udp fails the check", short_udp, &DropCounters::checksum},
      {"unknown protocol", gre, &DropCounters::protocol},
      {"tiny fragment", tiny_frag, &DropCounters::fragment},
  };
  for (const auto& c : cases) {
    // Several rows share a counter and the stack lives through the whole loop, so the test
    // compares the rise and not the total.
    const std::uint64_t before = (stack_->drops().*c.counter).load();
    Bytes p = c.packet;
    stack_->Input(p);
    EXPECT_EQ((stack_->drops().*c.counter).load(), before + 1) << c.name;
  }
  EXPECT_TRUE(dev_.Written().empty());
  EXPECT_EQ(stack_->udp()->size(), 0u);
}

TEST_F(StackTest, RefusedIPv6) {
  Make(false, true);
  Bytes d = testing::UDPPacket(kApp6, 5000, kFar6, 53, Bytes(4, 1));
  stack_->Input(d);
  auto out = dev_.Written();
  ASSERT_EQ(out.size(), 1u);
  Packet p = Parse(out[0]);
  EXPECT_EQ(p.proto, kProtoICMPv6);
  EXPECT_EQ(p.src, kFar6);
  EXPECT_EQ(p.dst, kApp6);
  // Type 1, code 4 is ICMPv6 port unreachable.
  EXPECT_EQ(p.payload[0], 1);
  EXPECT_EQ(p.payload[1], 4);
  EXPECT_TRUE(Verified(p));
  // The quote follows the 8-byte ICMPv6 header and is 40 + 8 = 48 bytes of the 52-byte datagram;
  // its 4 payload bytes are left out.
  EXPECT_EQ(Bytes(p.payload.begin() + 8, p.payload.end()), Bytes(d.begin(), d.begin() + 48))
      << "quotes the IPv6 and the UDP header";
  EXPECT_EQ(stack_->udp()->size(), 0u);

  dev_.Clear();
  Bytes syn = testing::TCPSegmentBytes(kApp6, 5000, kFar6, 80, 1, 0, 0x02);
  stack_->Input(syn);
  out = dev_.Written();
  ASSERT_EQ(out.size(), 1u);
  // TCP over refused IPv6 gets a reset with ACK (0x14), not an ICMPv6 error.
  EXPECT_EQ(Parse(out[0]).payload[13], 0x14);
}

TEST_F(StackTest, SendUDPLimitsAndChecksum) {
  Make(false, false, 1500);
  struct Case {
    IP from, to;
    std::size_t len;
    bool ok;
    const char* text;
  };
  // IPv4's 16-bit total length includes its header, so a datagram holds at most 65535 - 20 - 8 =
  // 65507 bytes. IPv6's payload length leaves the fixed header out: 65535 - 8 = 65527. The last
  // row fails for its mixed families, not its size.
  const Case cases[] = {
      {kFar, kApp, 65507, true, ""},
      {kFar, kApp, 65508, false, "65508 bytes from 198.51.100.7:53 to 10.0.0.1:5000"},
      {kFar6, kApp6, 65527, true, ""},
      {kFar6, kApp6, 65528, false, "65528 bytes from [fd00::2]:53 to [fd00::1]:5000"},
      {kFar, kApp6, 10, false, "10 bytes from 198.51.100.7:53 to [fd00::1]:5000"},
  };
  for (const auto& c : cases) {
    dev_.Clear();
    error e = stack_->sendUDP(Bytes(c.len, 0x11), {c.from, 53}, {c.to, 5000});
    EXPECT_EQ(e == nullptr, c.ok) << c.len;
    if (!c.ok) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Error(), std::string("proxy/tun: failed to write udp packet of ") + c.text);
      EXPECT_TRUE(dev_.Written().empty());
    } else {
      // The largest datagrams must leave in fragments, each within the MTU with its headers.
      for (auto& f : dev_.Written()) EXPECT_LE(f.size(), 1500u);
    }
  }
}

TEST_F(StackTest, ZeroChecksumGoesOutAsAllOnes) {
  Make();
  // With the checksum of a zero payload word as the payload, the sum folds
  // to all ones and the checksum computes to 0.
  Bytes probe(20);
  PutIPHeader(probe, kProtoUDP, kFar, kApp);
  // Ports 53 and 5000 (0x1388), length 8 + 2 = 10 and a zeroed checksum field. This must match
  // what sendUDP builds below, or the chosen payload would not bring the sum to all ones.
  const Bytes udp = {0, 53, 0x13, 0x88, 0, 10, 0, 0};
  std::uint16_t c0 = TransportChecksum(probe, kProtoUDP, udp, Bytes{0, 0});
  Bytes payload = {static_cast<std::uint8_t>(c0 >> 8), static_cast<std::uint8_t>(c0)};
  ASSERT_EQ(TransportChecksum(probe, kProtoUDP, udp, payload), 0);
  ASSERT_EQ(stack_->sendUDP(payload, {kFar, 53}, {kApp, 5000}), nullptr);
  auto out = dev_.Written();
  ASSERT_EQ(out.size(), 1u);
  // Offset 26 is the UDP checksum, 6 bytes past the 20-byte IP header. In UDP over IPv4 a zero
  // there means that no checksum was computed, so a computed 0 is sent as 0xffff.
  EXPECT_EQ(Get16(out[0], 26), 0xffff);
  EXPECT_TRUE(Verified(Parse(out[0])));
}

TEST_F(StackTest, RefusalQuotesOnlyIPv4Port443) {
  Make();
  struct Case {
    const char* name;
    IP s, d;
    std::uint16_t port;
    bool fragmented;
    bool refused;
  };
  const Case cases[] = {
      {"ipv4 443", kApp, kFar, 443, false, true},
      {"ipv4 444", kApp, kFar, 444, false, false},
      {"ipv6 443", kApp6, kFar6, 443, false, false},
      {"ipv4 443 reassembled", kApp, kFar, 443, true, false},
  };
  // A new source port gives each case its own flow. With the same port, the reassembled case would
  // join the flow of the first case, whose handler is already past its refusal.
  std::uint16_t sport = 7000;
  for (const auto& c : cases) {
    dev_.Clear();
    Bytes b = testing::UDPPacket(c.s, ++sport, c.d, c.port, Bytes(16, 1));
    if (c.fragmented) {
      testing::Be16(b, 6, 0x0000);
      // Splits the 44-byte packet after 16 bytes of IP payload: f1 is 20 + 16 = 36 bytes with
      // "more fragments" set, f2 is 20 + 8 = 28 bytes at offset 2, counted in units of 8 bytes.
      Bytes f1(b.begin(), b.begin() + 36), f2(b.begin(), b.begin() + 20);
      f2.insert(f2.end(), b.begin() + 36, b.end());
      testing::Be16(f1, 2, 36);
      testing::Be16(f1, 6, 0x2000);
      testing::Be16(f2, 2, static_cast<std::uint16_t>(f2.size()));
      testing::Be16(f2, 6, 2);
      for (Bytes* f : {&f1, &f2}) {
        testing::Be16(*f, 10, 0);
        testing::Be16(*f, 10, testing::NaiveChecksum(Bytes(f->begin(), f->begin() + 20)));
        stack_->Input(*f);
      }
    } else {
      stack_->Input(b);
    }
    // A refusal comes before the echo on the flow's task.
    auto out = dev_.WaitWritten(c.refused ? 2 : 1);
    // Because both come from one task in that order, an echo standing alone proves that no refusal
    // was sent, without waiting for one to fail to come.
    ASSERT_EQ(out.size(), c.refused ? 2u : 1u) << c.name;
    EXPECT_EQ(Parse(out.back()).proto, kProtoUDP) << c.name;
    if (c.refused) {
      Packet p = Parse(out[0]);
      ASSERT_EQ(p.proto, kProtoICMP) << c.name;
      EXPECT_EQ(p.src, c.d);
      EXPECT_EQ(p.payload[0], 3);
      EXPECT_EQ(p.payload[1], 3);
      EXPECT_TRUE(Verified(p));
      // The IPv4 and UDP headers, 20 + 8 bytes, by which the sender's kernel finds the socket.
      EXPECT_EQ(Bytes(p.payload.begin() + 8, p.payload.end()), Bytes(b.begin(), b.begin() + 28));
    }
  }
}

TEST(StackSockets, LocalUDPSockets) {
  FakeTun dev;
  StackOptions o;
  o.addresses = {testing::V4(10, 0, 0, 2), testing::V6(9)};
  auto stack = Stack::NewStack(common::context::Background(), dev, o);
  auto sock = stack->DialUDP();
  ASSERT_TRUE(sock.ok()) << sock.err()->Error();
  const std::uint16_t port = (*sock)->LocalAddr().Port();
  EXPECT_GE(port, 32768);
  EXPECT_EQ((*sock)->LocalAddr().String(), "10.0.0.2:" + std::to_string(port));

  Bytes in = testing::UDPPacket(kApp, 5000, testing::V4(10, 0, 0, 2), port, Bytes{'h', 'i', '!'});
  stack->Input(in);
  // Flipping the lowest bit gives a neighbouring port that differs from the socket's own.
  Bytes other = testing::UDPPacket(kApp, 5000, testing::V4(10, 0, 0, 2), port ^ 1, Bytes{'x'});
  stack->Input(other);  // no socket there: dropped
  std::uint8_t b[2];
  auto r = (*sock)->ReadFrom(b);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.n, 2u) << "a longer datagram is cut";
  EXPECT_EQ(r.addr.String(), "10.0.0.1:5000");

  const std::uint8_t reply[] = {'o', 'k'};
  auto to = net::IPSocketAddr(net::SocketAddr::Kind::UDP, kApp.bytes(), 5000);
  ASSERT_EQ((*sock)->WriteTo(reply, to).err, nullptr);
  auto out = dev.Written();
  ASSERT_EQ(out.size(), 1u);
  Packet p;
  ASSERT_TRUE(ParsePacket(out[0], 0, &p));
  EXPECT_EQ(p.src, testing::V4(10, 0, 0, 2));
  EXPECT_EQ(Get16(p.payload, 0), port);
  EXPECT_TRUE(Verified(p));
  // Same address and port as before; only the kind differs, so the error can come from nothing
  // else.
  auto tcp = net::IPSocketAddr(net::SocketAddr::Kind::TCP, kApp.bytes(), 5000);
  auto bad = (*sock)->WriteTo(reply, tcp);
  ASSERT_NE(bad.err, nullptr);
  EXPECT_EQ(bad.err->Error(), "proxy/tun: not a udp address: 10.0.0.1:5000");

  (*sock)->Close();
  EXPECT_EQ((*sock)->ReadFrom(b).err, net::ErrClosed());
  stack->Close();
  EXPECT_EQ(stack->DialUDP().err(), io::ErrClosedPipe());
  dev.Close();

  FakeTun dev2;
  auto bare = Stack::NewStack(common::context::Background(), dev2, StackOptions{});
  auto none = bare->DialUDP();
  ASSERT_FALSE(none.ok());
  // The message ends without an address because this stack was given none.
  EXPECT_EQ(none.err()->Error(), "proxy/tun: no port left on ");
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 200; ++i) {
    // The predicate says whether a port may be taken. Accepting the first candidate exposes where
    // each search starts; a fixed start would give one value 200 times.
    auto pt = bare->ephemeral([](std::uint16_t) { return true; });
    ASSERT_TRUE(pt.has_value());
    EXPECT_GE(*pt, 32768);
    seen.insert(*pt);
  }
  EXPECT_GT(seen.size(), 100u) << "the start is random";
  // With all ports rejected, the search must end with no value instead of going round forever.
  EXPECT_FALSE(bare->ephemeral([](std::uint16_t) { return false; }).has_value());
  dev2.Close();
}

TEST_F(StackTest, ReadErrorLoggedOnlyWhileOpen) {
  testutil::LogCapture logs;
  {
    FakeTun dev;
    StackOptions o;
    auto s = Stack::NewStack(common::context::Background(), dev, o);
    s->Start();
    // The device goes away under a stack that is still open, so its read error is unexpected and
    // gets logged.
    dev.Close();
    s.reset();
  }
  bool logged = false;
  for (const auto& l : logs.Lines())
    logged |= l.find("[tun] failed to read a packet, no more are read") != std::string::npos;
  EXPECT_TRUE(logged);
  logged = false;
  {
    FakeTun dev;
    StackOptions o;
    auto s = Stack::NewStack(common::context::Background(), dev, o);
    s->Start();
    // Closing the stack first makes the failing read part of an orderly end, which stays silent.
    s->Close();
    dev.Close();
    s.reset();
  }
  std::size_t n = 0;
  for (const auto& l : logs.Lines()) n += l.find("[tun] failed to read") != std::string::npos;
  // The capture spans both blocks, so the single line is the one from the first.
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace korrin::proxy::tun
