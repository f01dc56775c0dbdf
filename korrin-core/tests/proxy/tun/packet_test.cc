/*
 * Checks the packet layer on byte arrays: parsing of IPv4 and IPv6, checksum verification,
 * fragment writing and header building. Most tests build a valid packet with the helpers from
 * tun_fakes.h, patch a few bytes at fixed offsets and look at what ParsePacket and Verified make
 * of it. The writing tests go the other way, parsing what WriteFragments sent to a FakeTun or
 * reading back the bytes of a header. Parsing and verifying are separate steps, so a packet with a
 * wrong checksum still parses.
 */
#include "proxy/tun/packet.h"

#include <gtest/gtest.h>

#include <random>

#include "tun_fakes.h"

namespace korrin::proxy::tun {
namespace {

using testing::Bytes;
using testing::FakeTun;

const IP kA = testing::V4(10, 0, 0, 1), kB = testing::V4(198, 51, 100, 7);

// By default 32 bytes: 20 of IPv4 header, 8 of UDP header and 4 of body. The fixed offsets in the
// tests rest on this layout, such as 24 for the UDP length and 26 for its checksum.
Bytes Udp4(std::size_t body = 4) { return testing::UDPPacket(kA, 5000, kB, 53, Bytes(body, 0xab)); }

TEST(PacketParse, IPv4Cases) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    std::size_t extra;
    bool parses;
  };
  // The extra column counts bytes that lie in later buffers. A total length of 40 fails on the 32
  // bytes alone but parses with 8 extra, since 32 + 8 = 40. The last case claims a 24-byte header
  // with only 20 bytes in hand, which 4 extra bytes do not rescue.
  const std::vector<Case> cases = {
      {"intact", [](Bytes&) {}, 0, true},
      {"header length 4 words", [](Bytes& b) { b[0] = 0x44; }, 0, false},
      {"total below header", [](Bytes& b) { testing::Be16(b, 2, 19); }, 0, false},
      {"total beyond bytes", [](Bytes& b) { testing::Be16(b, 2, 40); }, 0, false},
      {"total beyond bytes, later buffers hold it", [](Bytes& b) { testing::Be16(b, 2, 40); }, 8, true},
      {"version 5", [](Bytes& b) { b[0] = 0x55; }, 0, false},
      {"options past the end", [](Bytes& b) { b.resize(20); b[0] = 0x46; testing::Be16(b, 2, 20); }, 4, false},
  };
  for (const auto& c : cases) {
    Bytes b = Udp4();
    c.edit(b);
    Packet p;
    EXPECT_EQ(ParsePacket(b, c.extra, &p), c.parses) << c.name;
  }
  // Short runs never parse.
  Bytes b = Udp4();
  for (std::size_t n = 0; n < 20; ++n) {
    Packet p;
    EXPECT_FALSE(ParsePacket(std::span(b).first(n), 0, &p)) << n;
  }
}

TEST(PacketParse, IPv4FieldsAndTrailingBytes) {
  Bytes b = Udp4(4);
  b.insert(b.end(), {1, 2, 3});  // link padding beyond the total length
  Packet p;
  ASSERT_TRUE(ParsePacket(b, 0, &p));
  EXPECT_EQ(p.proto, kProtoUDP);
  EXPECT_EQ(p.src, kA);
  EXPECT_EQ(p.dst, kB);
  // 8 bytes of UDP header and 4 of body; the 3 padding bytes are cut off.
  EXPECT_EQ(p.payload.size(), 12u);
  EXPECT_EQ(p.header.size(), 20u);
  EXPECT_FALSE(p.fragment);
  EXPECT_TRUE(Verified(p));

  struct Frag {
    std::uint16_t field;
    bool fragment, more;
    std::uint32_t offset;
  };
  // The top bits are flags, 0x4000 for don't fragment and 0x2000 for more fragments; the low 13
  // bits count units of 8 bytes. So 0x0003 is offset 24, and 0x6001 is offset 8 with both flags
  // set.
  for (Frag f : {Frag{0x4000, false, false, 0}, Frag{0x2000, true, true, 0},
                 Frag{0x0003, true, false, 24}, Frag{0x6001, true, true, 8}}) {
    Bytes c = Udp4();
    testing::Be16(c, 6, f.field);
    testing::Be16(c, 4, 0x1234);
    ASSERT_TRUE(ParsePacket(c, 0, &p));
    EXPECT_EQ(p.fragment, f.fragment) << f.field;
    EXPECT_EQ(p.more, f.more) << f.field;
    EXPECT_EQ(p.offset, f.offset) << f.field;
    // The ID is written into every case, but is reported only for fragments.
    EXPECT_EQ(p.id, f.fragment ? 0x1234u : 0u) << f.field;
  }
}

TEST(PacketParse, IPv6ExtensionHeaders) {
  const IP s = testing::V6(1), d = testing::V6(2);
  Bytes b = testing::UDPPacket(s, 5000, d, 53, Bytes(4, 1));
  // Hop-by-hop options (8 bytes) in front of UDP.
  Bytes hbh = {17, 0, 1, 4, 0, 0, 0, 0};
  // Byte 6 now names the hop-by-hop header, whose own first byte, 17, leads on to UDP. Its length
  // byte of 0 means 8 bytes, so the headers take 40 + 8 = 48.
  b[6] = 0;
  b.insert(b.begin() + 40, hbh.begin(), hbh.end());
  testing::Be16(b, 4, static_cast<std::uint16_t>(b.size() - 40));
  Packet p;
  ASSERT_TRUE(ParsePacket(b, 0, &p));
  EXPECT_EQ(p.proto, kProtoUDP);
  EXPECT_EQ(p.header.size(), 48u);
  EXPECT_EQ(p.payload.size(), 12u);
  EXPECT_TRUE(Verified(p));

  // An extension header claiming more than is there.
  Bytes bad = b;
  // The length counts 8-byte units after the first, so 3 claims 32 bytes where only 20 follow the
  // fixed header.
  bad[41] = 3;
  EXPECT_FALSE(ParsePacket(bad, 0, &p));

  // An atomic fragment: offset 0, no more fragments.
  Bytes f = testing::UDPPacket(s, 5000, d, 53, Bytes(4, 1));
  f[6] = kProtoFragment;
  Bytes fh = {17, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef};
  f.insert(f.begin() + 40, fh.begin(), fh.end());
  testing::Be16(f, 4, static_cast<std::uint16_t>(f.size() - 40));
  ASSERT_TRUE(ParsePacket(f, 0, &p));
  // Reported as a fragment even though it is the whole datagram.
  EXPECT_TRUE(p.fragment);
  EXPECT_FALSE(p.more);
  EXPECT_EQ(p.id, 0xdeadbeefu);
  EXPECT_EQ(p.proto, kProtoUDP);

  // A payload length beyond the bytes.
  Bytes longer = testing::UDPPacket(s, 5000, d, 53, Bytes(4, 1));
  testing::Be16(longer, 4, 100);
  EXPECT_FALSE(ParsePacket(longer, 0, &p));
}

TEST(PacketVerify, ChecksumRules) {
  Packet p;
  Bytes z = Udp4();
  testing::Be16(z, 26, 0);  // IPv4 UDP without checksum
  ASSERT_TRUE(ParsePacket(z, 0, &p));
  EXPECT_TRUE(Verified(p));

  const IP s = testing::V6(1), d = testing::V6(2);
  Bytes z6 = testing::UDPPacket(s, 5000, d, 53, Bytes(4, 1));
  testing::Be16(z6, 46, 0);  // not allowed over IPv6
  ASSERT_TRUE(ParsePacket(z6, 0, &p));
  EXPECT_FALSE(Verified(p));

  Bytes bad = Udp4();
  // Flips a body bit and leaves the stored checksum as it was.
  bad.back() ^= 1;
  ASSERT_TRUE(ParsePacket(bad, 0, &p));
  EXPECT_FALSE(Verified(p));

  Bytes longlen = Udp4();
  testing::Be16(longlen, 24, 200);  // UDP length beyond the payload
  ASSERT_TRUE(ParsePacket(longlen, 0, &p));
  EXPECT_FALSE(Verified(p));

  Bytes echo6 = testing::ICMPEcho(s, d, 1, 1, Bytes(9, 7));
  ASSERT_TRUE(ParsePacket(echo6, 0, &p));
  EXPECT_TRUE(Verified(p));
  Bytes tcp = testing::TCPSegmentBytes(kA, 1, kB, 2, 5, 6, 0x18, Bytes(3, 9));
  ASSERT_TRUE(ParsePacket(tcp, 0, &p));
  EXPECT_TRUE(Verified(p));
  // Byte 30 lies in the TCP acknowledgment number, so this shows that the sum covers the header
  // too.
  tcp[30] ^= 0x40;
  ASSERT_TRUE(ParsePacket(tcp, 0, &p));
  EXPECT_FALSE(Verified(p));
}

// The fast sum against a plain word-by-word one, on every length and
// alignment that matters.
TEST(PacketChecksum, MatchesNaiveSum) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 300; ++len) {
    for (std::size_t align = 0; align < 8; ++align) {
      Bytes buf(len + align);
      // The fixed seed makes a failing length and alignment repeatable.
      for (auto& x : buf) x = static_cast<std::uint8_t>(rng());
      Bytes run(buf.begin() + static_cast<std::ptrdiff_t>(align), buf.end());
      std::uint16_t want = testing::NaiveChecksum(run);
      EXPECT_EQ(static_cast<std::uint16_t>(~Fold(Sum(std::span(buf).subspan(align)))), want)
          << len << "/" << align;
    }
  }
  // 32768 words of 0xffff add up to 0x7fff8000, which folds to 0x7fff + 0x8000 = 0xffff. The
  // carries must survive a large input.
  Bytes ones(65536, 0xff);
  EXPECT_EQ(Fold(Sum(ones)), 0xffff);
}


TEST(PacketFragments, IPv4ThreeFragments) {
  FakeTun dev;
  Bytes hdr(28);
  PutIPHeader(hdr, kProtoUDP, kA, kB);
  testing::Be16(hdr, 4, 0x4242);
  Bytes payload(2992, 0x5a);  // UDP header + 2992 = 3000 bytes of datagram
  ASSERT_EQ(WriteFragments(dev, 1500, 0x4242, hdr, payload), nullptr);
  auto out = dev.Written();
  ASSERT_EQ(out.size(), 3u);
  // An MTU of 1500 less the 20-byte header leaves 1480, a multiple of 8 as offsets require. The
  // 3000 bytes split into 1480, 1480 and 40.
  const std::uint32_t offsets[] = {0, 1480, 2960};
  for (int i = 0; i < 3; ++i) {
    Packet p;
    ASSERT_TRUE(ParsePacket(out[i], 0, &p)) << i;
    EXPECT_LE(out[i].size(), 1500u);
    EXPECT_TRUE(p.fragment);
    EXPECT_EQ(p.offset, offsets[i]);
    EXPECT_EQ(p.more, i < 2);
    EXPECT_EQ(p.id, 0x4242u);
    // A header summed together with its own correct checksum folds to 0xffff.
    EXPECT_EQ(Fold(Sum(p.header)), 0xffff) << "header checksum of fragment " << i;
  }
}

TEST(PacketFragments, Refusals) {
  FakeTun dev;
  const IP s = testing::V6(1), d = testing::V6(2);
  Bytes hdr(60);
  PutIPHeader(hdr, kProtoTCP, s, d);
  error e = WriteFragments(dev, 1280, 1, hdr, Bytes(3000));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "proxy/tun: no room for a header of 20 bytes in a fragment");

  Bytes h4(28);
  PutIPHeader(h4, kProtoUDP, kA, kB);
  // After the 20-byte IP header only 4 bytes remain, less than the 8-byte unit of fragment
  // offsets.
  e = WriteFragments(dev, 24, 1, h4, Bytes(100));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "proxy/tun: no room for a fragment in an MTU of 24");
  // Covers both refusals: neither may leave a partial datagram on the device.
  EXPECT_TRUE(dev.Written().empty());
}

TEST(PacketHeader, PutAndLength) {
  Bytes h(20);
  ASSERT_EQ(PutIPHeader(h, kProtoTCP, kA, kB), 20u);
  EXPECT_EQ(h[6], 0x40);  // don't fragment for TCP
  SetIPLength(h, 1234);
  EXPECT_EQ(Get16(h, 2), 1234);
  // A sum of 0 over the whole header shows that its checksum is valid for the new length.
  EXPECT_EQ(testing::NaiveChecksum(h), 0);
  Bytes h6(40);
  ASSERT_EQ(PutIPHeader(h6, kProtoUDP, testing::V6(1), testing::V6(2)), 40u);
  SetIPLength(h6, 140);
  // The IPv6 length field leaves out the fixed header: 140 - 40 = 100.
  EXPECT_EQ(Get16(h6, 4), 100);
  EXPECT_EQ(h6[6], kProtoUDP);
  EXPECT_EQ(h6[7], 64);
}

}  // namespace
}  // namespace korrin::proxy::tun
