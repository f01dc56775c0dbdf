/*
 * Builds ClientHello structures byte by byte, passes them through the client's sealing and the
 * server's opening, and checks that the hidden hello comes back unchanged or is refused. The
 * earlier tests take the steps by hand: encode the inner hello, reserve room in an outer one, seal
 * with that outer hello as additional data, then copy the ciphertext in. The opening helper
 * rebuilds the same additional data before it decrypts. The retry test uses the whole-message
 * calls instead, because one sender context has to span two hellos. Byte offsets used in the
 * checks depend on the fixed layout that the hello builder writes.
 */
#include "platform/tls/ech.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/tls/constants.h"
#include "platform/tls/hello_parser.h"
#include "testutil/ech_keys.h"

namespace tivane::platform::tls {
namespace {

ByteSpan S(const Bytes& b) { return ByteSpan(b.data(), b.size()); }
// Appends big-endian. Bits above the low 16 are dropped, so lengths passed here must stay below
// 65536.
void U16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Two nested lengths: "a.example" (9 bytes) gives a 12-byte entry of type 0, length and name, and
// a 14-byte body once the list length is in front.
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
  // Two bytes of cipher suites (0x1301), then one compression method, null. These six bytes are
  // fixed, so the extensions start at 43 plus the session id's length.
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

// The config is what a client would be given. It is a copy, so a test can alter the one inside
// keys without changing what the client seals to.
struct EchServer {
  std::vector<EchKey> keys;
  EchConfig config;
};

EchServer MakeServer(uint8_t config_id, uint8_t max_name) {
  auto k = testing::MakeEchKey(config_id, "public.example", max_name);
  return EchServer{{k.key}, k.key.config};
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
  // The placeholder is sized from the encoded inner hello, so every length field is final before
  // sealing. The extension goes last because both the copy below and ServerOpens count on the
  // payload ending the hello.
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

// Takes the server's path from raw outer bytes to the inner hello. Each failure, from parsing to
// decryption to decoding, comes back as nullopt, so callers learn that an offer was refused but
// not at which step.
std::optional<Bytes> ServerOpens(const EchServer& server, const Bytes& outer, const Bytes& sid) {
  auto aad = EchOuterAad(S(outer));
  if (!aad.ok()) return std::nullopt;
  // The ECH extension is the last one of these outer hellos.
  for (size_t cut = 0; cut + 4 <= outer.size(); ++cut) {
    if (outer[cut] == 0xfe && outer[cut + 1] == 0x0d) {
      size_t len = (size_t{outer[cut + 2]} << 8) | outer[cut + 3];
      // The bytes fe 0d can also turn up by chance in a random or a ciphertext. A match counts
      // when its length field reaches exactly to the end of the hello; otherwise the scan goes on.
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
  EchServer server = MakeServer(5, 32);
  // Both hellos carry this session id. The encoded inner hello leaves it out and decoding puts the
  // outer one back, so the final equality needs the two to be the same.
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
  EchServer server = MakeServer(5, 0);
  EchServer other = MakeServer(5, 0);
  const Bytes sid(32, 1);
  Bytes inner = Hello(0xaa, sid, {{ext::kServerName, SniBody("hidden.example")},
                                  {ext::kEncryptedClientHello, Bytes{kEchInner}}});
  Bytes outer = OuterFor(server.config, inner, "hidden.example", sid);
  // The control: the untouched offer opens, so each refusal below comes from the one thing that
  // was changed.
  ASSERT_TRUE(ServerOpens(server, outer, sid));
  // Another key with the same config id: the server falls back to the outer hello.
  EXPECT_FALSE(ServerOpens(other, outer, sid));
  Bytes changed = outer;
  changed[10] ^= 1;  // the outer random is part of the additional data
  EXPECT_FALSE(ServerOpens(server, changed, sid));
  EchServer wrong_id = server;
  // The key material stays the same and just the id differs, 6 against the offer's 5, so the
  // refusal shows that the id takes part in choosing a key.
  wrong_id.keys[0].config.config_id = 6;
  EXPECT_FALSE(ServerOpens(wrong_id, outer, sid));
}

TEST(Ech, InnerEncodingPadsAndRoundTrips) {
  struct Case {
    std::string name;
    uint8_t max_name;
  };
  // In order: no limit to pad to, a name shorter than the limit, no name at all, and a name
  // already longer than the limit.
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
    // The padding hides the name's length up to the limit. With limit 64, "a.example" leaves 55
    // bytes of room; with no name the room is the limit plus 9, which covers the missing
    // server_name extension's own framing; a name over the limit needs none.
    size_t room = c.name.empty() ? c.max_name + 9u : (c.max_name > c.name.size() ? c.max_name - c.name.size() : 0u);
    EXPECT_GE(enc->size(), unpadded + room) << c.name;
    // With the multiple-of-32 check, the two bounds leave one possible size. For "a.example" and
    // limit 64 the hello without its session id is 66 bytes, plus 55 makes 121, so the encoding
    // must be 128.
    EXPECT_LT(enc->size(), unpadded + room + 32) << c.name;
    auto back = DecodeEchInner(S(*enc), S(sid));
    ASSERT_TRUE(back.ok()) << back.err().ToString();
    EXPECT_EQ(*back, inner);
  }
}

TEST(Ech, DecodingRefusesBadInnerHellos) {
  const Bytes sid(32, 7);
  // The starting point for the bad cases: empty session id, inner mark present, no padding.
  Bytes marked = Hello(0xaa, {}, {{ext::kEncryptedClientHello, Bytes{kEchInner}}});
  struct Case {
    const char* what;
    Bytes encoded;
  };
  Bytes nonzero_pad = marked;
  // Two zeros that would pass as padding, then a one, so a decoder that looks just at the first
  // padding byte would miss it.
  nonzero_pad.insert(nonzero_pad.end(), {0, 0, 1});
  const Case cases[] = {
      {"session id inside",
       Hello(0xaa, Bytes(4, 1), {{ext::kEncryptedClientHello, Bytes{kEchInner}}})},
      {"no inner mark", Hello(0xaa, {}, {{ext::kServerName, SniBody("x.example")}})},
      {"outer mark inside", Hello(0xaa, {}, {{ext::kEncryptedClientHello, Bytes{kEchOuter}}})},
      {"compressed, nothing outside to expand",
       Hello(0xaa, {}, {{0xfd00, Bytes{2, 0, 0}}, {ext::kEncryptedClientHello, Bytes{kEchInner}}})},
      {"non-zero padding", nonzero_pad},
      {"truncated", Bytes(marked.begin(), marked.begin() + 40)},
  };
  // No outer extensions are passed, which is why the compressed case, naming type 0, has nothing
  // to draw from. The truncated case stops at byte 40, before the compression method itself.
  for (const auto& c : cases) EXPECT_FALSE(DecodeEchInner(S(c.encoded), S(sid)).ok()) << c.what;
}

TEST(Ech, CompressedInnerHelloTakesTheNamedOuterExtensionsInTheirOrder) {
  const Bytes sid(32, 7);
  constexpr uint16_t kA = 0x0a0a, kB = 0x0b0b, kC = 0x0c0c;
  const Bytes outer = Hello(
      0xbb, {},
      {{kA, Bytes{1}}, {kB, Bytes{2, 2}}, {ext::kEncryptedClientHello, Bytes{9}}, {kC, Bytes{3}}});
  // Skips version, random, the zero session id length, suites with compression, and the
  // extensions' length field: 43 bytes. A session id in this outer hello would shift the offset.
  const Bytes outer_extensions(outer.begin() + 2 + 32 + 1 + 6 + 2, outer.end());  // no session id
  // Body of the 0xfd00 extension: a one-byte length, then the types. Naming kA and kC gives 04 0a
  // 0a 0c 0c.
  auto names = [](std::vector<uint16_t> types) {
    Bytes b{static_cast<uint8_t>(types.size() * 2)};
    for (uint16_t t : types) U16(b, t);
    return b;
  };
  auto inner = [&](const Bytes& named) {
    return Hello(0xaa, {},
                 {{ext::kServerName, SniBody("hidden.example")},
                  {0xfd00, named},
                  {ext::kEncryptedClientHello, Bytes{kEchInner}}});
  };
  auto got = DecodeEchInner(S(inner(names({kA, kC}))), S(sid), S(outer_extensions));
  ASSERT_TRUE(got.ok()) << got.err().ToString();
  // The named extensions land where 0xfd00 stood, between the server name and the ECH mark.
  // Skipping kB and the outer ECH extension on the way is allowed, as long as the order is kept.
  EXPECT_EQ(*got, Hello(0xaa, sid,
                        {{ext::kServerName, SniBody("hidden.example")},
                         {kA, Bytes{1}},
                         {kC, Bytes{3}},
                         {ext::kEncryptedClientHello, Bytes{kEchInner}}}));
  struct Case {
    const char* what;
    Bytes named;
    Code code;
  } cases[] = {
      {"out of the outer order", names({kB, kA}), Code::kIllegalParameter},
      {"named twice", names({kA, kA}), Code::kIllegalParameter},
      {"not in the outer hello", names({0x0d0d}), Code::kIllegalParameter},
      {"the ECH extension", names({ext::kEncryptedClientHello}), Code::kIllegalParameter},
      {"itself", names({0xfd00}), Code::kIllegalParameter},
      {"empty list", names({}), Code::kDecode},
  };
  // An empty list breaks the encoding itself and is a decode error. The other lists are well
  // formed but name something they may not, hence illegal parameter.
  for (const Case& c : cases) {
    auto bad = DecodeEchInner(S(inner(c.named)), S(sid), S(outer_extensions));
    ASSERT_FALSE(bad.ok()) << c.what;
    EXPECT_EQ(bad.err().code(), c.code) << c.what << ": " << bad.err().ToString();
  }
}

// A ClientHello message: the structure behind its 4-byte header.
Bytes Message(const Bytes& structure) {
  // The length takes 24 bits, high byte first: a 300-byte structure gives 00 01 2c after the type.
  Bytes m{hs::kClientHello, static_cast<uint8_t>(structure.size() >> 16), 0, 0};
  m[2] = static_cast<uint8_t>(structure.size() >> 8);
  m[3] = static_cast<uint8_t>(structure.size());
  m.insert(m.end(), structure.begin(), structure.end());
  return m;
}

TEST(Ech, SecondOfferAfterRetryOpensOnlyUnderTheFirstContext) {
  EchServer server = MakeServer(5, 0);
  auto choice = SelectEchConfig({server.config});
  ASSERT_TRUE(choice);
  const Bytes sid(32, 7);
  const std::string name = "hidden.example";
  // The retry differs from the first hello in one extension's body only.
  constexpr uint16_t kOther = 0x4444;
  const Bytes first =
      Message(Hello(0xaa, sid, {{ext::kServerName, SniBody(name)}, {kOther, Bytes{1}}}));
  const Bytes second =
      Message(Hello(0xaa, sid, {{ext::kServerName, SniBody(name)}, {kOther, Bytes{2}}}));
  const Bytes outer_random(32, 0xbb);
  auto sender = EchSender::Create(*choice);
  ASSERT_TRUE(sender.ok());
  // The order matters: both calls share one HPKE context, whose state moves on with each seal. The
  // first call produces the offer with the encapsulated key, the second continues from there.
  auto h1 = sender->SealHellos(S(first), name.size(), S(outer_random));
  auto h2 = sender->SealHellos(S(second), name.size(), S(outer_random));
  ASSERT_TRUE(h1.ok() && h2.ok());

  auto o1 = ParseClientHello(h1->outer);
  auto o2 = ParseClientHello(h2->outer);
  ASSERT_TRUE(o1.ok() && o2.ok());
  ASSERT_TRUE(o1->ech && o2->ech);
  EXPECT_EQ(o1->ech->enc.size(), 32u);
  EXPECT_TRUE(o2->ech->enc.empty()) << "the second offer repeats the encapsulated key";
  EXPECT_TRUE(
      std::equal(o1->random.begin(), o1->random.end(), o2->random.begin(), o2->random.end()));
  EXPECT_EQ(o2->server_name, "public.example");

  // Without the first context nobody opens the second offer.
  auto none = EchReceiver::Open(server.keys, S(h2->outer));
  // An offer that cannot be opened is not an error but an empty result, which lets a server carry
  // on with the outer hello.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  Bytes tampered = h2->outer;
  tampered.back() ^= 1;  // the payload is the last field of the last extension
  Bytes other_id = h2->outer;
  {
    auto e = std::find_if(
        o2->extensions.begin(), o2->extensions.end(),
        [](const ParsedClientHello::Extension& x) { return x.id == ext::kEncryptedClientHello; });
    ASSERT_NE(e, o2->extensions.end());
    // The parsed body points into h2->outer, so the pointer difference is an index that also holds
    // in the copy. One byte of type and two each of kdf and aead put the config id at 5; flipping
    // its low bit turns 5 into 4.
    other_id[static_cast<size_t>(e->body.data() - h2->outer.data()) + 5] ^=
        1;  // type, kdf, aead, config id
  }
  struct Case {
    const char* name;
    Bytes second_outer;
    uint8_t alert;
    const char* text;
  } cases[] = {
      {"payload tampered", tampered, alert::kDecryptError,
       "ECH: the second inner hello does not open"},
      {"first offer replayed", h1->outer, alert::kIllegalParameter,
       "ECH: the second hello carries a new encapsulated key"},
      {"another config id", other_id, alert::kIllegalParameter,
       "ECH: the second hello changes the config or suite"},
      {"no ECH extension", second, alert::kMissingExtension,
       "ECH: the second hello drops the encrypted hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens the first offer afresh, so a refused second hello cannot leave its mark on
    // the receiver the next case uses.
    auto taken = EchReceiver::Open(server.keys, S(h1->outer));
    ASSERT_TRUE(taken.ok() && *taken);
    auto got = (*taken)->receiver.OpenSecond(S(c.second_outer));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err().alert(), c.alert);
    EXPECT_EQ(got.err().message(), c.text);
  }

  auto taken = EchReceiver::Open(server.keys, S(h1->outer));
  ASSERT_TRUE(taken.ok() && *taken);
  EXPECT_EQ((*taken)->inner, h1->inner);
  auto inner2 = (*taken)->receiver.OpenSecond(S(h2->outer));
  ASSERT_TRUE(inner2.ok()) << inner2.err().ToString();
  // Both inner hellos must match byte for byte what the sender reports, since each side hashes its
  // own copy into the handshake transcript.
  EXPECT_EQ(*inner2, h2->inner);
  auto parsed = ParseClientHello(*inner2);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->server_name, name);
  EXPECT_TRUE(parsed->ech_inner);
}

}  // namespace
}  // namespace tivane::platform::tls
