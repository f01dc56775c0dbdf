// Vision over a real REALITY connection on loopback: the inner handshake in
// padded blocks, then both directions leave the outer TLS layer and move
// bytes on the bare socket.
#include "proxy/vision_io.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/context/context.h"
#include "platform/tls/reality_server.h"
#include "proxy/vless/encoding/encoding.h"
#include "testutil/buf_util.h"
#include "testutil/reality_peers.h"
#include "testutil/socket_conn.h"
#include "transport/internet/reality/server_conn.h"
#include "transport/internet/reality/uconn.h"

namespace korrin::proxy {
namespace {

namespace buf = common::buf;
namespace ptls = tivane::platform::tls;
namespace reality = transport::internet::reality;
using common::context::Background;

constexpr ptls::ShortId kShortId = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr const char* kSite = "www.example.com";
const std::array<std::uint8_t, 16> kUser = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const PaddingSeed kSeed = {900, 500, 900, 256};

std::string S(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

std::string Record(std::uint8_t type, const std::string& body) {
  return S({type, 3, 3, static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xff)}) + body;
}

std::string ClientHello() { return Record(0x16, S({1, 0, 0, 40}) + std::string(40, 'c')); }

std::string ServerHello(std::uint16_t cipher) {
  std::string body = S({3, 3}) + std::string(32, 'r') + S({32}) + std::string(32, 's') +
                     S({cipher >> 8, cipher & 0xff, 0}) + S({0, 6, 0, 0x2B, 0, 2, 3, 4});
  return Record(0x16, S({2, 0, static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xff)}) + body);
}

buf::MultiBuffer MB(const std::string& s) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, testutil::AsBytes(s));
  return mb;
}

std::string ReadN(buf::Reader& r, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    auto res = r.ReadMultiBuffer();
    got += res.mb.String();
    if (res.err) break;
  }
  return got;
}

// One side of the flow: the connection and the Vision adapters over it.
struct Side {
  std::shared_ptr<common::net::Conn> conn;
  std::shared_ptr<TrafficState> state = std::make_shared<TrafficState>(kUser);
  std::unique_ptr<VisionWriter> writer;
  std::unique_ptr<VisionReader> reader;
};

template <class TlsConn>
void Attach(Side& s, std::shared_ptr<TlsConn> conn, ptls::Server* server, ptls::Client* client, bool clientSide) {
  s.conn = conn;
  TLSBuffers b;
  if (server) {
    b = {[server] { return server->TakePendingPlaintext(); }, [server] { return server->TakeBufferedRecords(); }};
  } else {
    b = {[client] { return client->TakePendingPlaintext(); }, [client] { return client->TakeBufferedRecords(); }};
  }
  // The client writes the uplink and reads the downlink; the server the reverse.
  s.writer = std::make_unique<VisionWriter>(buf::NewWriter(conn), s.state, clientSide, Background(), conn, kSeed);
  s.reader = std::make_unique<VisionReader>(buf::NewReader(conn), s.state, !clientSide, Background(), conn, b);
}

TEST(VisionDirectCopy, OverReality) {
  struct Case {
    const char* name;
    std::uint16_t cipher;
    bool direct;
  } cases[] = {{"tls 1.3 aes-gcm goes raw", 0x1301, true}, {"ccm8 stays inside", 0x1305, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [priv, pub] = testutil::KeyPair();
    ptls::RealityServerConfig cfg;
    cfg.server_names = {kSite};
    cfg.private_key = priv;
    cfg.short_ids = {kShortId};
    cfg.max_time_diff = std::chrono::seconds(90);
    cfg.dest = "127.0.0.1:9";
    auto rs = ptls::RealityServer::Create(std::move(cfg));
    ASSERT_TRUE(rs.ok());
    auto [clientEnd, serverEnd] = testutil::TcpPair();
    auto serving = std::async(std::launch::async, [rs = *rs, se = serverEnd] {
      return reality::Server(se, rs, Background());
    });
    auto u = reality::UClient(clientEnd, testutil::RealityClientConfig(pub, kShortId, kSite), Background(),
                              testutil::LoopbackDest(443));
    ASSERT_TRUE(u.ok()) << u.err()->Error();
    auto sc = serving.get();
    ASSERT_TRUE(sc.ok()) << sc.err()->Error();

    Side client, server;
    Attach(client, *u, nullptr, &(*u)->tls(), true);
    Attach(server, *sc, &(*sc)->reality().tls(), nullptr, false);

    // Inner handshake: both hellos travel in padded blocks.
    ASSERT_EQ(client.writer->WriteMultiBuffer(MB(ClientHello())), nullptr);
    EXPECT_EQ(ReadN(*server.reader, ClientHello().size()), ClientHello());
    EXPECT_TRUE(server.state->Inbound.WithinPaddingBuffers);

    const std::string first = Record(0x17, testutil::Pattern(300, 1));
    ASSERT_EQ(server.writer->WriteMultiBuffer(MB(ServerHello(c.cipher))), nullptr);
    ASSERT_EQ(server.writer->WriteMultiBuffer(MB(first)), nullptr);
    EXPECT_EQ(server.state->EnableDirectCopy.load(), c.direct);
    EXPECT_FALSE(server.state->Inbound.IsPadding);
    EXPECT_EQ(ReadN(*client.reader, ServerHello(c.cipher).size() + first.size()), ServerHello(c.cipher) + first);
    EXPECT_EQ(client.state->EnableDirectCopy.load(), c.direct);
    EXPECT_EQ(client.state->Outbound.ReaderDirectCopy, c.direct);
    EXPECT_FALSE(client.state->Outbound.WithinPaddingBuffers);

    // After the switch the bytes on the socket are the inner records themselves.
    const std::string down = Record(0x17, testutil::Pattern(5000, 2));
    ASSERT_EQ(server.writer->WriteMultiBuffer(MB(down)), nullptr);
    EXPECT_EQ(ReadN(*client.reader, down.size()), down);

    const std::string up1 = Record(0x17, testutil::Pattern(100, 3));
    const std::string up2 = Record(0x17, testutil::Pattern(7000, 4));
    ASSERT_EQ(client.writer->WriteMultiBuffer(MB(up1)), nullptr);
    ASSERT_EQ(client.writer->WriteMultiBuffer(MB(up2)), nullptr);
    EXPECT_EQ(ReadN(*server.reader, up1.size() + up2.size()), up1 + up2);
    EXPECT_EQ(server.state->Inbound.ReaderDirectCopy, c.direct);

    if (c.direct) {
      // The raw socket carries exactly the inner bytes: read them off it
      // without the TLS layer.
      const std::string more = Record(0x17, testutil::Pattern(64, 5));
      ASSERT_EQ(client.writer->WriteMultiBuffer(MB(more)), nullptr);
      std::string raw(more.size(), '\0');
      ASSERT_EQ(io::ReadFull((*sc)->raw(), {reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()}).err, nullptr);
      EXPECT_EQ(raw, more);
      // Closing after the switch sends no alert: the peer sees only the end.
      EXPECT_EQ((*u)->Close(), nullptr);
      std::uint8_t b[64];
      auto end = (*sc)->raw().Read(b);
      EXPECT_EQ(end.n, 0u);
      EXPECT_NE(end.err, nullptr);
    } else {
      EXPECT_EQ((*u)->Close(), nullptr);
    }
    (void)(*sc)->Close();
  }
}

}  // namespace
}  // namespace korrin::proxy

namespace korrin::proxy {
namespace {

// The writer's choice of block commands, seen on what it hands on.
struct WriterCase {
  const char* name;
  std::vector<std::string> hellos;  // filtered first, as the other direction would
  std::vector<std::string> writes;  // one MultiBuffer each; "" is the absent placeholder
  std::vector<int> commands;        // of the blocks written, in order
  bool stillPadding;
};

std::vector<int> Commands(const std::string& wire) {
  std::vector<int> out;
  std::size_t at = 16;  // the user id in front of the first block
  while (at + 5 <= wire.size()) {
    out.push_back(static_cast<std::uint8_t>(wire[at]));
    const std::size_t c = static_cast<std::uint8_t>(wire[at + 1]) << 8 | static_cast<std::uint8_t>(wire[at + 2]);
    const std::size_t p = static_cast<std::uint8_t>(wire[at + 3]) << 8 | static_cast<std::uint8_t>(wire[at + 4]);
    at += 5 + c + p;
    if (out.back() != CommandContinue) break;
  }
  return out;
}

TEST(VisionWriter, BlockCommands) {
  const std::string app = Record(0x17, testutil::Pattern(200));
  WriterCase cases[] = {
      {"late first payload: one empty long block", {}, {""}, {0}, true},
      {"tls 1.3 record goes direct", {ClientHello(), ServerHello(0x1301)}, {app}, {2}, false},
      {"ccm8 record ends padding", {ClientHello(), ServerHello(0x1305)}, {app}, {1}, false},
      {"cut record stays padded", {ClientHello(), ServerHello(0x1301)}, {app.substr(0, 100)}, {0}, true},
      {"plain stream ends padding once the filter runs out",
       {},
       {"a", "b", "c", "d", "e", "f", "g", "h"},
       {0, 0, 0, 0, 0, 0, 1},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<TrafficState>(kUser);
    for (auto& h : c.hellos) VisionFilterTls(MB(h), *state, Background());
    auto sink = std::make_shared<testutil::CollectWriter>();
    VisionWriter w(sink, state, true, Background(), nullptr, kSeed);
    for (auto& s : c.writes) {
      buf::MultiBuffer mb;
      if (s.empty()) {
        mb.push_back(nullptr);
      } else {
        mb = MB(s);
      }
      ASSERT_EQ(w.WriteMultiBuffer(std::move(mb)), nullptr);
    }
    const std::string wire = sink->got();
    ASSERT_EQ(wire.substr(0, 16), std::string(kUser.begin(), kUser.end()));
    EXPECT_EQ(Commands(wire), c.commands);
    EXPECT_EQ(state->Outbound.IsPadding, c.stillPadding);
    if (c.writes.size() == 1 && c.writes[0].empty()) {
      EXPECT_GE(wire.size(), 21u + 900);
      EXPECT_LE(wire.size(), 21u + 1399);
    }
  }
}

}  // namespace
}  // namespace korrin::proxy
