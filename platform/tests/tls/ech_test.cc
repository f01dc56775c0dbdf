#include "platform/tls/ech.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/tls/constants.h"
#include "testutil/ech_keys.h"

namespace tivane::platform::tls {
namespace {

ByteSpan S(const Bytes& b) { return ByteSpan(b.data(), b.size()); }
void U16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

Bytes SniBody(const std::string& name) {
  Bytes entry{0};
  U16(entry, name.size());
  entry.insert(entry.end(), name.begin(), name.end());
  Bytes body;
  U16(body, entry.size());
  body.insert(body.end(), entry.begin(), entry.end());
  return body;
}

// A ClientHello structure (no handshake header) with the given extensions.
Bytes Hello(uint8_t random_byte, const Bytes& session_id, const std::vector<std::pair<uint16_t, Bytes>>& exts) {
  Bytes h{0x03, 0x03};
  h.insert(h.end(), 32, random_byte);
  h.push_back(static_cast<uint8_t>(session_id.size()));
  h.insert(h.end(), session_id.begin(), session_id.end());
  h.insert(h.end(), {0x00, 0x02, 0x13, 0x01, 0x01, 0x00});
  Bytes e;
  for (const auto& [t, b] : exts) {
    U16(e, t);
    U16(e, b.size());
    e.insert(e.end(), b.begin(), b.end());
  }
  U16(h, e.size());
  h.insert(h.end(), e.begin(), e.end());
  return h;
}

struct Server {
  std::vector<EchKey> keys;
  EchConfig config;
};

Server MakeServer(uint8_t config_id, uint8_t max_name) {
  auto k = testing::MakeEchKey(config_id, "public.example", max_name);
  return Server{{k.key}, k.key.config};
}

// The client's steps: encode and seal the inner hello into an outer hello
// that names only the public name.
Bytes OuterFor(const EchConfig& config, const Bytes& inner, const std::string& inner_name, const Bytes& sid) {
  auto choice = SelectEchConfig({config});
  EXPECT_TRUE(choice);
  auto encoded = EncodeEchInner(S(inner), inner_name.size(), config.maximum_name_length);
  EXPECT_TRUE(encoded.ok());
  auto sender = EchSender::Create(*choice);
  EXPECT_TRUE(sender.ok());
  Bytes placeholder = sender->PlaceholderExtension(encoded->size());
  Bytes outer = Hello(0xbb, sid, {{ext::kServerName, SniBody(config.public_name)},
                                  {ext::kEncryptedClientHello, placeholder}});
  auto aad = EchOuterAad(S(outer));
  EXPECT_TRUE(aad.ok());
  EXPECT_EQ(*aad, outer) << "the placeholder's payload is zero already";
  auto payload = sender->Seal(S(*aad), S(*encoded));
  EXPECT_TRUE(payload.ok());
  // The payload is the outer hello's last bytes here.
  std::copy(payload->begin(), payload->end(), outer.end() - static_cast<std::ptrdiff_t>(payload->size()));
  return outer;
}

std::optional<Bytes> ServerOpens(const Server& server, const Bytes& outer, const Bytes& sid) {
  auto aad = EchOuterAad(S(outer));
  if (!aad.ok()) return std::nullopt;
  // The ECH extension is the last one of these outer hellos.
  for (size_t cut = 0; cut + 4 <= outer.size(); ++cut) {
    if (outer[cut] == 0xfe && outer[cut + 1] == 0x0d) {
      size_t len = (size_t{outer[cut + 2]} << 8) | outer[cut + 3];
      if (cut + 4 + len != outer.size()) continue;
      auto e = ParseEchOuterExtension(ByteSpan(outer.data() + cut + 4, len));
      if (!e.ok()) return std::nullopt;
      auto encoded = OpenEchPayload(server.keys, *e, S(*aad));
      if (!encoded) return std::nullopt;
      auto inner = DecodeEchInner(S(*encoded), S(sid));
      if (!inner.ok()) return std::nullopt;
      return *inner;
    }
  }
  return std::nullopt;
}

TEST(Ech, ServerRecoversTheInnerHelloThatTheOuterHides) {
  Server server = MakeServer(5, 32);
  const Bytes sid(32, 0x5a);
  const std::string secret_name = "hidden.example.org";
  Bytes inner = Hello(0xaa, sid, {{ext::kServerName, SniBody(secret_name)},
                                  {ext::kEncryptedClientHello, Bytes{kEchInner}}});
  Bytes outer = OuterFor(server.config, inner, secret_name, sid);
  EXPECT_EQ(std::search(outer.begin(), outer.end(), secret_name.begin(), secret_name.end()), outer.end())
      << "the inner name shows in the outer hello";
  auto opened = ServerOpens(server, outer, sid);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, inner);
}

TEST(Ech, TamperingOrAnotherKeyLeavesTheOuterHello) {
  Server server = MakeServer(5, 0);
  Server other = MakeServer(5, 0);
  const Bytes sid(32, 1);
  Bytes inner = Hello(0xaa, sid, {{ext::kServerName, SniBody("hidden.example")},
                                  {ext::kEncryptedClientHello, Bytes{kEchInner}}});
  Bytes outer = OuterFor(server.config, inner, "hidden.example", sid);
  ASSERT_TRUE(ServerOpens(server, outer, sid));
  // Another key with the same config id: the server falls back to the outer hello.
  EXPECT_FALSE(ServerOpens(other, outer, sid));
  Bytes changed = outer;
  changed[10] ^= 1;  // the outer random is part of the additional data
  EXPECT_FALSE(ServerOpens(server, changed, sid));
  Server wrong_id = server;
  wrong_id.keys[0].config.config_id = 6;
  EXPECT_FALSE(ServerOpens(wrong_id, outer, sid));
}

TEST(Ech, InnerEncodingPadsAndRoundTrips) {
  struct Case {
    std::string name;
    uint8_t max_name;
  };
  const Case cases[] = {{"a.example", 0}, {"a.example", 64}, {"", 16}, {"much-longer-name.example.org", 8}};
  const Bytes sid(32, 7);
  for (const auto& c : cases) {
    std::vector<std::pair<uint16_t, Bytes>> exts{{ext::kEncryptedClientHello, Bytes{kEchInner}}};
    if (!c.name.empty()) exts.insert(exts.begin(), {ext::kServerName, SniBody(c.name)});
    Bytes inner = Hello(0xaa, sid, exts);
    auto enc = EncodeEchInner(S(inner), c.name.size(), c.max_name);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(enc->size() % 32, 0u) << c.name;
    size_t unpadded = inner.size() - sid.size();
    size_t room = c.name.empty() ? c.max_name + 9u : (c.max_name > c.name.size() ? c.max_name - c.name.size() : 0u);
    EXPECT_GE(enc->size(), unpadded + room) << c.name;
    EXPECT_LT(enc->size(), unpadded + room + 32) << c.name;
    auto back = DecodeEchInner(S(*enc), S(sid));
    ASSERT_TRUE(back.ok()) << back.error().ToString();
    EXPECT_EQ(*back, inner);
  }
}

TEST(Ech, DecodingRefusesBadInnerHellos) {
  const Bytes sid(32, 7);
  Bytes marked = Hello(0xaa, {}, {{ext::kEncryptedClientHello, Bytes{kEchInner}}});
  struct Case {
    const char* what;
    Bytes encoded;
  };
  Bytes nonzero_pad = marked;
  nonzero_pad.insert(nonzero_pad.end(), {0, 0, 1});
  const Case cases[] = {
      {"session id inside", Hello(0xaa, Bytes(4, 1), {{ext::kEncryptedClientHello, Bytes{kEchInner}}})},
      {"no inner mark", Hello(0xaa, {}, {{ext::kServerName, SniBody("x.example")}})},
      {"outer mark inside", Hello(0xaa, {}, {{ext::kEncryptedClientHello, Bytes{kEchOuter}}})},
      {"compressed", Hello(0xaa, {}, {{0xfd00, Bytes{2, 0, 0}}, {ext::kEncryptedClientHello, Bytes{kEchInner}}})},
      {"non-zero padding", nonzero_pad},
      {"truncated", Bytes(marked.begin(), marked.begin() + 40)},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeEchInner(S(c.encoded), S(sid)).ok()) << c.what;
}

}  // namespace
}  // namespace tivane::platform::tls
