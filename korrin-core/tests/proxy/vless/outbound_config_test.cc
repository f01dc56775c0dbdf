// The VLESS outbound made from a core configuration, as the engine makes
// its "proxy" outbound, and a flow carried through it to a loopback server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "app/proxyman/outbound/outbound.h"
#include "common/serial/typed_message.h"
#include "features/outbound/outbound.h"
#include "proxy/blackhole/config.pb.h"
#include "proxy/freedom/config.pb.h"
#include "proxy/vless/account.pb.h"
#include "proxy/vless/outbound/config.pb.h"
#include "proxy/vless/outbound/outbound.h"
#include "testutil/flow_core.h"
#include "testutil/flow_inbound.h"

namespace korrin::proxy::vless::outbound {
namespace {

namespace net = common::net;

constexpr const char* kId = "00112233-4455-6677-8899-aabbccddeeff";
// The same id as the sixteen raw bytes a request header carries. The explicit length matters
// because the first byte is zero, at which a plain C string would end.
const std::string kIdBytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);

Config ProxyConfig(std::uint16_t port, const std::string& id, bool vlessAccount = true,
                   const vless::Reverse* reverse = nullptr) {
  Config c;
  auto* v = c.mutable_vnext();
  const std::uint8_t ip[4] = {127, 0, 0, 1};
  v->mutable_address()->set_ip(std::string(reinterpret_cast<const char*>(ip), 4));
  v->set_port(port);
  if (vlessAccount) {
    Account a;
    a.set_id(id);
    // The message is copied, so the caller's reverse settings need only live until this call
    // returns.
    if (reverse) *a.mutable_reverse() = *reverse;
    *v->mutable_user()->mutable_account() = *common::serial::ToTypedMessage(&a);
  } else {
    // A well-formed message of the wrong type, so it is the type that is put to the test and not
    // the decoding of damaged bytes.
    proxy::blackhole::Config notAnAccount;
    *v->mutable_user()->mutable_account() = *common::serial::ToTypedMessage(&notAnAccount);
  }
  return c;
}

// Makes an instance with a dispatcher, an outbound manager and the two outbounds, but does not
// start it. A refused configuration comes back as the error of the Result, which the tests read; a
// test that wants traffic has to call Start itself.
Result<std::shared_ptr<core::Instance>> CoreWith(const Config& proxy) {
  app::LinkAll();
  core::Config c;
  app::dispatcher::Config dc;
  *c.add_app() = *common::serial::ToTypedMessage(&dc);
  app::proxyman::OutboundConfig om;
  *c.add_app() = *common::serial::ToTypedMessage(&om);
  // The first outbound is the default one: every flow goes to "proxy".
  *c.add_outbound() = testutil::Outbound("proxy", proxy);
  *c.add_outbound() = testutil::Outbound("direct", proxy::freedom::Config());
  return core::Instance::NewWithContext(Context(), c);
}

TEST(VlessOutboundConfig, BadConfigurationsAreRefusedAtCreation) {
  vless::Reverse badSniffing;
  badSniffing.set_tag("back");
  // Both bytes have the continuation bit of a protobuf varint set, so read as a message they end
  // in the middle of the first field's tag.
  badSniffing.set_sniffing(std::string("\xff\xff", 2));
  struct Case {
    const char* name;
    Config config;
    // Every fragment must occur in the one error text: where two are given, the outer message and
    // its inner cause both have to survive the wrapping.
    std::vector<std::string> want;
  } cases[] = {
      {"no vnext", Config(), {"no vnext found"}},
      {"id that is no uuid",
       ProxyConfig(443, "not/a-uuid-at-all-but-longer-than-thirty-chars"),
       {"failed to get server spec", "failed to parse ID"}},
      {"account of another protocol", ProxyConfig(443, kId, false), {"failed to get server spec"}},
      {"reverse sniffing settings that do not decode",
       ProxyConfig(443, kId, true, &badSniffing),
       {"failed to build reverse sniffing request", "invalid sniffing settings"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = CoreWith(c.config);
    ASSERT_FALSE(inst.ok());
    for (const auto& w : c.want) EXPECT_NE(inst.err()->Error().find(w), std::string::npos) << inst.err()->Error();
  }
}

// Each key piece of the encryption setting goes on with what decoded of it:
// stray bits under its last character, or text after its last whole byte,
// leave a 32-byte X25519 key whole; a piece that decodes to nothing is one
// no key exchange takes.
TEST(VlessOutboundConfig, EncryptionKeyPiecesGoOnAsDecoded) {
  // 43 characters for the bytes 0..31; its last character's two low bits are spare.
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  std::string stray_bits = key;
  // The key's 43 characters hold 43 * 6 = 258 bits, two more than 32 bytes need. '8' stands for 60
  // (111100) and '9' for 61 (111101), so the change touches a spare bit and none of the key's own.
  stray_bits.back() = '9';
  struct Case {
    const char* name;
    // Pieces are joined by a dot. In the last case the second piece starts with '$', which is
    // outside the base64 alphabet, so nothing before it can decode although a whole key follows.
    std::string encryption;
    bool made;
  } cases[] = {
      {"canonical", key, true},
      {"stray trailing bits", stray_bits, true},
      {"text after the key's last byte", key + "$", true},
      {"two keys, one with stray bits", key + "." + stray_bits, true},
      {"a piece that decodes to nothing", key + ".$" + key, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config proxy = ProxyConfig(443, kId);
    // ProxyConfig packs an account without encryption, and that account is replaced whole below,
    // so the id has to be set again here.
    Account a;
    a.set_id(kId);
    a.set_encryption(c.encryption);
    *proxy.mutable_vnext()->mutable_user()->mutable_account() = *common::serial::ToTypedMessage(&a);
    auto inst = CoreWith(proxy);
    if (c.made) {
      // The streamed text is evaluated only when the check fails, so err() is not dereferenced for
      // an instance that was made.
      EXPECT_TRUE(inst.ok()) << inst.err()->Error();
    } else {
      ASSERT_FALSE(inst.ok());
      EXPECT_NE(inst.err()->Error().find("failed to use encryption"), std::string::npos)
          << inst.err()->Error();
    }
  }
}

// A plain VLESS server on loopback for one connection: it reads the request
// header of the expected length, answers with an empty response header, and
// echoes one line.
struct PlainServer {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  std::future<std::string> header;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // socket already listens and port is set when the constructor returns, so a client may connect
  // before the thread reaches accept.
  explicit PlainServer(std::size_t headerLen) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    header = std::async(std::launch::async, [this, headerLen] {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return std::string("accept failed");
      // Bounds each read, so a client that sends too little ends the loop after five seconds
      // instead of blocking header.get().
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string got;
      char b[256];
      // The five extra bytes are the line "ping\n". With a 26-byte header the loop runs until 31
      // bytes are in, however the stream splits them.
      while (got.size() < headerLen + 5) {
        ssize_t n = read(c, b, sizeof b);
        if (n <= 0) break;
        got.append(b, static_cast<std::size_t>(n));
      }
      // The two zero bytes are the response version and an add-ons length of zero. The min keeps
      // substr from throwing when fewer bytes than the header arrived.
      std::string answer = std::string("\0\0", 2) + got.substr(std::min(got.size(), headerLen));
      (void)!write(c, answer.data(), answer.size());
      close(c);
      return got.substr(0, std::min(got.size(), headerLen));
    });
  }
  ~PlainServer() { close(fd); }
};

// Sends the request and returns all that comes back until the peer closes or five seconds pass
// without data. A failed connect returns a text that no expected reply equals.
std::string Exchange(std::uint16_t port, const std::string& request) {
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  (void)!write(c, request.data(), request.size());
  // Ends only the sending direction: the peer sees the end of the request while the echo can still
  // be read.
  shutdown(c, SHUT_WR);
  timeval tv{5, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char b[4096];
  for (ssize_t n; (n = read(c, b, sizeof b)) > 0;) got.append(b, static_cast<std::size_t>(n));
  close(c);
  return got;
}

TEST(VlessOutboundConfig, ProxyTagCarriesAFlowToTheServer) {
  // Version, id, no add-ons, TCP, port 80, IPv4 192.0.2.7.
  const std::string want = std::string(1, '\0') + kIdBytes + std::string("\0\x01\x00\x50\x01\xc0\x00\x02\x07", 9);
  // The server must know the header's length beforehand, as it does not parse it: 1 version byte,
  // 16 id bytes and 9 more make 26.
  PlainServer server(want.size());
  auto inst = CoreWith(ProxyConfig(server.port, kId));
  ASSERT_TRUE(inst.ok()) << inst.err()->Error();
  ASSERT_EQ((*inst)->Start(), nullptr);
  auto om = (*inst)->GetFeature<features::outbound::Manager>();
  ASSERT_TRUE(om);
  auto h = std::dynamic_pointer_cast<app::proxyman::outbound::Handler>(om->GetHandler("proxy"));
  ASSERT_TRUE(h);

  // An address from a range reserved for documentation. It only has to show up in the request
  // header; the connection itself goes to the loopback server.
  const std::uint8_t target[4] = {192, 0, 2, 7};
  auto d = (*inst)->GetFeature<features::routing::Dispatcher>();
  testutil::FlowInbound in(*d, {net::IPAddress(target), net::Port(80), net::TCP},
                           {net::IPAddress(target), net::Port(80), net::UDP});
  ASSERT_TRUE(in.Start());
  EXPECT_EQ(Exchange(in.TcpPort(), "ping\n"), "ping\n");
  // Blocks until the server's thread is done, and can be called only once on this future.
  EXPECT_EQ(server.header.get(), want);
  // The inbound was built on the instance's dispatcher, so it stops before the instance closes.
  in.Stop();
  (void)(*inst)->Close();
}

}  // namespace
}  // namespace korrin::proxy::vless::outbound
