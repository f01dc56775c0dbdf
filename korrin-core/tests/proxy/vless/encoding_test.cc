/*
 * Pins the VLESS wire format byte by byte, along with the account rules behind it. Request headers
 * are encoded into an in-memory sink and compared with strings assembled by hand; response headers
 * and length-prefixed UDP packets go the other way, from prepared bytes through the decoders. The
 * small builders at the top supply accounts, headers and raw bytes to the tests. Failure cases
 * search for a fragment of the error text, so rewording a message in the encoder or the account
 * code breaks them.
 */
#include "proxy/vless/encoding/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net/address.h"
#include "common/uuid/uuid.h"
#include "proxy/vless/vless.h"
#include "testutil/buf_util.h"

namespace korrin::proxy::vless {
namespace {

namespace buf = common::buf;
namespace net = common::net;
using common::protocol::RequestCommand;
using common::protocol::RequestHeader;

constexpr char kId[] = "00112233-4455-6677-8899-aabbccddeeff";
// The same 16 bytes as kId without its dashes; change both together. The explicit length is needed
// because the first byte is zero, and a plain C string constructor would stop there and give an
// empty string.
const std::string kIdBytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);

std::shared_ptr<const MemoryAccount> MakeAccount(const std::string& flow,
                                                 std::vector<std::uint32_t> seed = {}) {
  Account pb;
  pb.set_id(kId);
  pb.set_flow(flow);
  for (auto v : seed) pb.add_testseed(v);
  auto a = AsAccount(pb);
  EXPECT_TRUE(a.ok());
  return *a;
}

RequestHeader Header(const std::string& flow, RequestCommand cmd, net::Address addr,
                     std::uint16_t port) {
  RequestHeader h;
  h.Command = cmd;
  h.Address = std::move(addr);
  h.Port = net::Port(port);
  auto user = std::make_shared<common::protocol::MemoryUser>();
  user->Account = MakeAccount(flow);
  h.User = user;
  return h;
}

// Takes ints because braces around a value such as 0xBB would be a narrowing error for a signed
// char. Zero bytes are kept, since each value is pushed on its own.
std::string S(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

TEST(VlessRequestHeader, GoldenBytes) {
  const std::string vision = std::string(VISION);
  const std::uint8_t v4[4] = {192, 0, 2, 7};
  std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  struct Case {
    const char* name;
    std::string flow;
    RequestCommand cmd;
    net::Address addr;
    std::uint16_t port;
    // Version 0, the 16 id bytes, an add-ons length, the add-ons, the command, the port with its
    // high byte first, then address type and address. In the vision cases 0x12 is 18: protobuf tag
    // 0x0A, length 0x10 and 16 bytes of flow name. Port 443 becomes 0x01 0xBB, and a domain has
    // its own length in front, here 11.
    std::string want;
  } cases[] = {
      {"vision tcp domain", vision, RequestCommand::TCP, net::DomainAddress("example.com"), 443,
       S({0}) + kIdBytes + S({0x12, 0x0A, 0x10}) + vision + S({1, 0x01, 0xBB, 2, 11}) +
           "example.com"},
      {"vision udp ipv4", vision, RequestCommand::UDP, net::IPAddress(v4), 53,
       S({0}) + kIdBytes + S({0x12, 0x0A, 0x10}) + vision + S({2, 0, 53, 1, 192, 0, 2, 7})},
      {"plain tcp ipv6", "", RequestCommand::TCP, net::IPAddress(v6), 80,
       S({0}) + kIdBytes + S({0, 1, 0, 80, 3}) + std::string(reinterpret_cast<char*>(v6), 16)},
      {"udp443 variant sends no add-ons", vision + "-udp443", RequestCommand::TCP,
       net::IPAddress(v4), 80, S({0}) + kIdBytes + S({0, 1, 0, 80, 1, 192, 0, 2, 7})},
      {"mux ends after the command", "", RequestCommand::Mux, net::DomainAddress("x"), 9527,
       S({0}) + kIdBytes + S({0, 3})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHeader h = Header(c.flow, c.cmd, c.addr, c.port);
    encoding::Addons addons;
    addons.set_flow(c.flow);
    testutil::SinkWriter w;
    ASSERT_EQ(encoding::EncodeRequestHeader(w, h, addons), nullptr);
    // The header has to leave in one write, not field by field.
    EXPECT_EQ(w.writes, 1);
    EXPECT_EQ(w.got, c.want);
  }
  // With no address and port 0 mux still encodes, since neither is sent: 1 version byte + 16 id
  // bytes + 1 add-ons length + 1 command = 19.
  RequestHeader mux = Header("", RequestCommand::Mux, {}, 0);
  testutil::SinkWriter w;
  ASSERT_EQ(encoding::EncodeRequestHeader(w, mux, {}), nullptr);
  EXPECT_EQ(w.got.size(), 19u);
}

TEST(VlessRequestHeader, FailuresAreNamed) {
  // A domain's length travels in one byte, so 300 characters cannot be expressed.
  RequestHeader h = Header("", RequestCommand::TCP, net::DomainAddress(std::string(300, 'a')), 1);
  testutil::SinkWriter w;
  error e = encoding::EncodeRequestHeader(w, h, {});
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find("failed to write request address and port"), std::string::npos);
  // The address fails before anything reaches the writer, so the peer gets no partial header.
  EXPECT_TRUE(w.got.empty());

  RequestHeader ok = Header("", RequestCommand::TCP, net::DomainAddress("a"), 1);
  // This header is valid and 24 bytes long, so the error comes from the sink and must carry the
  // other message.
  testutil::SinkWriter full(3);
  e = encoding::EncodeRequestHeader(full, ok, {});
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find("failed to write request header"), std::string::npos);
}

TEST(VlessResponseHeader, Table) {
  encoding::Addons vision;
  vision.set_flow(std::string(VISION));
  std::string visionBytes;
  vision.SerializeToString(&visionBytes);
  struct Case {
    const char* name;
    std::string in;
    std::string wantErr;  // empty: success
    std::string wantFlow;
    // Shows how far the decoder read. A wrong version leaves the length byte untouched, and the
    // 0x55 after empty add-ons is payload that must stay for the next reader.
    int wantLeft;  // bytes left unread
  } cases[] = {
      {"empty add-ons take two bytes", S({0, 0, 0x55}), "", "", 1},
      {"add-ons decoded", S({0, static_cast<int>(visionBytes.size())}) + visionBytes, "",
       std::string(VISION), 0},
      {"wrong version", S({1, 0}), "unexpected response version. Expecting 0 but actually 1", "",
       1},
      {"nothing at all", "", "failed to read response version", "", 0},
      {"length missing", S({0}), "failed to read addons protobuf length", "", 0},
      {"value cut", S({0, 5, 1, 2}), "failed to read addons protobuf value", "", 0},
      {"value not protobuf", S({0, 2, 0xFF, 0xFF}), "failed to unmarshal addons protobuf value", "",
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ChunkReader r(c.in, 1);
    RequestHeader h;
    auto got = encoding::DecodeResponseHeader(r, h);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << got.err()->Error();
      EXPECT_EQ(got->flow(), c.wantFlow);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.err()->Error().find(c.wantErr), std::string::npos) << got.err()->Error();
    }
    std::uint8_t rest[16];
    std::size_t left = 0;
    // Drained after failures as well; the end of the data arrives as an error and ends the loop.
    while (true) {
      auto res = r.Read(rest);
      if (res.err) break;
      left += res.n;
    }
    EXPECT_EQ(static_cast<int>(left), c.wantLeft);
  }
}

TEST(VlessUdpFraming, WriterSkipsWhatDoesNotFit) {
  auto sink = std::make_shared<testutil::CollectWriter>();
  encoding::MultiLengthPacketWriter w(sink);
  buf::MultiBuffer mb;
  // 8190 bytes and the 2-byte length fill 8192 exactly. The next packet, at 8191, would need 8193
  // and is dropped without failing the call.
  mb.push_back(testutil::MakeBuffer(8190));
  mb.push_back(buf::NewWithSize(9000));
  mb.back()->Extend(8191);
  mb.push_back(testutil::MakeBuffer(3, 5));
  mb.push_back(testutil::MakeBuffer(0));
  mb.push_back(nullptr);
  ASSERT_EQ(w.WriteMultiBuffer(std::move(mb)), nullptr);
  EXPECT_EQ(sink->writes(), 1);
  const std::string got = sink->got();
  ASSERT_EQ(got.size(), 8192u + 5u);
  // 0x1FFE is 8190: the length counts the payload without its own two bytes.
  EXPECT_EQ(got.substr(0, 2), S({0x1F, 0xFE}));
  EXPECT_EQ(got.substr(8192), S({0, 3}) + testutil::Pattern(3, 5));

  auto none = std::make_shared<testutil::CollectWriter>();
  encoding::MultiLengthPacketWriter empty(none);
  // When nothing is left to send, the call succeeds and the sink is not touched.
  EXPECT_EQ(empty.WriteMultiBuffer(testutil::MakeMB({0, 0, -1})), nullptr);
  EXPECT_EQ(none->writes(), 0);
}

TEST(VlessUdpFraming, ReaderTable) {
  struct Case {
    const char* name;
    std::string in;
    // Sizes of the buffers one packet is split into: 0x2710 is 10000, which gives 8192 + 1808. A
    // zero length is no error and yields no buffers.
    std::vector<int> sizes;
    std::string wantErr;
  } cases[] = {
      {"zero length", S({0, 0}), {}, ""},
      {"short", S({0, 3, 1, 2, 3}), {3}, ""},
      {"longer than a buffer", S({0x27, 0x10}) + std::string(10000, 'x'), {8192, 1808}, ""},
      {"length cut", S({0}), {}, "failed to read packet length"},
      {"payload cut", S({0, 4, 1}), {}, "failed to read packet payload"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    encoding::LengthPacketReader r(std::make_shared<testutil::ChunkReader>(c.in, 7));
    auto res = r.ReadMultiBuffer();
    if (c.wantErr.empty()) {
      ASSERT_EQ(res.err, nullptr);
      EXPECT_EQ(testutil::Sizes(res.mb), c.sizes);
    } else {
      ASSERT_NE(res.err, nullptr);
      EXPECT_NE(res.err->Error().find(c.wantErr), std::string::npos);
    }
  }
}

TEST(VlessAccount, ParseEqualsAndSeed) {
  Account bad;
  bad.set_id("");
  auto a = AsAccount(bad);
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.err()->Error().find("failed to parse ID"), std::string::npos);

  // Three seed values are one short of a full set, so PaddingSeed below falls back to the default,
  // while four are used as given.
  auto x = MakeAccount(std::string(VISION), {1, 2, 3});
  auto y = MakeAccount("");
  // The two differ in flow and seed and still compare equal: neither takes part in the comparison.
  EXPECT_TRUE(x->Equals(*y));
  EXPECT_EQ(x->PaddingSeed(), kDefaultTestseed);
  EXPECT_EQ(MakeAccount("", {1, 2, 3, 4})->PaddingSeed(), (std::array<std::uint32_t, 4>{1, 2, 3, 4}));

  Account other;
  other.set_id("ffffffff-4455-6677-8899-aabbccddeeff");
  other.set_flow(std::string(VISION));
  EXPECT_FALSE(x->Equals(**AsAccount(other)));

  auto pb = x->ToProto();
  auto& back = dynamic_cast<Account&>(*pb);
  EXPECT_EQ(back.id(), kId);
  // The message keeps the three values as configured, not the default that PaddingSeed puts in
  // their place.
  EXPECT_EQ(back.testseed_size(), 3);
}

}  // namespace
}  // namespace korrin::proxy::vless
