// Encrypted Client Hello between our client and our server: the outer hello
// names only the public name, the server answers the inner one, and a server
// that cannot open the offer proves the public name and offers retry configs.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/tls/client.h"
#include "platform/tls/constants.h"
#include "platform/tls/hello_parser.h"
#include "platform/tls/presets.h"
#include "platform/tls/server.h"
#include "testutil/dial.h"
#include "testutil/ech_keys.h"
#include "testutil/loopback.h"
#include "testutil/pki.h"

namespace tivane::platform::tls {
namespace {

constexpr const char* kHidden = "hidden.example";
constexpr const char* kPublic = "public.example";

struct Pki : testing::EchPki {
  Pki() : EchPki(kHidden, kPublic) {}
};

struct Outcome {
  Status client, server;
  ConnectionState client_state;
  ServerState server_state;
  Bytes sent_hello;  // what went on the wire
  Bytes server_got;
};

enum class Leaf { kByName, kHiddenOnly };

Outcome Handshake(const Pki& pki, const HelloSpec& spec, std::optional<Bytes> list, std::vector<EchKey> keys,
            Bytes retry_configs, Leaf leaf = Leaf::kByName) {
  auto cfg = std::make_shared<ServerConfig>();
  cfg->ech_keys = std::move(keys);
  cfg->ech_retry_configs = std::move(retry_configs);
  cfg->select_certificate = [&pki, leaf](const HelloExchange& h) -> Result<ServerCertificate> {
    if (leaf == Leaf::kHiddenOnly || h.client_hello.server_name == kHidden) return pki.hidden;
    return pki.public_leaf;
  };
  testing::LoopbackListener l;
  Outcome o;
  std::jthread server([&] {
    auto t = l.Accept();
    if (!t) return;
    Server s(*t, cfg);
    o.server = s.Handshake();
    o.server_state = s.state();
    if (!o.server.ok()) return;
    uint8_t buf[64];
    auto n = s.Read(buf);
    if (n.ok()) o.server_got.assign(buf, buf + *n);
    (void)s.Close();
  });
  ClientConfig cc = testing::TrustingConfig(pki.ca_pem, kHidden);
  cc.ech_config_list = std::move(list);
  auto d = testing::Dial(l.port(), spec, cc, kHidden);
  o.client = d.status;
  if (d.client) {
    o.client_state = d.client->state();
    o.sent_hello.assign(d.client->sent_client_hello().begin(), d.client->sent_client_hello().end());
    if (o.client.ok()) {
      const std::string ping = "ping";
      EXPECT_TRUE(d.client->Write(ByteSpan(reinterpret_cast<const uint8_t*>(ping.data()), ping.size())).ok());
    }
  }
  server.join();
  return o;
}

bool Shows(const Bytes& wire, const std::string& text) {
  return std::search(wire.begin(), wire.end(), text.begin(), text.end()) != wire.end();
}

TEST(EchHandshake, InnerNameReachesTheServerBehindThePublicName) {
  Pki pki;
  auto key = testing::MakeEchKey(7, kPublic, 32);
  // A plain hello (no ECH extension of its own) and Chrome's (GREASE ECH in place).
  for (const HelloSpec& spec : {PlainSpec(), *FindPreset("chrome_133")}) {
    SCOPED_TRACE(spec.name);
    Outcome o = Handshake(pki, spec, key.config_list, {key.key}, {});
    ASSERT_TRUE(o.client.ok()) << o.client.ToString();
    ASSERT_TRUE(o.server.ok()) << o.server.ToString();
    EXPECT_TRUE(o.client_state.ech_accepted);
    EXPECT_TRUE(o.server_state.ech_accepted);
    EXPECT_EQ(o.server_state.server_name, kHidden);
    EXPECT_EQ(std::string(o.server_got.begin(), o.server_got.end()), "ping");
    auto outer = ParseClientHello(o.sent_hello);
    ASSERT_TRUE(outer.ok());
    EXPECT_EQ(outer->server_name, kPublic);
    EXPECT_TRUE(outer->ech) << "the outer hello carries the sealed inner one";
    EXPECT_FALSE(Shows(o.sent_hello, kHidden)) << "the inner name shows on the wire";
  }
}

TEST(EchHandshake, RefusedOfferProvesThePublicNameAndHandsBackRetryConfigs) {
  Pki pki;
  auto served = testing::MakeEchKey(7, kPublic);
  auto stale = testing::MakeEchKey(7, kPublic);  // same id, another key: a config the server no longer has
  struct Case {
    const char* name;
    std::vector<EchKey> server_keys;
    Bytes retry_configs;
  } cases[] = {
      {"stale config, retry configs offered", {served.key}, served.config_list},
      {"stale config, no retry configs", {served.key}, {}},
      {"server without ECH", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Handshake(pki, PlainSpec(), stale.config_list, c.server_keys, c.retry_configs);
    EXPECT_EQ(o.client.code(), Code::kEchRejected) << o.client.ToString();
    EXPECT_FALSE(o.client_state.ech_accepted);
    EXPECT_EQ(o.client_state.ech_retry_configs, c.retry_configs);
    // The server answered the outer hello and hears why the client left.
    EXPECT_EQ(o.server_state.server_name, kPublic);
    EXPECT_FALSE(o.server_state.ech_accepted);
    EXPECT_NE(o.server.message().find("ech_required"), std::string::npos) << o.server.ToString();
  }
  // The retry configs work for the next attempt.
  Outcome again = Handshake(pki, PlainSpec(), served.config_list, {served.key}, served.config_list);
  EXPECT_TRUE(again.client.ok()) << again.client.ToString();
  EXPECT_TRUE(again.client_state.ech_accepted);
}

TEST(EchHandshake, RefusingServerMustProveThePublicName) {
  Pki pki;
  auto served = testing::MakeEchKey(1, kPublic);
  auto stale = testing::MakeEchKey(1, kPublic);
  // The hidden name's leaf does not name the public name: a refusal is not
  // taken from a server that cannot prove it.
  Outcome o = Handshake(pki, PlainSpec(), stale.config_list, {served.key}, served.config_list, Leaf::kHiddenOnly);
  EXPECT_EQ(o.client.code(), Code::kNameMismatch) << o.client.ToString();
}

TEST(EchHandshake, UnusableListFailsBeforeAnythingIsSent) {
  Pki pki;
  struct Case {
    const char* name;
    Bytes list;
  } cases[] = {
      // The list a configuration falls back to when it has none that works.
      {"unusable placeholder", {0x01, 0x01, 0x04, 0x05, 0x01, 0x04}},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackListener l;
    ClientConfig cc = testing::TrustingConfig(pki.ca_pem, kHidden);
    cc.ech_config_list = c.list;
    std::jthread peer([&] {
      auto t = l.Accept();
      ASSERT_TRUE(t);
      uint8_t b[16];
      auto n = t->Read(b);
      // At most an alert record: no hello went out.
      EXPECT_TRUE(!n.ok() || *n == 0 || b[0] == 21) << "the client sent a hello";
    });
    auto d = testing::Dial(l.port(), PlainSpec(), cc, kHidden);
    EXPECT_EQ(d.status.code(), Code::kConfig) << d.status.ToString();
    if (d.client) d.client->Shutdown();
    if (d.transport) d.transport->Shutdown();
  }
}

}  // namespace
}  // namespace tivane::platform::tls
