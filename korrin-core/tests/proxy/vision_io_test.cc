// Vision over real REALITY and TLS connections on loopback: the inner
// handshake in padded blocks, then both directions leave the outer TLS layer
// and move bytes on the bare socket; and where that socket lies under each
// stack of layers.
#include "proxy/vision_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/context/context.h"
#include "pki.h"
#include "platform/tls/reality_server.h"
#include "proxy/vless/encoding/encoding.h"
#include "proxy/vless/encryption/encryption.h"
#include "testutil/buf_util.h"
#include "testutil/counter.h"
#include "testutil/reality_peers.h"
#include "testutil/socket_conn.h"
#include "transport/internet/proxy_protocol.h"
#include "transport/internet/reality/server_conn.h"
#include "transport/internet/reality/uconn.h"
#include "transport/internet/socket_conn.h"
#include "transport/internet/stat/connection.h"
#include "transport/internet/tls/config.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/fingerprint.h"
#include "transport/internet/tls/uconn.h"
#include "transport/internet/unix_listener.h"

namespace korrin::proxy {
namespace {

namespace buf = common::buf;
namespace ptls = tivane::platform::tls;
namespace reality = transport::internet::reality;
using common::context::Background;

constexpr ptls::ShortId kShortId = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr const char* kSite = "www.example.com";
const std::array<std::uint8_t, 16> kUser = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
// With these numbers a long-padded block holding n content bytes gets 900 - n + r bytes of
// padding, r running from 0 to 499, and a short-padded block gets 0 to 255. An empty long block
// therefore carries 900 to 1399 bytes, the range BlockCommands checks below.
const PaddingSeed kSeed = {900, 500, 900, 256};

// Takes ints so that values above 127 need no cast at the call site; only the low byte of each is
// kept. Zero bytes survive because the string grows by push_back and is never read as a C string.
std::string S(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

// Frames a body as one TLS record: type, version 3.3, then the body length in two bytes, high byte
// first. A body of 300 bytes gives the length bytes 1 and 44. The body has to stay under 65536
// bytes, since higher length bits do not fit the header.
std::string Record(std::uint8_t type, const std::string& body) {
  return S({type, 3, 3, static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xff)}) + body;
}

// Only the record and handshake headers are real: type 1, length 40, then filler. That makes 49
// bytes, enough for the detector to take it for a client hello.
std::string ClientHello() { return Record(0x16, S({1, 0, 0, 40}) + std::string(40, 'c')); }

// The body adds up to 78 bytes: version 2, random 32, session id with its length 33, cipher and
// compression 3, extensions with their length 8. With the handshake and record headers the whole
// is 87 bytes. The legacy version says 3.3; TLS 1.3 shows only in the supported_versions
// extension, 0x2B with value 3.4.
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

// Gathers whole lists until at least n bytes are there, so the result can be longer than n;
// comparing it with the exact text also catches surplus bytes. Data that arrives together with an
// error is kept, because it is appended before the error is looked at. There is no time limit: if
// bytes go missing while the connection stays open, the call blocks.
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
  // The writer and the reader of one side must share this state: a hello seen in one direction
  // decides when the other direction may stop padding. The two sides hold separate states and have
  // to reach the same decision from the bytes alone.
  std::shared_ptr<TrafficState> state = std::make_shared<TrafficState>(kUser);
  std::unique_ptr<VisionWriter> writer;
  std::unique_ptr<VisionReader> reader;
};

// The two ends of one outer connection, with the buffers each reader drains
// at the switch and the socket under the server's end.
struct OuterPair {
  std::shared_ptr<common::net::Conn> client, server;
  // These hold callbacks with bare pointers into the TLS layers of client and server, so they may
  // be called only while those two connections live.
  TLSBuffers clientBuffers, serverBuffers;
  // Not owned. It is used to read beneath the server's TLS layer, and stays valid only while the
  // server's connection keeps the socket alive.
  common::net::Conn* serverSocket = nullptr;
};

// A file that cannot be opened yields an empty string, not an error, so a wrong path shows up
// later, when the TLS config is built or used.
std::string FileText(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A template because the layers have different types and share only these two calls. What a layer
// has already taken off the socket can be had only through them; a reader that went straight to
// the socket would lose those bytes and break the order of the stream. The lambdas capture the
// pointer and do not extend the layer's life.
template <class T>
TLSBuffers BuffersOf(T* layer) {
  return {[layer] { return layer->TakePendingPlaintext(); },
          [layer] { return layer->TakeBufferedRecords(); }};
}

// Makes a key pair, gives the private half to the server and the public half to the client, and
// uses the same short id and site name on both ends so that the client is accepted. Failures come
// back as errors, which the calling test reports under its case name.
Result<OuterPair> RealityPair() {
  auto [priv, pub] = testutil::KeyPair();
  ptls::RealityServerConfig cfg;
  cfg.server_names = {kSite};
  cfg.private_key = priv;
  cfg.short_ids = {kShortId};
  cfg.max_time_diff = std::chrono::seconds(90);
  cfg.dest = "127.0.0.1:9";
  auto rs = ptls::RealityServer::Create(std::move(cfg));
  if (!rs.ok()) return common::errors::New("reality server");
  auto [clientEnd, serverEnd] = testutil::TcpPair();
  // The server runs on its own thread because each end waits for the other's handshake messages;
  // called one after the other on a single thread, the first would block for good. The init
  // captures copy the handles, so the task does not refer to locals of this function.
  auto serving = std::async(std::launch::async, [rs = *rs, se = serverEnd] {
    return reality::Server(se, rs, Background());
  });
  auto u = reality::UClient(clientEnd, testutil::RealityClientConfig(pub, kShortId, kSite),
                            Background(), testutil::LoopbackDest(443));
  // The server's result is collected before either one is checked, so the task has finished by the
  // time any path returns.
  auto sc = serving.get();
  if (!u.ok()) return u.err();
  if (!sc.ok()) return sc.err();
  return OuterPair{*u, *sc, BuffersOf(&(*u)->tls()), BuffersOf(&(*sc)->reality().tls()),
                   &(*sc)->raw()};
}

// libssl on both ends, the server's certificate from a CA made here.
Result<OuterPair> TlsPair() {
  // Lives only until this function returns. The certificate and key are copied into the config as
  // text, so the connections do not depend on its files afterwards.
  ptls::testing::TestPki pki;
  transport::internet::tls::Config spb;
  auto* cert = spb.add_certificate();
  cert->set_certificate(FileText(pki.cert_path));
  cert->set_key(FileText(pki.key_path));
  transport::internet::tls::Config cpb;
  cpb.set_server_name("localhost");
  // Together with AUTHORITY_VERIFY below, this leaves the test's own CA as the root the client
  // checks against, so the result does not depend on what the machine has installed.
  cpb.set_disable_system_root(true);
  auto* ca = cpb.add_certificate();
  ca->set_certificate(pki.ca_pem);
  ca->set_usage(transport::internet::tls::Certificate::AUTHORITY_VERIFY);
  auto sconf = transport::internet::tls::GetTLSConfig(spb);
  auto cconf = transport::internet::tls::GetTLSConfig(cpb);
  if (!sconf.ok()) return sconf.err();
  if (!cconf.ok()) return cconf.err();
  auto [clientEnd, serverEnd] = testutil::TcpPair();
  auto server = transport::internet::tls::Server(serverEnd, *sconf);
  auto client = transport::internet::tls::Client(clientEnd, *cconf);
  if (!server.ok()) return server.err();
  if (!client.ok()) return client.err();
  // Server and Client above only build the connections; the handshake is a separate call here.
  // Both ends must be in it at once, hence the second thread.
  auto serving = std::async(std::launch::async, [s = *server] { return s->Handshake(); });
  if (error e = (*client)->Handshake()) return e;
  if (error e = serving.get()) return e;
  return OuterPair{*client, *server, BuffersOf(client->get()), BuffersOf(server->get()),
                   serverEnd.get()};
}

// The connection goes in twice: wrapped by buf for ordinary traffic, and as itself so that the
// adapter can get at the layer beneath when it switches. One flag sets both directions: with
// clientSide true the writer is the uplink and the reader the downlink. Swapping them would make
// the adapters work on the wrong half of the state.
void Attach(Side& s, std::shared_ptr<common::net::Conn> conn, TLSBuffers b, bool clientSide) {
  s.conn = conn;
  // The client writes the uplink and reads the downlink; the server the reverse.
  s.writer = std::make_unique<VisionWriter>(buf::NewWriter(conn), s.state, clientSide, Background(), conn, kSeed);
  s.reader = std::make_unique<VisionReader>(buf::NewReader(conn), s.state, !clientSide, Background(), conn, b);
}

// Each case builds a fresh outer connection, passes a fake inner handshake through it, and then
// sends records both ways. The inner cipher decides the outcome: 0x1301 lets both directions drop
// to the socket, while 0x1305 ends the padding but leaves everything inside the outer TLS. A
// server works on the Inbound half of its state and a client on the Outbound half, which is why
// the checks name different halves.
TEST(VisionDirectCopy, OverRealityAndTls) {
  struct Case {
    const char* name;
    Result<OuterPair> (*make)();
    std::uint16_t cipher;
    bool direct;
  } cases[] = {{"reality, tls 1.3 aes-gcm goes raw", RealityPair, 0x1301, true},
               {"reality, ccm8 stays inside", RealityPair, 0x1305, false},
               {"tls, tls 1.3 aes-gcm goes raw", TlsPair, 0x1301, true},
               {"tls, ccm8 stays inside", TlsPair, 0x1305, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = c.make();
    ASSERT_TRUE(pair.ok()) << pair.err()->Error();
    Side client, server;
    Attach(client, pair->client, pair->clientBuffers, true);
    Attach(server, pair->server, pair->serverBuffers, false);
    common::net::Conn& serverSocket = *pair->serverSocket;

    // Inner handshake: both hellos travel in padded blocks.
    ASSERT_EQ(client.writer->WriteMultiBuffer(MB(ClientHello())), nullptr);
    EXPECT_EQ(ReadN(*server.reader, ClientHello().size()), ClientHello());
    // The hello travelled in a block with the continue command, so the server's reader still
    // expects another block header next.
    EXPECT_TRUE(server.state->Inbound.WithinPaddingBuffers);

    // A whole application-data record, 305 bytes with its header. Being complete, it lets the
    // server's writer close the padding: with the direct command for 0x1301, with the plain end
    // command for 0x1305.
    const std::string first = Record(0x17, testutil::Pattern(300, 1));
    ASSERT_EQ(server.writer->WriteMultiBuffer(MB(ServerHello(c.cipher))), nullptr);
    ASSERT_EQ(server.writer->WriteMultiBuffer(MB(first)), nullptr);
    EXPECT_EQ(server.state->EnableDirectCopy.load(), c.direct);
    EXPECT_FALSE(server.state->Inbound.IsPadding);
    // Server hello and first record are read as one run of 87 + 305 = 392 bytes, because how the
    // reader splits them into lists is not fixed. The client takes its decision from these same
    // bytes, so its flags may be checked only after this read.
    EXPECT_EQ(ReadN(*client.reader, ServerHello(c.cipher).size() + first.size()), ServerHello(c.cipher) + first);
    EXPECT_EQ(client.state->EnableDirectCopy.load(), c.direct);
    EXPECT_EQ(client.state->Outbound.ReaderDirectCopy, c.direct);
    EXPECT_FALSE(client.state->Outbound.WithinPaddingBuffers);

    // After the switch the bytes on the socket are the inner records themselves.
    const std::string down = Record(0x17, testutil::Pattern(5000, 2));
    ASSERT_EQ(server.writer->WriteMultiBuffer(MB(down)), nullptr);
    EXPECT_EQ(ReadN(*client.reader, down.size()), down);

    // The uplink has carried only the client hello so far and is still padded. The first record
    // closes that padding; the second, sent right behind it, is the first one written after the
    // switch. Its bytes may already lie in the outer layer's buffers when the server's reader
    // switches, so this run also covers draining them.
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
      // This works only because everything sent earlier has been read through server.reader;
      // leftovers would come out of the socket first and shift the comparison.
      ASSERT_EQ(client.writer->WriteMultiBuffer(MB(more)), nullptr);
      std::string raw(more.size(), '\0');
      ASSERT_EQ(
          io::ReadFull(serverSocket, {reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()}).err,
          nullptr);
      EXPECT_EQ(raw, more);
      // Closing after the switch sends no alert: the peer sees only the end.
      EXPECT_EQ(pair->client->Close(), nullptr);
      std::uint8_t b[64];
      auto end = serverSocket.Read(b);
      EXPECT_EQ(end.n, 0u);
      EXPECT_NE(end.err, nullptr);
    } else {
      // Here the connection still speaks outer TLS, so the socket holds no inner bytes to compare;
      // only a close without error is asked for.
      EXPECT_EQ(pair->client->Close(), nullptr);
    }
    (void)pair->server->Close();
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

// Walks the blocks by their 5-byte headers: command, content length and padding length, the
// lengths in two bytes each. A first block with 205 content and 1000 padding bytes starts at 16,
// so the next header is at 16 + 5 + 205 + 1000 = 1226. The walk stops after a command other than
// continue, because plain bytes follow it and would be misread as headers.
std::vector<int> Commands(const std::string& wire) {
  std::vector<int> out;
  std::size_t at = 16;  // the user id in front of the first block
  while (at + 5 <= wire.size()) {
    out.push_back(static_cast<std::uint8_t>(wire[at]));
    // The casts come before the shift because char may be signed: a length byte of 0x90 would
    // otherwise turn negative and spoil the sum.
    const std::size_t c = static_cast<std::uint8_t>(wire[at + 1]) << 8 | static_cast<std::uint8_t>(wire[at + 2]);
    const std::size_t p = static_cast<std::uint8_t>(wire[at + 3]) << 8 | static_cast<std::uint8_t>(wire[at + 4]);
    at += 5 + c + p;
    if (out.back() != CommandContinue) break;
  }
  return out;
}

// In the plain-stream case the filter starts with a count of 8 and each write uses up one. The
// seventh write, "g", leaves 1 and closes the padding with the end command; "h" then follows as
// plain bytes, which Commands does not look at. That is why eight writes give seven commands.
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
    // The hellos go straight into the shared state and not through the writer, so the sink holds
    // nothing but the blocks of the writes under test.
    for (auto& h : c.hellos) VisionFilterTls(MB(h), *state, Background());
    auto sink = std::make_shared<testutil::CollectWriter>();
    // No connection is passed, since no case writes again after a direct command and so nothing
    // has to be sent past the switch. Writing as uplink puts the padding flag in the Outbound
    // half, the one checked below.
    VisionWriter w(sink, state, true, Background(), nullptr, kSeed);
    for (auto& s : c.writes) {
      buf::MultiBuffer mb;
      if (s.empty()) {
        // A null buffer stands for a payload that has not arrived; the writer must turn it into a
        // block with no content instead of dropping or dereferencing it.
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
      // 21 bytes are the user id and the block header, 16 + 5; the rest is padding, so the whole
      // lies between 921 and 1420 bytes.
      EXPECT_GE(wire.size(), 21u + 900);
      EXPECT_LE(wire.size(), 21u + 1399);
    }
  }
}

}  // namespace
}  // namespace korrin::proxy

namespace korrin::proxy {
namespace {

namespace tls = transport::internet::tls;
namespace enc = vless::encryption;
using transport::internet::stat::CounterConnection;

// Which socket each stack of layers leaves Vision after the switch. Nothing
// here is connected to a peer: only the layering is looked at.
TEST(UnwrapRawConn, FindsTheConnectionUnderTheOuterLayers) {
  // The core's own socket type, as its dialers hand it out.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  auto sock = transport::internet::SocketConn::New(fds[0], common::net::SocketAddr::Kind::Unix);
  ASSERT_TRUE(sock.ok()) << sock.err()->Error();
  // A guard and not a plain close at the end, because a failing ASSERT returns from the test
  // early.
  struct CloseFar {
    int fd;
    ~CloseFar() { close(fd); }
  } far{fds[1]};
  std::shared_ptr<common::net::Conn> raw = *sock;
  auto reads = std::make_shared<testutil::AtomicCounter>();
  auto writes = std::make_shared<testutil::AtomicCounter>();
  // Each call makes a new wrapper over the same two counters, so the cases can check by pointer
  // that exactly these come back.
  auto counted = [&](std::shared_ptr<common::net::Conn> c) {
    return std::make_shared<CounterConnection>(std::move(c), reads, writes);
  };
  tls::Config pb;
  pb.set_server_name("localhost");
  auto tc = tls::GetTLSConfig(pb);
  ASSERT_TRUE(tc.ok());
  auto plain = tls::Client(raw, *tc);
  ASSERT_TRUE(plain.ok()) << plain.err()->Error();
  auto fingerprinted = tls::UClient(raw, **tc, *tls::GetFingerprint("chrome"));
  ASSERT_TRUE(fingerprinted.ok()) << fingerprinted.err()->Error();
  // Built by its constructor and not through UClient as in RealityPair, so no server has to
  // answer.
  auto realityClient =
      std::make_shared<reality::UConn>(raw, transport::internet::reality::Config());
  auto overTls = std::make_shared<enc::CommonConn>(*plain, true);
  std::array<std::uint8_t, 16> iv{};
  auto masked =
      std::make_shared<enc::XorConn>(*plain, enc::NewCTR(iv, iv), enc::NewCTR(iv, iv), 0, 0);
  auto overMask = std::make_shared<enc::CommonConn>(masked, true);

  struct Case {
    const char* name;
    std::shared_ptr<common::net::Conn> conn;
    std::shared_ptr<common::net::Conn> want;
    bool counters;
  } cases[] = {
      {"plain socket", raw, raw, false},
      {"counter round the socket", counted(raw), raw, true},
      {"tls client", *plain, raw, false},
      {"counter round a fingerprinted tls client", counted(*fingerprinted), raw, true},
      {"counter round a reality client", counted(realityClient), raw, true},
      // The encryption layer gives up its transport, TLS included.
      {"encryption over tls", overTls, *plain, false},
      {"encryption over a counted tls client",
       std::make_shared<enc::CommonConn>(counted(*plain), true), *plain, true},
      // Masked headers stay masked, and uncounted.
      {"encryption over header masking", overMask, masked, false},
      {"proxy protocol", std::make_shared<transport::internet::ProxyProtocolConn>(raw), raw, false},
      {"unix wrapper", std::make_shared<transport::internet::UnixConnWrapper>(raw), raw, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An encryption layer changes where the descent ends. A TLS client alone is opened down to
    // raw, but the same client under CommonConn is itself the answer, since the encryption runs on
    // top of it and its peer still expects TLS. A counter between the two is stepped over and its
    // counters reported.
    RawConnection got = UnwrapRawConn(c.conn);
    EXPECT_EQ(got.Conn.get(), c.want.get());
    // The counters come back separately because traffic on the unwrapped connection no longer
    // passes through the counting wrapper and would otherwise go uncounted.
    EXPECT_EQ(got.ReadCounter.get(), c.counters ? reads.get() : nullptr);
    EXPECT_EQ(got.WriteCounter.get(), c.counters ? writes.get() : nullptr);
  }
  EXPECT_EQ(UnwrapRawConn(nullptr).Conn, nullptr);

  // Only what is bare underneath may be spliced or read raw.
  EXPECT_TRUE(IsRAWTransportWithoutSecurity(counted(raw).get()));
  EXPECT_TRUE(IsRAWTransportWithoutSecurity(
      std::make_shared<transport::internet::ProxyProtocolConn>(raw).get()));
  // UnwrapRawConn does find raw beneath this client, but this question is a different one: whether
  // the bytes on the socket are free of any security layer. A TLS client, or encryption over one,
  // has to answer no.
  EXPECT_FALSE(IsRAWTransportWithoutSecurity(plain->get()));
  EXPECT_FALSE(IsRAWTransportWithoutSecurity(overTls.get()));
}

}  // namespace
}  // namespace korrin::proxy

namespace korrin::proxy {
namespace {

// What a padding writer gets from the target's stream when the reads cut its
// records anywhere.
struct RecordEndCase {
  const char* name;
  std::vector<std::string> reads;
  int endPaddingAfter;  // lists handed out before the writer stops padding; -1: never
  std::vector<std::string> want;
};

// A list is what the first read brought, extended to the end of the record it broke off in;
// whatever the completing read brings beyond that waits for the next call. With r1 of 305 bytes
// read as 100 and then 205 + 50, the first list is r1 and the 50 bytes start the second. When the
// first read already holds r1 and three bytes of r2, nothing is split off and both come out as one
// list.
TEST(RecordEndReader, EndsListsAtRecordEnds) {
  const std::string r1 = Record(0x17, testutil::Pattern(300));
  const std::string r2 = Record(0x17, testutil::Pattern(5000));
  const std::string hello = ServerHello(0x1301);
  RecordEndCase cases[] = {
      {"whole records pass as read", {hello, r1, r2}, -1, {hello, r1, r2}},
      {"a cut record is completed, the rest waits",
       {r1.substr(0, 100), r1.substr(100) + r2.substr(0, 50), r2.substr(50)},
       -1,
       {r1, r2}},
      {"a cut header is completed, then its record",
       {r1 + r2.substr(0, 3), r2.substr(3, 2), r2.substr(5)},
       -1,
       {r1 + r2}},
      {"end of stream inside a record", {r1.substr(0, 100)}, -1, {r1.substr(0, 100)}},
      {"not records: passed on as read",
       {"GET / HTTP/1.1\r\n", "Host: x\r\n\r\n"},
       -1,
       {"GET / HTTP/1.1\r\n", "Host: x\r\n\r\n"}},
      {"once padding ends, what waits comes first, then reads as they are",
       {r1.substr(0, 100), r1.substr(100) + r2.substr(0, 50), r2.substr(50, 10)},
       1,
       {r1, r2.substr(0, 50), r2.substr(50, 10)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<testutil::ScriptReader>();
    for (auto& s : c.reads) script->Add(MB(s));
    auto state = std::make_shared<TrafficState>(kUser);
    RecordEndReader r(script, state, false);
    std::vector<std::string> got;
    for (;;) {
      auto res = r.ReadMultiBuffer();
      if (!res.mb.IsEmpty()) got.push_back(res.mb.String());
      // Stands in for the writer, which would clear this flag on closing its padding. The count is
      // compared as int so that -1 matches no size.
      if (static_cast<int>(got.size()) == c.endPaddingAfter) state->Inbound.IsPadding = false;
      // Checked after the list is stored, since the last bytes may come along with the end of the
      // stream.
      if (res.err) {
        EXPECT_EQ(res.err, io::ErrEOF());
        break;
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// The point of it: a download whose reads cut the first application record
// still leaves the outer layer at that record.
TEST(RecordEndReader, CutDownloadGoesDirect) {
  const std::string app = Record(0x17, testutil::Pattern(9000));
  auto script = std::make_shared<testutil::ScriptReader>();
  script->Add(MB(ServerHello(0x1301)));
  script->Add(MB(app.substr(0, 4000)));
  script->Add(MB(app.substr(4000) + app.substr(0, 7)));
  auto state = std::make_shared<TrafficState>(kUser);
  // The client hello belongs to the other direction and is fed in by hand, so that the state
  // already knows the flow as TLS when the server hello passes the writer.
  VisionFilterTls(MB(ClientHello()), *state, Background());
  auto sink = std::make_shared<testutil::CollectWriter>();
  VisionWriter w(sink, state, false, Background(), nullptr, kSeed);
  RecordEndReader r(script, state, false);
  for (;;) {
    auto res = r.ReadMultiBuffer();
    if (!res.mb.IsEmpty()) {
      ASSERT_EQ(w.WriteMultiBuffer(std::move(res.mb)), nullptr);
    }
    if (res.err) break;
    // Stops at the block that closes the padding. The seven bytes of the next record are still
    // waiting in the reader then and play no part in the checks.
    if (!state->Inbound.IsPadding) break;
  }
  // The hello's block, then the record in two blocks (it is longer than one).
  EXPECT_EQ(Commands(sink->got()), (std::vector<int>{0, 0, 2}));
  EXPECT_TRUE(state->Inbound.WriterDirectCopy);
}

}  // namespace
}  // namespace korrin::proxy
