/*
 * Pins down the Hysteria wire format byte by byte: variable-length integers, random padding, TCP
 * request and response headers, and UDP messages with their splitting and rejoining. The TCP tests
 * capture what a writer emits and feed it, or hand-built bytes, to the matching reader in small
 * pieces. The UDP tests parse from memory, where message data is a view into the caller's buffer,
 * so the source string or vector must outlive each use of that data. Fragments made by the
 * splitter are views too, while the joiner has to hold its own copies, and several tests destroy
 * or overwrite the source to prove it.
 */
#include "proxy/hysteria/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/buf_util.h"

namespace korrin::proxy::hysteria {
namespace {

using testutil::ChunkReader;
using testutil::SinkWriter;

// The core puts the component's path before an error's own text.
bool Says(const error& e, const std::string& text) {
  // A null error means success, so it matches no text.
  if (!e) return false;
  auto t = e->Error();
  // The length test must come first: with a shorter message the unsigned subtraction would wrap
  // and compare would throw for a position past the end.
  return t.size() >= text.size() && t.compare(t.size() - text.size(), text.size(), text) == 0;
}

std::string Varint(std::uint64_t v) {
  // Eight bytes hold the longest form, the one used for kMaxVarint.
  std::uint8_t b[8];
  auto n = varintPut(b, v);
  // The length is passed explicitly because encodings contain zero bytes: 16384 is 80 00 40 00 and
  // would otherwise be cut after its first byte.
  return std::string(reinterpret_cast<char*>(b), n);
}

// Appends one byte per value, so zero bytes inside a vector are kept, which building from a C
// string literal would not do.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(HysteriaVarint, EveryBoundary) {
  struct Case {
    std::uint64_t v;
    std::string wire;
  };
  // The top two bits of the first byte select a length of 1, 2, 4 or 8 bytes, and the rest holds
  // the value in big-endian order. The rows pair the last value of one length with the first of
  // the next. For 1025, 0x0401 with the two-byte mark 0x4000 added gives 44 01.
  const Case cases[] = {
      {0, Bytes({0x00})},
      {63, Bytes({0x3f})},
      {64, Bytes({0x40, 0x40})},
      {16383, Bytes({0x7f, 0xff})},
      {16384, Bytes({0x80, 0x00, 0x40, 0x00})},
      {1073741823, Bytes({0xbf, 0xff, 0xff, 0xff})},
      {1073741824, Bytes({0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00})},
      {kMaxVarint, Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {1025, Bytes({0x44, 0x01})},  // the stream frame type in front of a request
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Varint(c.v), c.wire) << c.v;
    EXPECT_EQ(varintLen(c.v), c.wire.size());
    // One byte per read makes the decoder go back for the rest after it has seen the length bits.
    ChunkReader byByte(c.wire, 1);
    auto got = varintRead(byByte);
    ASSERT_TRUE(got.ok()) << c.v;
    EXPECT_EQ(*got, c.v);
    std::size_t used = 0;
    auto parsed = varintParse(std::span(reinterpret_cast<const std::uint8_t*>(c.wire.data()), c.wire.size()), &used);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, c.v);
    EXPECT_EQ(used, c.wire.size());
  }
  // The reader takes a longer form than needed; a cut one is an error.
  ChunkReader longForm(Bytes({0x80, 0x00, 0x00, 0x05}));
  // The leading 0x80 announces four bytes, although 5 would fit in one.
  EXPECT_EQ(*varintRead(longForm), 5u);
  ChunkReader cut(Bytes({0x80, 0x00}));
  EXPECT_FALSE(varintRead(cut).ok());
}

TEST(HysteriaPadding, LengthAndAlphabet) {
  // Length and letters vary from call to call, so many draws are needed to give a stray value a
  // chance to show.
  for (int i = 0; i < 200; i++) {
    auto p = padding(64, 512);
    ASSERT_GE(p.size(), 64u);
    ASSERT_LT(p.size(), 512u);
    // The cast matters: isalnum is undefined for a negative char.
    for (char c : p) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  }
  // The upper bound is exclusive, so 5 is the only length this range allows.
  EXPECT_EQ(padding(5, 6).size(), 5u);
}

TEST(HysteriaTCPRequest, RoundTripInOneWrite) {
  // 63 and 64 lie on either side of the step from a one-byte to a two-byte length, and 2048 is the
  // longest address the reader takes.
  for (const std::string& addr : {std::string(63, 'a'), std::string(64, 'b'), std::string("example.com:443"),
                                 std::string(2048, 'c')}) {
    SinkWriter w;
    ASSERT_EQ(WriteTCPRequest(w, addr), nullptr);
    EXPECT_EQ(w.writes, 1);
    // 63 bytes fit a one-byte length; 64 need the two bytes 0x40 0x40.
    if (addr.size() == 63) {
      // The address length is the very first byte, so the stream frame type is not part of what
      // WriteTCPRequest emits.
      EXPECT_EQ(w.got[0], 63);
    }
    if (addr.size() == 64) {
      EXPECT_EQ(w.got.substr(0, 2), Bytes({0x40, 0x40}));
    }
    // What is left after the address and its length prefix is the padding together with its own
    // length prefix.
    std::size_t pad = w.got.size() - varintLen(addr.size()) - addr.size();
    EXPECT_GE(pad, 2u + 64);  // a two-byte length and 64 to 511 letters
    EXPECT_LT(pad, 2u + 512);
    ChunkReader r(w.got, 3);
    auto got = ReadTCPRequest(r);
    ASSERT_TRUE(got.ok()) << got.err()->Error();
    EXPECT_EQ(*got, addr);
    EXPECT_EQ(r.Read(std::span<std::uint8_t>()).err, io::ErrEOF());  // nothing left over
  }
}

TEST(HysteriaTCPRequest, Refusals) {
  const std::string addr = "a:1";
  struct Case {
    const char* name;
    std::string wire;
    const char* err;  // null: the stream's own end-of-data error
  };
  // The oversized rows carry their full bodies, so the refusal comes from the limit and not from
  // running out of data. The limits are 2048 for the address and 4096 for the padding.
  const Case cases[] = {
      {"empty address", Varint(0) + Varint(0), "invalid address length"},
      {"address too long", Varint(2049) + std::string(2049, 'x') + Varint(0), "invalid address length"},
      {"padding too long", Varint(3) + addr + Varint(4097) + std::string(4097, 'p'), "invalid padding length"},
      {"address cut short", Varint(10) + "abc", nullptr},
      {"padding cut short", Varint(3) + addr + Varint(10) + "abc", nullptr},
      {"nothing at all", "", nullptr},
  };
  for (const auto& c : cases) {
    ChunkReader r(c.wire);
    auto got = ReadTCPRequest(r);
    ASSERT_FALSE(got.ok()) << c.name;
    if (c.err) {
      EXPECT_TRUE(Says(got.err(), c.err)) << c.name << ": " << got.err()->Error();
    } else {
      EXPECT_NE(got.err()->Error().find("EOF"), std::string::npos) << c.name << ": " << got.err()->Error();
    }
  }
  // Padding of 0 and of exactly 4096 is accepted.
  for (std::size_t n : {0, 4096}) {
    // The filler is '?', which the writer's padding would not contain: the reader checks how long
    // padding is, not what is in it.
    ChunkReader r(Varint(3) + addr + Varint(n) + std::string(n, '?'));
    auto got = ReadTCPRequest(r);
    ASSERT_TRUE(got.ok()) << n;
    EXPECT_EQ(*got, addr);
  }
}

TEST(HysteriaTCPResponse, Vectors) {
  struct Case {
    std::string wire;
    bool ok;
    std::string message;
    const char* err;
  };
  const std::string m2048(2048, 'm');
  // The layout is a status byte, message length, message, padding length, padding. The last row
  // announces 4097 padding bytes but supplies none, so the length has to be judged before the
  // padding is read.
  const Case cases[] = {
      {Bytes({0x00}) + Varint(0) + Varint(0), true, "", nullptr},
      {Bytes({0x01}) + Varint(4) + "nope" + Varint(2) + "xx", false, "nope", nullptr},
      {Bytes({0x02}) + Varint(5) + "weird" + Varint(0), false, "weird", nullptr},  // any non-zero fails
      {Bytes({0x00}) + Varint(2048) + m2048 + Varint(0), true, m2048, nullptr},
      {Bytes({0x01}) + Varint(2049) + std::string(2049, 'm') + Varint(0), false, "", "invalid message length"},
      {Bytes({0x00}) + Varint(0) + Varint(4097), false, "", "invalid padding length"},
  };
  for (const auto& c : cases) {
    ChunkReader r(c.wire, 7);
    auto got = ReadTCPResponse(r);
    if (c.err) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(Says(got.err(), c.err)) << got.err()->Error();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err()->Error();
    // Two results are kept apart here: got.ok() says the response was readable, got->ok says the
    // server accepted. A well-formed refusal is not a read error.
    EXPECT_EQ(got->ok, c.ok);
    EXPECT_EQ(got->message, c.message);
  }
  for (bool ok : {true, false}) {
    SinkWriter w;
    ASSERT_EQ(WriteTCPResponse(w, ok, ok ? "" : "connection refused"), nullptr);
    EXPECT_EQ(w.writes, 1);
    EXPECT_EQ(w.got[0], ok ? 0 : 1);
    ChunkReader r(w.got);
    auto got = ReadTCPResponse(r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->ok, ok);
    EXPECT_EQ(got->message, ok ? "" : "connection refused");
  }
  SinkWriter broken(0, MakeError("pipe closed"));
  auto e = WriteTCPResponse(broken, true, "");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(Says(e, "pipe closed"));
}

// Borrows the string's bytes without copying, so the string must outlive the span and stay
// unmodified while it is in use.
std::span<const std::uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(HysteriaUDPMessage, SerializeAndParse) {
  const std::string payload = "hello";
  UDPMessage m;
  m.SessionID = 0xdeadbeef;  // the session connection writes its own
  m.PacketID = 0x1234;
  m.FragID = 2;
  m.FragCount = 3;
  m.Addr = "1.2.3.4:53";
  m.Data = View(payload);
  // Eight fixed bytes (session 4, packet 2, fragment ID 1, count 1), one byte of address length
  // and ten of address.
  EXPECT_EQ(m.HeaderSize(), 8u + 1 + 10);
  EXPECT_EQ(m.Size(), 8u + 1 + 10 + 5);

  // One byte too few; the 0xee filler would reveal a partial write.
  std::vector<std::uint8_t> small(m.Size() - 1, 0xee);
  EXPECT_EQ(m.Serialize(small), -1);
  EXPECT_EQ(small, std::vector<std::uint8_t>(m.Size() - 1, 0xee));  // untouched

  std::vector<std::uint8_t> buf(m.Size() + 4, 0xaa);
  ASSERT_EQ(m.Serialize(buf), static_cast<int>(m.Size()));
  // The first four bytes are still the 0xaa filler: Serialize leaves the session ID's place alone,
  // and 0xdeadbeef appears nowhere.
  const std::string want = Bytes({0xaa, 0xaa, 0xaa, 0xaa, 0x12, 0x34, 2, 3, 10}) + "1.2.3.4:53hello";
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(m.Size())), want);

  std::string wire = Bytes({0, 0, 0, 7, 0x12, 0x34, 2, 3, 10}) + "1.2.3.4:53hello";
  auto p = ParseUDPMessage(View(wire));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->SessionID, 7u);
  EXPECT_EQ(p->PacketID, 0x1234);
  EXPECT_EQ(p->FragID, 2);
  EXPECT_EQ(p->FragCount, 3);
  EXPECT_EQ(p->Addr, "1.2.3.4:53");
  EXPECT_EQ(std::string(p->Data.begin(), p->Data.end()), payload);
  // Data starts at 8 + 1 + 10 = 19 inside the caller's buffer, so a parsed message is usable only
  // while that buffer lives.
  EXPECT_EQ(p->Data.data(), View(wire).data() + 19);  // not copied
}

TEST(HysteriaUDPMessage, ParseRefusals) {
  const std::string head = Bytes({0, 0, 0, 1, 0, 0, 0, 1});
  struct Case {
    const char* name;
    std::string wire;
    const char* err;
  };
  // 0x48 announces a two-byte length with its second byte absent. In "no data byte" the address
  // ends exactly at the end of the input, which is refused too: a message needs at least one byte
  // of data.
  const Case cases[] = {
      {"short header", Bytes({0, 0, 0, 1, 0, 0, 0}), "EOF"},
      {"no address length", head, "EOF"},
      {"cut address length", head + Bytes({0x48}), "EOF"},
      {"empty address", head + Varint(0) + "data", "invalid address length"},
      {"address too long", head + Varint(2049) + std::string(2049, 'a') + "d", "invalid address length"},
      {"no data byte", head + Varint(3) + "a:1", "invalid message length"},
      {"address past the end", head + Varint(9) + "a:1", "invalid message length"},
  };
  for (const auto& c : cases) {
    auto p = ParseUDPMessage(View(c.wire));
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_NE(p.err()->Error().find(c.err), std::string::npos) << c.name << ": " << p.err()->Error();
  }
  auto longest = ParseUDPMessage(View(head + Varint(2048) + std::string(2048, 'a') + "d"));
  ASSERT_TRUE(longest.ok());
  // The parsed string was a temporary and is gone by now, so only the size may be read, not the
  // bytes.
  EXPECT_EQ(longest->Data.size(), 1u);
}

// The message views data, so callers pass a named string; a literal would make a temporary that
// dies before the message is used.
UDPMessage Message(const std::string& data, std::uint16_t pkt = 9) {
  UDPMessage m;
  m.PacketID = pkt;
  m.Addr = "10.0.0.1:5000";  // header 8 + 1 + 13 = 22
  m.Data = View(data);
  return m;
}

TEST(HysteriaUDPMessage, Fragmenting) {
  const std::string data(250, 'x');
  auto m = Message(data);
  EXPECT_EQ(FragUDPMessage(m, m.Size()).size(), 1u);  // exactly the maximum: whole
  // One byte under the full 272 leaves room for 249 bytes of data after the 22-byte header, hence
  // 249 + 1.
  auto two = FragUDPMessage(m, m.Size() - 1);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Data.size(), 249u);
  EXPECT_EQ(two[1].Data.size(), 1u);

  auto three = FragUDPMessage(m, 22 + 100);  // room 100
  ASSERT_EQ(three.size(), 3u);
  std::size_t sizes[] = {100, 100, 50};
  for (std::size_t i = 0; i < 3; i++) {
    EXPECT_EQ(three[i].FragID, i);
    EXPECT_EQ(three[i].FragCount, 3);
    EXPECT_EQ(three[i].PacketID, 9);
    EXPECT_EQ(three[i].Addr, m.Addr);
    EXPECT_EQ(three[i].Data.size(), sizes[i]);
    EXPECT_EQ(three[i].Data.data(), m.Data.data() + 100 * i);  // views, not copies
    EXPECT_LE(three[i].Size(), 122u);
  }
  EXPECT_TRUE(FragUDPMessage(m, 22).empty());  // no room for data
  EXPECT_TRUE(FragUDPMessage(m, 10).empty());
}

// A message needing 256 fragments would go out with a count of 0, which the
// other side takes for a whole message: it is not sent.
TEST(HysteriaUDPMessage, MoreThan255FragmentsAreRefused) {
  const std::string data(256, 'y');
  auto m = Message(data);
  EXPECT_TRUE(FragUDPMessage(m, 23).empty());  // room 1: 256 fragments
  const std::string fits(255, 'y');
  auto most = FragUDPMessage(Message(fits), 23);
  ASSERT_EQ(most.size(), 255u);
  EXPECT_EQ(most.back().FragCount, 255);
  EXPECT_EQ(most.back().FragID, 254);
  Defragger d;
  std::optional<UDPMessage> out;
  // Each call overwrites the result, so what remains is the answer to the 255th fragment, the one
  // that completes the message.
  for (auto& f : most) out = d.Feed(f);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(std::string(out->Data.begin(), out->Data.end()), fits);
}

std::string Text(const UDPMessage& m) { return std::string(m.Data.begin(), m.Data.end()); }

TEST(HysteriaDefragger, JoinsInAnyOrderAndOwnsTheResult) {
  std::string data = "0123456789abcdefghij";
  auto frags = FragUDPMessage(Message(data), 22 + 7);  // 7, 7, 6
  ASSERT_EQ(frags.size(), 3u);
  Defragger d;
  EXPECT_FALSE(d.Feed(frags[2]).has_value());
  EXPECT_FALSE(d.Feed(frags[0]).has_value());
  EXPECT_FALSE(d.Feed(frags[0]).has_value());  // duplicate
  frags[1].Addr = "10.0.0.2:1";                // the last to arrive names the message
  auto whole = d.Feed(frags[1]);
  data.assign(data.size(), '#');  // the fragments' views now see other bytes
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(Text(*whole), "0123456789abcdefghij");
  // A joined message looks like one that was never split.
  EXPECT_EQ(whole->FragID, 0);
  EXPECT_EQ(whole->FragCount, 1);
  EXPECT_EQ(whole->Addr, "10.0.0.2:1");
  // A late copy of a finished packet's fragment is a duplicate.
  EXPECT_FALSE(d.Feed(frags[2]).has_value());

  const std::string text = "whole";
  auto single = Message(text);
  auto passed = d.Feed(single);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(Text(*passed), "whole");
  // A count of 0 passes straight through as a whole message, just as a count of 1 does.
  single.FragCount = 0;
  EXPECT_TRUE(d.Feed(single).has_value());
}

TEST(HysteriaDefragger, HeldFragmentsOutliveTheirDatagram) {
  Defragger d;
  std::string data = "abcdefghijkl";
  auto frags = FragUDPMessage(Message(data), 22 + 6);
  ASSERT_EQ(frags.size(), 2u);
  {
    std::vector<std::uint8_t> datagram(frags[0].Size());
    ASSERT_GT(frags[0].Serialize(datagram), 0);
    // The parsed data points into the datagram, so Feed has to copy it before this scope ends.
    auto parsed = ParseUDPMessage(datagram);
    ASSERT_TRUE(parsed.ok());
    EXPECT_FALSE(d.Feed(*parsed).has_value());
  }  // the datagram buffer is gone
  auto whole = d.Feed(frags[1]);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(Text(*whole), data);
}

TEST(HysteriaDefragger, NewPacketDropsTheOldAndBadIdsChangeNothing) {
  const std::string a(30, 'a'), b(30, 'b');
  auto p7 = FragUDPMessage(Message(a, 7), 22 + 10);
  auto p8 = FragUDPMessage(Message(b, 8), 22 + 10);
  ASSERT_EQ(p7.size(), 3u);
  Defragger d;
  EXPECT_FALSE(d.Feed(p7[0]).has_value());
  EXPECT_FALSE(d.Feed(p7[2]).has_value());
  EXPECT_FALSE(d.Feed(p8[0]).has_value());  // packet 7 is dropped
  // Had fragments 0 and 2 survived the switch to packet 8, this one would have completed packet 7.
  EXPECT_FALSE(d.Feed(p7[1]).has_value());  // starts packet 7 afresh
  EXPECT_FALSE(d.Feed(p7[0]).has_value());

  // A fragment whose ID is not below its count leaves packet 7 in progress.
  auto bad = p7[1];
  // With a count of 3 the valid IDs are 0 to 2. If this fragment reset the state, the next Feed
  // could not complete the packet.
  bad.FragID = 3;
  EXPECT_FALSE(d.Feed(bad).has_value());
  auto done = d.Feed(p7[2]);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(Text(*done), a);

  // Same packet ID with another count starts a new packet too.
  Defragger e;
  auto p9 = FragUDPMessage(Message(a, 9), 22 + 10);
  EXPECT_FALSE(e.Feed(p9[0]).has_value());
  auto other = FragUDPMessage(Message(b, 9), 22 + 15);  // count 2
  EXPECT_FALSE(e.Feed(other[1]).has_value());
  EXPECT_FALSE(e.Feed(p9[1]).has_value());
  // When p9[1] arrived it displaced other[1], so this fragment starts over again with one of two.
  auto joined = e.Feed(other[0]);
  ASSERT_FALSE(joined.has_value());  // p9[1] restarted with count 3
}

}  // namespace
}  // namespace korrin::proxy::hysteria
