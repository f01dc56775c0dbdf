/*
 * Tests the framing that carries UDP datagrams over a stream, and the ID that marks a flow by its
 * source address. The writer turns each datagram into a frame of metadata length, metadata,
 * payload length and payload, and its first frame differs from later ones. The reader undoes this
 * for frames from the server, skipping some and ending the stream on others. The ID depends on a
 * key read from the environment by an explicit reload, so tests set the variable, reload, and only
 * then compute IDs.
 */
#include "common/xudp/xudp.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/ctx/cone.h"
#include "common/session/session.h"
#include "platform/crypto/blake3.h"
#include "testutil/buf_util.h"
#include "testutil/log_capture.h"

namespace korrin::common::xudp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Spaces may separate groups but must not split a byte's two digits: "0014 01" gives 00, 14, 01.
Bytes Hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Collects what the packet writer hands on, one frame per buffer.
struct FrameSink final : buf::Writer {
  std::vector<Bytes> frames;
  // Counted apart from the frames, so a test can tell one write of two frames from two writes.
  int calls = 0;
  error WriteMultiBuffer(buf::MultiBuffer mb) override {
    ++calls;
    // The bytes are copied out because the buffers are released just below.
    for (auto& b : mb) frames.emplace_back(b->Bytes().begin(), b->Bytes().end());
    buf::ReleaseMulti(mb);
    return nullptr;
  }
};

// Makes a payload of n bytes of 0xAB. With a destination the buffer carries its own address;
// without one the writer has only its own to go by.
buf::BufferPtr Datagram(std::size_t n, const net::Destination* to = nullptr) {
  auto b = buf::NewWithSize(static_cast<std::int32_t>(n));
  Bytes payload(n, 0xAB);
  b->Write(payload);
  if (to) b->UDP = std::make_shared<const net::Destination>(*to);
  return b;
}

const GlobalID kID = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(XudpWriter, FramesMatchTheLayout) {
  auto sink = std::make_shared<FrameSink>();
  net::Destination dns{net::ParseAddress("192.0.2.1"), net::Port(53), net::UDP};
  PacketWriter w(sink, dns, kID);

  buf::MultiBuffer first;
  first.push_back(Datagram(100, &dns));
  ASSERT_EQ(w.WriteMultiBuffer(std::move(first)), nullptr);
  // The metadata length 0x14 = 20 covers two zero bytes, status, option, network, port (2),
  // address type, IPv4 address (4) and the ID (8): 2 + 1 + 1 + 1 + 2 + 1 + 4 + 8. It counts
  // neither itself nor the payload length 0x64 = 100 that follows.
  Bytes want = Hex("0014 0000 01 01 02 0035 01 C0000201 0102030405060708 0064");
  want.insert(want.end(), 100, 0xAB);
  ASSERT_EQ(sink->frames.size(), 1u);
  EXPECT_EQ(sink->frames[0], want);
  // The destination is cleared once the first frame has gone out, and that is how later datagrams
  // become keep frames.
  EXPECT_EQ(w.Dest.Network, net::Unknown);

  buf::MultiBuffer second;
  second.push_back(Datagram(100));
  net::Destination other{net::ParseAddress("198.51.100.9"), net::Port(5353), net::UDP};
  second.push_back(Datagram(3, &other));
  ASSERT_EQ(w.WriteMultiBuffer(std::move(second)), nullptr);
  EXPECT_EQ(sink->calls, 2);  // both frames of one call in one write
  // A keep frame for a datagram without its own address has only the four fixed metadata bytes: no
  // destination and no ID.
  Bytes keep = Hex("0004 0000 02 01 0064");
  keep.insert(keep.end(), 100, 0xAB);
  EXPECT_EQ(sink->frames[1], keep);
  // An address of its own adds 8 bytes, so the length is 4 + 8 = 0x0C. Port 5353 is 0x14E9, and
  // the ID is not repeated.
  Bytes tagged = Hex("000C 0000 02 01 02 14E9 01 C6336409 0003 ABABAB");
  EXPECT_EQ(sink->frames[2], tagged);
}

TEST(XudpWriter, OversizedAndEmptyDatagramsVanish) {
  auto sink = std::make_shared<FrameSink>();
  net::Destination dns{net::ParseAddress("192.0.2.1"), net::Port(53), net::UDP};
  PacketWriter w(sink, dns, kID);
  buf::MultiBuffer mb;
  // One byte over the largest payload accepted; 7526 goes through further down.
  mb.push_back(Datagram(7527));
  mb.push_back(buf::New());
  ASSERT_EQ(w.WriteMultiBuffer(std::move(mb)), nullptr);
  EXPECT_EQ(sink->calls, 0);  // nothing built, nothing written
  // The destination must survive a write that sent nothing. If it were cleared, the flow would
  // begin with a keep frame and the other side would never learn the target.
  EXPECT_EQ(w.Dest.Network, net::UDP);

  buf::MultiBuffer ok;
  ok.push_back(Datagram(7526));
  ASSERT_EQ(w.WriteMultiBuffer(std::move(ok)), nullptr);
  ASSERT_EQ(sink->frames.size(), 1u);
  EXPECT_EQ(sink->frames[0][4], 1);  // the first frame sent is still the new frame
}

TEST(XudpReader, FramesFromTheServer) {
  Bytes stream;
  auto add = [&](const std::string& hex) {
    Bytes b = Hex(hex);
    stream.insert(stream.end(), b.begin(), b.end());
  };
  add("0004 0000 02 01 0002 6869");                     // keep, no source: "hi"
  add("000C 0000 02 01 02 0035 01 C0000201 0001 21");   // keep from 192.0.2.1:53: "!"
  add("0004 0000 04 01 0003 787878");                   // keep-alive with payload: dropped
  add("0004 0000 02 00");                               // no data
  add("0004 0000 02 01 0000");                          // empty datagram
  add("0004 0000 02 01 0001 7A");                       // "z"
  add("0004 0000 01 01 0001 7A");                       // a new frame from the server ends it
  PacketReader r(std::make_shared<testutil::ChunkReader>(std::string(stream.begin(), stream.end())));

  auto a = r.ReadMultiBuffer();
  ASSERT_FALSE(a.err);
  ASSERT_EQ(a.mb.size(), 1u);
  EXPECT_EQ(a.mb[0]->String(), "hi");
  // A frame that names no source leaves the address unset, so the caller has to supply one.
  EXPECT_EQ(a.mb[0]->UDP, nullptr);
  auto b = r.ReadMultiBuffer();
  ASSERT_FALSE(b.err);
  EXPECT_EQ(b.mb[0]->String(), "!");
  ASSERT_TRUE(b.mb[0]->UDP);
  EXPECT_EQ(b.mb[0]->UDP->String(), "udp:192.0.2.1:53");
  // One read passes over three frames, the keep-alive with payload, the one without data and the
  // empty datagram, before it returns "z". The keep-alive's payload must be consumed too, or the
  // next header would be read from its middle.
  auto c = r.ReadMultiBuffer();
  ASSERT_FALSE(c.err);
  EXPECT_EQ(c.mb[0]->String(), "z");
  // The new frame's payload is still in the stream, but its status alone ends reading as a normal
  // end of file.
  EXPECT_EQ(r.ReadMultiBuffer().err, io::ErrEOF());
  buf::ReleaseMulti(a.mb);
  buf::ReleaseMulti(b.mb);
  buf::ReleaseMulti(c.mb);
}

TEST(XudpReader, EndsAndErrors) {
  struct Case {
    std::string hex;
    std::string err;
  } cases[] = {
      {"0003 000000", "EOF"},                    // metadata length below 4
      {"0000", "EOF"},
      {"0004 0000 03 01", "EOF"},                // end
      {"0004 0000 09 01", "EOF"},                // unknown status
      {"0008 0000 02", "unexpected EOF"},        // truncated metadata
      {"0004 0000 02 01 0005 6162", "unexpected EOF"},
      {"2001", "out of bound"},                  // metadata longer than a buffer
  };
  for (const auto& c : cases) {
    Bytes in = Hex(c.hex);
    // 0x2001 is 8193. The input is filled to the announced length so that the size check is what
    // fails and not a short read.
    if (c.err == "out of bound") in.resize(2 + 0x2001, 0);
    PacketReader r(std::make_shared<testutil::ChunkReader>(std::string(in.begin(), in.end())));
    auto res = r.ReadMultiBuffer();
    ASSERT_TRUE(res.err) << c.hex;
    EXPECT_NE(res.err->Error().find(c.err), std::string::npos) << c.hex << ": " << res.err->Error();
    EXPECT_TRUE(res.mb.empty());
  }
}

// Sets one variable for the test and re-reads the settings after restoring it.
class XudpEnv : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("korrin.xudp.basekey");
    ::unsetenv("korrin.xudp.show");
  }
};

// The defaults describe a flow that does get an ID. Each parameter can then spoil one condition:
// the network in the source text, the inbound name or the cone setting.
Context UdpTunFlow(const std::string& source, const std::string& name = "tun", bool cone = true) {
  auto in = std::make_shared<session::Inbound>();
  in->Name = name;
  in->Source = net::ParseDestination(source).first;
  return session::ContextWithInbound(Context().WithValue(ctx::kConeKey, cone), in);
}

TEST_F(XudpEnv, GlobalIdIsKeyedBlake3OfTheSource) {
  std::array<std::uint8_t, 32> key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  // 43 characters of URL-safe base64 for the bytes 0..31.
  ::setenv("korrin.xudp.basekey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", 1);
  ::setenv("korrin.xudp.show", "TRUE", 1);
  // The variables take effect at a reload, not when an ID is computed, so a reload must follow
  // each change.
  ASSERT_EQ(ReloadSettings(), nullptr);

  const std::string src = "udp:192.168.1.2:5353";
  auto want = tivane::platform::crypto::Blake3KeyedHash(
      key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(src.data()), src.size()));
  testutil::LogCapture logs;
  GlobalID id = GetGlobalID(UdpTunFlow("udp:192.168.1.2:5353"));
  // The ID is the first bytes of the longer keyed hash. The hashed text includes the network and
  // the port, so another port on the same host gives another ID.
  EXPECT_TRUE(std::equal(id.begin(), id.end(), want.begin()));
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("XUDP inbound.Source.String(): udp:192.168.1.2:5353\tglobalID: ["),
            std::string::npos);

  // A flow that misses any one condition gets the zero ID: cone off, an inbound name that does not
  // qualify, TCP, or no inbound at all.
  const GlobalID zero{};
  EXPECT_EQ(GetGlobalID(UdpTunFlow("udp:192.168.1.2:5353", "tun", false)), zero);
  EXPECT_EQ(GetGlobalID(UdpTunFlow("udp:192.168.1.2:5353", "vless")), zero);
  EXPECT_EQ(GetGlobalID(UdpTunFlow("tcp:192.168.1.2:5353")), zero);
  EXPECT_EQ(GetGlobalID(Context()), zero);
  // The inbound name decides whether an ID is given but is not hashed, so the same source gets the
  // same ID through "socks" as through "tun".
  EXPECT_EQ(GetGlobalID(UdpTunFlow("udp:192.168.1.2:5353", "socks")), id);
}

// The key is what decodes of the text: bits under its last character and
// characters after a fault do not count, only the length of the bytes does.
TEST_F(XudpEnv, BaseKeyIsTakenAsDecoded) {
  const std::string canonical = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  ::setenv("korrin.xudp.basekey", canonical.c_str(), 1);
  ASSERT_EQ(ReloadSettings(), nullptr);
  const GlobalID want = GetGlobalID(UdpTunFlow("udp:10.0.0.1:1"));
  // 43 characters carry 258 bits, two more than 32 bytes need. '8' stands for 60 and '9' for 61,
  // so they differ only in a spare bit.
  std::string stray_bits = canonical;
  stray_bits.back() = '9';  // '8' with the spare low bit set
  struct Case {
    const char* name;
    std::string text;
    const char* err;  // null: taken, the same key as the canonical text
  } cases[] = {
      {"stray trailing bits", stray_bits, nullptr},
      {"text after the last byte", canonical + "=", nullptr},
      {"a fault after 31 bytes", canonical.substr(0, 42) + "*", " len 31"},
      {"one character more", canonical + "A", " len 33"},
  };
  // The lengths follow from six bits per character: 42 characters hold 252 bits, which is 31 whole
  // bytes, and 44 hold 264 bits, which is 33.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("korrin.xudp.basekey", c.text.c_str(), 1);
    error e = ReloadSettings();
    if (c.err == nullptr) {
      // The streamed message is evaluated only when the assertion fails, so a null error is not
      // dereferenced here.
      ASSERT_EQ(e, nullptr) << e->Error();
      EXPECT_EQ(GetGlobalID(UdpTunFlow("udp:10.0.0.1:1")), want);
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e->Error().find(c.err), std::string::npos) << e->Error();
    }
  }
}

TEST_F(XudpEnv, BadBaseKeyIsRefusedWithoutShowingIt) {
  ASSERT_EQ(ReloadSettings(), nullptr);
  GlobalID before = GetGlobalID(UdpTunFlow("udp:10.0.0.1:1"));
  // 31 bytes.
  ::setenv("korrin.xudp.basekey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", 1);
  error e = ReloadSettings();
  ASSERT_TRUE(e);
  // Comparing the whole text proves that the message gives the decoded length and not the
  // configured value.
  EXPECT_EQ(e->Error(),
            "common/xudp: korrin.xudp.basekey: invalid value (BaseKey must be 32 bytes) len 31");
  ::setenv("korrin.xudp.basekey", "!!not base64!!", 1);
  // The very first character is outside the alphabet, so nothing is decoded.
  EXPECT_NE(ReloadSettings()->Error().find(" len 0"), std::string::npos);
  EXPECT_EQ(GetGlobalID(UdpTunFlow("udp:10.0.0.1:1")), before);  // the old key stays
}

}  // namespace
}  // namespace korrin::common::xudp
