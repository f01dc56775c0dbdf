/*
 * Encodes ECH config lists and key set lists by hand and checks how they are parsed and how a
 * config is selected. A ConfigSpec with its defaults describes one usable config; a test changes
 * the fields it cares about, Config turns the spec into bytes and List adds the outer length.
 * Malformed input comes from odd field values or from bytes added, cut or altered after encoding.
 * Selection runs only on lists that have parsed, which keeps a list that cannot be decoded apart
 * from one with nothing usable in it.
 */
#include "platform/tls/ech_config.h"

#include <gtest/gtest.h>

#include <string>

namespace tivane::platform::tls {
namespace {

// Keeps the low eight bits only. U16 relies on that for its second byte: 0x1234 goes out as 0x12,
// then 0x34.
void U8(Bytes& b, unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
void U16(Bytes& b, unsigned v) {
  U8(b, v >> 8);
  U8(b, v);
}
// Writes a two-byte big-endian length and then the body, so a body must stay below 65536 bytes for
// the length to be true.
void P16(Bytes& b, const Bytes& body) {
  U16(b, static_cast<unsigned>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
}
// A view, not a copy: the bytes must outlive its use. A temporary passed in lasts until the end of
// the full expression, which covers the parse call.
ByteSpan S(const Bytes& b) { return ByteSpan(b.data(), b.size()); }

struct ConfigSpec {
  unsigned version = kEchConfigVersion;
  unsigned id = 7;
  unsigned kem = hpke::kKemX25519HkdfSha256;
  Bytes key = Bytes(32, 0x42);
  std::vector<std::pair<unsigned, unsigned>> suites = {{hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm}};
  std::string name = "public.example";
  std::vector<std::pair<unsigned, Bytes>> exts;
};

// The contents are built first because their length goes in front of them, after the version,
// which the length does not cover. The default spec gives 61 bytes of contents (1 + 2 + 34 + 6 + 1
// + 15 + 2), so 65 for the config.
Bytes Config(const ConfigSpec& c) {
  Bytes contents;
  U8(contents, c.id);
  U16(contents, c.kem);
  P16(contents, c.key);
  Bytes suites;
  for (auto [k, a] : c.suites) {
    U16(suites, k);
    U16(suites, a);
  }
  P16(contents, suites);
  U8(contents, 0);
  U8(contents, static_cast<unsigned>(c.name.size()));
  contents.insert(contents.end(), c.name.begin(), c.name.end());
  Bytes exts;
  for (const auto& [t, d] : c.exts) {
    U16(exts, t);
    P16(exts, d);
  }
  P16(contents, exts);
  Bytes out;
  U16(out, c.version);
  P16(out, contents);
  return out;
}

Bytes List(const std::vector<Bytes>& configs) {
  Bytes body;
  for (const auto& c : configs) body.insert(body.end(), c.begin(), c.end());
  Bytes out;
  P16(out, body);
  return out;
}

TEST(EchConfig, ParsesKnownVersionsAndSkipsOthers) {
  ConfigSpec a;
  a.exts = {{0x1234, {1, 2}}};
  ConfigSpec unknown;
  // Placed between two known configs: b is found only if the parser uses this one's length to step
  // over it.
  unknown.version = 0xfe0c;
  ConfigSpec b;
  b.id = 9;
  b.name = "other.example";
  Bytes raw_a = Config(a);
  auto list = ParseEchConfigList(S(List({raw_a, Config(unknown), Config(b)})));
  ASSERT_TRUE(list.ok()) << list.err().ToString();
  ASSERT_EQ(list->size(), 2u);
  const EchConfig& first = (*list)[0];
  // raw holds the whole encoded config, with its version and length fields.
  EXPECT_EQ(first.raw, raw_a);
  EXPECT_EQ(first.config_id, 7);
  EXPECT_EQ(first.kem, hpke::kKemX25519HkdfSha256);
  EXPECT_EQ(first.public_key, Bytes(32, 0x42));
  EXPECT_EQ(first.public_name, "public.example");
  ASSERT_EQ(first.extensions.size(), 1u);
  EXPECT_EQ(first.extensions[0].type, 0x1234);
  EXPECT_EQ((*list)[1].config_id, 9);
}

TEST(EchConfig, RefusesMalformedLists) {
  Bytes good = Config({});
  ConfigSpec empty_name;
  empty_name.name = "";
  ConfigSpec odd_suites;
  odd_suites.suites = {};
  ConfigSpec only_unknown;
  only_unknown.version = 0x0001;
  struct Case {
    const char* what;
    Bytes list;
    Code code;
  };
  // The outer length still says 65 while 66 bytes follow it.
  Bytes trailing = List({good});
  trailing.push_back(0);
  Bytes short_list = List({good});
  short_list.pop_back();
  Bytes inner_long = List({good});
  // Bytes 0 and 1 are the list length, 2 and 3 the version, 4 and 5 the config length. The low
  // byte goes from 61 to 62 with only 61 bytes left.
  inner_long[5] += 1;  // the config's length runs past the list
  const Case cases[] = {
      {"empty", {}, Code::kDecode},
      {"trailing byte", trailing, Code::kDecode},
      {"truncated", short_list, Code::kDecode},
      {"config length past the end", inner_long, Code::kDecode},
      {"empty public name", List({Config(empty_name)}), Code::kDecode},
      {"no cipher suite", List({Config(odd_suites)}), Code::kDecode},
      {"no known version", List({Config(only_unknown)}), Code::kUnsupported},
      {"the unusable list", Bytes{0x01, 0x01, 0x04, 0x05, 0x01, 0x04}, Code::kDecode},
  };
  for (const auto& c : cases) {
    auto r = ParseEchConfigList(S(c.list));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.err().code(), c.code) << c.what << ": " << r.err().ToString();
  }
}

TEST(EchConfig, SelectsTheFirstUsableConfigAndSuite) {
  ConfigSpec p256;
  p256.kem = 0x0010;
  // 65 bytes is the size of an uncompressed P-256 point, so the KEM alone rules this config out.
  p256.key = Bytes(65, 4);
  ConfigSpec mandatory;
  // The top bit of an extension type marks it as mandatory, so a client that does not know 0x8001
  // must pass over the config. 0x0001 below lacks that bit.
  mandatory.exts = {{0x8001, {}}};
  ConfigSpec no_suite;
  no_suite.suites = {{0x0009, 0x0001}};
  ConfigSpec short_key;
  // One byte short of an X25519 key. The config is passed over without failing the whole list.
  short_key.key = Bytes(31, 1);
  ConfigSpec usable;
  usable.id = 42;
  usable.suites = {{0x0009, 0x0001}, {hpke::kKdfHkdfSha384, hpke::kAeadChaCha20Poly1305}};
  usable.exts = {{0x0001, {9}}};  // an unknown optional extension is fine
  auto list = ParseEchConfigList(
      S(List({Config(p256), Config(mandatory), Config(no_suite), Config(short_key), Config(usable)})));
  ASSERT_TRUE(list.ok()) << list.err().ToString();
  auto choice = SelectEchConfig(*list);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->config.config_id, 42);
  EXPECT_EQ(choice->suite.kdf, hpke::kKdfHkdfSha384);
  EXPECT_EQ(choice->suite.aead, hpke::kAeadChaCha20Poly1305);

  // With nothing usable the list still parses, and the selector returns no choice.
  list = ParseEchConfigList(S(List({Config(p256), Config(mandatory)})));
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(SelectEchConfig(*list));
}

// An entry is a length-prefixed private key followed by a length-prefixed config. The list has no
// length of its own, so two entries are simply joined and empty input is a valid list of none.
TEST(EchConfig, KeySetListEntries) {
  Bytes cfg = Config({});
  Bytes one;
  P16(one, Bytes(32, 1));
  P16(one, cfg);
  Bytes two = one;
  two.insert(two.end(), one.begin(), one.end());
  auto keys = ParseEchKeySetList(S(two));
  ASSERT_TRUE(keys.ok()) << keys.err().ToString();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[1].private_key, Bytes(32, 1));
  EXPECT_EQ((*keys)[1].config.raw, cfg);
  EXPECT_TRUE(ParseEchKeySetList({}).ok());

  // A single stray byte is too short even for a length field.
  Bytes one_byte = two;
  one_byte.push_back(0);
  // The last config's length now promises one byte more than is left.
  Bytes past_end = two;
  past_end.pop_back();
  Bytes no_config;
  P16(no_config, Bytes(32, 1));
  Bytes leftover;  // the config's own length leaves a byte of its entry over
  P16(leftover, Bytes(32, 1));
  Bytes cfg_plus = cfg;
  cfg_plus.push_back(0);
  P16(leftover, cfg_plus);
  for (const Bytes* bad : {&one_byte, &past_end, &no_config, &leftover}) {
    auto r = ParseEchKeySetList(S(*bad));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().message(), "invalid ECH key set length");
  }
}

}  // namespace
}  // namespace tivane::platform::tls
