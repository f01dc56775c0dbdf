// Presets built into hellos and parsed back with our own parser.

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "platform/tls/client_hello.h"
#include "platform/tls/constants.h"
#include "platform/tls/hello_parser.h"
#include "platform/tls/presets.h"
#include "platform/tls/randomized_hello.h"

namespace tivane::platform::tls {
namespace {

// Replaces any GREASE value by kGrease, the placeholder the preset tables use, and keeps order and
// length. The real values are chosen when a hello is built, so lists could not be compared with a
// table otherwise.
std::vector<uint16_t> Normalized(const std::vector<uint16_t>& v) {
  std::vector<uint16_t> out;
  for (uint16_t x : v) out.push_back(IsGrease(x) ? kGrease : x);
  return out;
}

// The extension list a hello of this template must carry (padding depends on the length).
std::vector<uint16_t> ExpectedExtensions(const HelloSpec& s, bool padded) {
  // Keeps the template's order. The caller passes in whether the hello was padded, so this list
  // cannot show that padding was due; the size checks at the end of ParsesBackToItsTable do that.
  std::vector<uint16_t> out;
  for (uint16_t id : s.extensions) {
    if (id == ext::kPadding && !padded) continue;
    if (id == ext::kPreSharedKey) continue;  // no session to resume
    out.push_back(id);
  }
  return out;
}

// The parameter points at a preset's table, and each TEST_P below runs once for every entry of
// AllPresets().
class PresetTest : public ::testing::TestWithParam<const HelloSpec*> {};

TEST_P(PresetTest, ParsesBackToItsTable) {
  const HelloSpec& spec = *GetParam();
  auto hello = BuildClientHello(spec, {"example.com"});
  ASSERT_TRUE(hello.ok()) << hello.err().ToString();
  auto p = ParseClientHello(hello->raw());
  ASSERT_TRUE(p.ok()) << p.err().ToString();
  // TLS 1.3 keeps this field at 1.2 and offers itself in supported_versions, so the value is the
  // same for all presets.
  EXPECT_EQ(p->legacy_version, kTls12);
  EXPECT_EQ(p->session_id.size(), spec.session_id_length);
  EXPECT_EQ(Normalized(p->cipher_suites), spec.cipher_suites);
  EXPECT_EQ(Normalized(p->supported_groups), spec.supported_groups);
  EXPECT_EQ(p->signature_algorithms, spec.signature_algorithms);
  EXPECT_EQ(Normalized(p->supported_versions), spec.supported_versions);
  EXPECT_EQ(p->alpn, spec.alpn);
  EXPECT_EQ(p->cert_compression, spec.cert_compression);
  EXPECT_EQ(p->server_name, "example.com");
  EXPECT_EQ(p->compression_methods, spec.compression_methods);
  EXPECT_EQ(p->delegated_credentials, spec.delegated_credentials);
  // Tells whether the table sends an extension at all. A spec can hold values for an extension it
  // does not list; the parsed hello must then show the field empty, not with the table's values.
  auto listed = [&](uint16_t id) {
    return std::count(spec.extensions.begin(), spec.extensions.end(), id) != 0;
  };
  EXPECT_EQ(p->ec_point_formats,
            listed(ext::kEcPointFormats) ? spec.ec_point_formats : std::vector<uint8_t>{});
  EXPECT_EQ(p->psk_modes,
            listed(ext::kPskKeyExchangeModes) ? spec.psk_modes : std::vector<uint8_t>{});
  // Application settings exist under an old and a new extension id, and either one carries the
  // same list of protocols.
  bool alps = listed(ext::kApplicationSettings) || listed(ext::kApplicationSettingsOld);
  EXPECT_EQ(p->alps, alps ? spec.alps : std::vector<std::string>{});
  EXPECT_EQ(p->record_size_limit, listed(ext::kRecordSizeLimit)
                                      ? std::optional<uint16_t>(spec.record_size_limit)
                                      : std::nullopt);
  EXPECT_FALSE(p->Has(ext::kPreSharedKey));
  // Shares are compared as groups and in order, with GREASE as its placeholder; their key bytes
  // are checked in another test.
  std::vector<uint16_t> share_groups;
  for (const auto& s : p->key_shares) share_groups.push_back(IsGrease(s.group) ? kGrease : s.group);
  EXPECT_EQ(share_groups, spec.key_shares);

  std::vector<uint16_t> ids;
  for (const auto& e : p->extensions) ids.push_back(IsGrease(e.id) ? kGrease : e.id);
  bool padded = p->Has(ext::kPadding);
  std::vector<uint16_t> want = ExpectedExtensions(spec, padded);
  if (spec.order == ExtensionOrder::kFixed) {
    EXPECT_EQ(ids, want);
  } else {
    // Same extensions; GREASE stays first and last-but-padding, padding last.
    EXPECT_EQ(std::multiset<uint16_t>(ids.begin(), ids.end()), std::multiset<uint16_t>(want.begin(), want.end()));
    // The parser keeps wire order, so positions can be checked even after a shuffle. With padding
    // in the last place the closing GREASE is at size - 2, without padding at size - 1.
    EXPECT_EQ(ids.front(), kGrease);
    EXPECT_EQ(ids[ids.size() - (padded ? 2 : 1)], kGrease);
  }
  // Padding, when present, makes the hello exactly 512 bytes (RFC 7685 as BoringSSL and NSS do).
  if (padded) {
    EXPECT_EQ(hello->raw().size(), 512u);
  } else if (std::count(spec.extensions.begin(), spec.extensions.end(), ext::kPadding) != 0) {
    // A table that lists padding but produced none is right only outside 256 to 511 bytes, the
    // range that padding exists to avoid. A 300-byte hello without padding would fail here.
    EXPECT_TRUE(hello->raw().size() < 256 || hello->raw().size() >= 512) << hello->raw().size();
  }
}

TEST_P(PresetTest, GreaseFollowsRfc8701) {
  const HelloSpec& spec = *GetParam();
  auto hello = BuildClientHello(spec, {"example.com"});
  ASSERT_TRUE(hello.ok());
  auto p = *ParseClientHello(hello->raw());
  std::vector<uint16_t> grease_exts;
  for (const auto& e : p.extensions) {
    if (IsGrease(e.id)) grease_exts.push_back(e.id);
  }
  // The table marks each GREASE extension with the same placeholder, so counting placeholders
  // gives the number to expect.
  size_t want = std::count(spec.extensions.begin(), spec.extensions.end(), kGrease);
  ASSERT_EQ(grease_exts.size(), want);
  if (want == 2) {
    // Both must differ on the wire, although the table shows one placeholder twice, because a
    // hello may not repeat an extension id.
    EXPECT_NE(grease_exts[0], grease_exts[1]);
  }
  // The GREASE group is the same in supported_groups and key_share.
  auto grease_group = std::find_if(p.supported_groups.begin(), p.supported_groups.end(), IsGrease);
  for (const auto& s : p.key_shares) {
    if (!IsGrease(s.group)) continue;
    // Stops the test before the next line would dereference the end iterator, in case a GREASE
    // share came without a GREASE group.
    ASSERT_NE(grease_group, p.supported_groups.end());
    EXPECT_EQ(s.group, *grease_group);
    // A GREASE share has no key behind it, so a single byte fills the place.
    EXPECT_EQ(s.key.size(), 1u);
  }
}

// Follows each real share from the wire back to the KeyShare kept in the hello. A share sent with
// some other key's public bytes would still parse, and the failure would show only later in the
// key exchange.
TEST_P(PresetTest, KeySharePrivateKeysMatchTheSentShares) {
  auto hello = BuildClientHello(*GetParam(), {"example.com"});
  ASSERT_TRUE(hello.ok());
  auto p = *ParseClientHello(hello->raw());
  for (const auto& s : p.key_shares) {
    if (IsGrease(s.group)) continue;
    const KeyShare* share = hello->FindShare(s.group);
    ASSERT_NE(share, nullptr);
    EXPECT_TRUE(std::equal(s.key.begin(), s.key.end(), share->public_key().begin(), share->public_key().end()));
    auto priv = share->X25519PrivateKey();
    // Groups without an X25519 part have no such private key; for them the comparison of public
    // bytes above is the whole check.
    if (!priv) continue;
    // Recompute the X25519 public key from the private one.
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv->data(), priv->size());
    uint8_t pub[32];
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(k, pub, &len);
    EVP_PKEY_free(k);
    // Where the X25519 half lies depends on the group. X25519MLKEM768 puts it in the last 32
    // bytes, after the ML-KEM key; for plain X25519 the first 32 bytes are the whole share.
    ByteSpan x = s.group == group::kX25519MlKem768 ? s.key.subspan(s.key.size() - 32)
                                                   : s.key.first(32);  // Kyber draft: X25519 first
    EXPECT_TRUE(std::equal(x.begin(), x.end(), pub));
  }
}

// The preset's name becomes part of the test's name. GoogleTest accepts only letters, digits and
// underscores there and wants the names unique, so a preset called with a dot or a hyphen would
// break the suite.
INSTANTIATE_TEST_SUITE_P(Presets, PresetTest, ::testing::ValuesIn(AllPresets().begin(), AllPresets().end()),
                         [](const auto& info) { return info.param->name; });

// Every browser version a fingerprint name can select has a preset.
TEST(PresetNamesTest, EveryKnownBrowserVersionHasAPreset) {
  const char* names[] = {"chrome_58",
                         "chrome_62",
                         "chrome_70",
                         "chrome_72",
                         "chrome_83",
                         "chrome_87",
                         "chrome_96",
                         "chrome_100",
                         "chrome_102",
                         "chrome_106_shuffle",
                         "chrome_100_psk",
                         "chrome_112_psk_shuf",
                         "chrome_114_padding_psk_shuf",
                         "chrome_115_pq",
                         "chrome_115_pq_psk",
                         "chrome_120",
                         "chrome_120_pq",
                         "chrome_131",
                         "chrome_133",
                         "firefox_55",
                         "firefox_56",
                         "firefox_63",
                         "firefox_65",
                         "firefox_99",
                         "firefox_102",
                         "firefox_105",
                         "firefox_120",
                         "firefox_148",
                         "safari_16_0",
                         "safari_26_3",
                         "ios_11_1",
                         "ios_12_1",
                         "ios_13",
                         "ios_14",
                         "android_11_okhttp",
                         "edge_85",
                         "edge_106",
                         "360_7_5",
                         "360_11_0",
                         "qq_11_1"};
  for (const char* n : names) EXPECT_NE(FindPreset(n), nullptr) << n;
  // insert() reports false in second for a name already present, so two presets with one name fail
  // here; a lookup by name could reach only one of them.
  std::set<std::string> unique;
  for (const HelloSpec* s : AllPresets())
    EXPECT_TRUE(unique.insert(s->name).second) << "twice: " << s->name;
  // Lookup is case sensitive: the same name with a capital letter finds nothing.
  EXPECT_EQ(FindPreset("Chrome_133"), nullptr);
}

// Without a session the PSK variants send their browser's ticketless hello:
// no pre_shared_key, the same extensions as the plain preset, and the PSK
// modes still offered.
TEST(PresetPskTest, WithoutASessionTheHelloIsTheTicketlessOne) {
  // Each pair is a PSK variant and the preset its ticketless hello must equal. Two variants share
  // chrome_112 as their base.
  const std::pair<const char*, const char*> pairs[] = {
      {"chrome_100_psk", "chrome_100"},
      {"chrome_112_psk_shuf", "chrome_112"},
      {"chrome_114_padding_psk_shuf", "chrome_112"},
      {"chrome_115_pq_psk", "chrome_115_pq"}};
  for (const auto& [psk_name, base_name] : pairs) {
    SCOPED_TRACE(psk_name);
    const HelloSpec* psk = FindPreset(psk_name);
    const HelloSpec* base = FindPreset(base_name);
    ASSERT_NE(psk, nullptr);
    ASSERT_NE(base, nullptr);
    // TLS 1.3 requires pre_shared_key to be the last extension, so the template reserves the end
    // for it even though this hello leaves it out.
    EXPECT_EQ(psk->extensions.back(), ext::kPreSharedKey);
    auto a = BuildClientHello(*psk, {"example.com"});
    auto b = BuildClientHello(*base, {"example.com"});
    ASSERT_TRUE(a.ok() && b.ok());
    // Lengths can be compared although the extensions may be shuffled, since order does not change
    // the total.
    EXPECT_EQ(a->raw().size(), b->raw().size());
    auto pa = *ParseClientHello(a->raw());
    auto pb = *ParseClientHello(b->raw());
    std::multiset<uint16_t> ea, eb;
    // A multiset ignores order but keeps counts, so two GREASE extensions still count as two after
    // both become kGrease.
    for (const auto& e : pa.extensions) ea.insert(IsGrease(e.id) ? kGrease : e.id);
    for (const auto& e : pb.extensions) eb.insert(IsGrease(e.id) ? kGrease : e.id);
    EXPECT_EQ(ea, eb);
    EXPECT_EQ(ea.count(ext::kPreSharedKey), 0u);
    // Mode 1 is psk_dhe_ke, a PSK together with a fresh key exchange.
    EXPECT_EQ(pa.psk_modes, std::vector<uint8_t>{1});
    // Normalizes GREASE as well, so that two different GREASE values in the last place count as
    // equal.
    auto last = [](const ParsedClientHello& p) {
      return IsGrease(p.extensions.back().id) ? kGrease : p.extensions.back().id;
    };
    EXPECT_EQ(last(pa), last(pb));  // padding or GREASE stays last
  }
}

TEST(ClientHelloTest, DefaultIsChrome133WithTheHybridShareFirst) {
  const HelloSpec& d = DefaultPreset();
  EXPECT_EQ(d.name, "chrome_133");
  auto hello = BuildClientHello(d, {"example.com"});
  ASSERT_TRUE(hello.ok());
  auto p = *ParseClientHello(hello->raw());
  ASSERT_EQ(p.key_shares.size(), 3u);
  // Chrome puts a GREASE share ahead of its real ones, so the first real share is at index 1.
  EXPECT_EQ(p.key_shares[1].group, group::kX25519MlKem768);
  // An ML-KEM-768 public key is 1184 bytes and the X25519 half 32, 1216 in all.
  EXPECT_EQ(p.key_shares[1].key.size(), 1184u + 32u);
  EXPECT_TRUE(p.Has(ext::kApplicationSettings));
  EXPECT_FALSE(p.Has(ext::kApplicationSettingsOld));
  ASSERT_TRUE(p.ech.has_value());
  EXPECT_EQ(p.ech->enc.size(), 32u);
  // GREASE ECH varies its payload length in steps of 32, from 144 to 240 bytes, so any of the four
  // is right for a single hello.
  EXPECT_TRUE(p.ech->payload.size() == 144 || p.ech->payload.size() == 176 || p.ech->payload.size() == 208 ||
              p.ech->payload.size() == 240);
  // Three private keys must be kept until the server chooses: the hybrid's X25519 half, the plain
  // X25519 key and the ML-KEM key.
  EXPECT_TRUE(hello->HybridX25519PrivateKey().has_value());
  EXPECT_TRUE(hello->X25519PrivateKey().has_value());
  EXPECT_NE(hello->FindShare(group::kX25519MlKem768)->MlKemPrivateKey(), nullptr);
}

TEST(ClientHelloTest, ChromiumOrderIsShuffledPerHello) {
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 8; ++i) {
    auto hello = BuildClientHello(DefaultPreset(), {"example.com"});
    std::vector<uint16_t> ids;
    auto parsed = ParseClientHello(hello->raw());
    for (const auto& e : parsed->extensions) ids.push_back(e.id);
    orders.insert(ids);
  }
  EXPECT_GT(orders.size(), 1u);
}

TEST(ClientHelloTest, PatchingRandomAndSessionIdChangesTheRawBytesInPlace) {
  auto hello = BuildClientHello(DefaultPreset(), {"example.com"});
  ASSERT_TRUE(hello.ok());
  // A copy, taken before the patches, because the comparison below needs the bytes as they were
  // built.
  Bytes before = hello->raw();
  std::array<uint8_t, 32> r;
  r.fill(0xab);
  hello->SetRandom(r);
  std::array<uint8_t, 32> sid;
  sid.fill(0xcd);
  ASSERT_TRUE(hello->SetSessionId(sid).ok());
  // Patching in place cannot change a length, so a 16-byte id is refused where the hello has room
  // for 32. The refusal must leave the 0xcd bytes alone too, as the loop below reads them
  // afterwards.
  EXPECT_EQ(hello->SetSessionId(std::array<uint8_t, 16>{}).code(), Code::kConfig);
  const Bytes& after = hello->raw();
  ASSERT_EQ(after.size(), before.size());
  // Goes through the whole message, not just the two patched fields, so a write that strays by one
  // byte on either side is caught.
  for (size_t i = 0; i < after.size(); ++i) {
    if (i >= ClientHello::kRandomOffset && i < ClientHello::kRandomOffset + 32) {
      EXPECT_EQ(after[i], 0xab);
    } else if (i >= ClientHello::kSessionIdOffset && i < ClientHello::kSessionIdOffset + 32) {
      EXPECT_EQ(after[i], 0xcd);
    } else {
      EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
  // Parsing again ties the two fixed offsets to where the parser finds the fields; wrong constants
  // would pass the loop above, which uses those same constants.
  auto p = *ParseClientHello(after);
  EXPECT_EQ(p.random[0], 0xab);
  EXPECT_EQ(p.session_id[31], 0xcd);
}

TEST(ClientHelloTest, RetryKeepsRandomAndSessionIdAndOffersOneShare) {
  auto hello = BuildClientHello(*FindPreset("chrome_100"), {"example.com"});
  ASSERT_TRUE(hello.ok());
  // Filled by BuildRetry with the key generated for the requested group. The caller has to keep
  // it, since the second hello carries only its public part.
  std::optional<KeyShare> share;
  const uint8_t cookie[] = {1, 2, 3};
  auto second = hello->BuildRetry(group::kSecp256r1, cookie, share);
  ASSERT_TRUE(second.ok());
  auto p1 = *ParseClientHello(hello->raw());
  auto p2 = *ParseClientHello(*second);
  EXPECT_TRUE(std::equal(p1.random.begin(), p1.random.end(), p2.random.begin()));
  EXPECT_TRUE(std::equal(p1.session_id.begin(), p1.session_id.end(), p2.session_id.begin()));
  // The retry replaces the first hello's shares with one for the requested group; it does not
  // append to them.
  ASSERT_EQ(p2.key_shares.size(), 1u);
  EXPECT_EQ(p2.key_shares[0].group, group::kSecp256r1);
  // An uncompressed P-256 point: one format byte and two coordinates of 32 bytes each.
  EXPECT_EQ(p2.key_shares[0].key.size(), 65u);
  // The server's cookie has to come back in the second hello.
  EXPECT_TRUE(p2.Has(ext::kCookie));
  EXPECT_FALSE(p2.Has(ext::kPadding));
  EXPECT_EQ(p1.cipher_suites, p2.cipher_suites);  // same GREASE values too
}

TEST(ClientHelloTest, NoSniForIpLiteralsAndAlpnOverride) {
  // server_name carries host names only, so a literal address must leave the extension out. The
  // bracketed IPv6 form, as written in URLs, has to be recognized as well.
  for (const char* ip : {"127.0.0.1", "::1", "[::1]"}) {
    auto hello = BuildClientHello(DefaultPreset(), {ip});
    EXPECT_FALSE(ParseClientHello(hello->raw())->Has(ext::kServerName)) << ip;
  }
  // The ALPN option has three states: unset keeps the preset's protocols, as in the other tests; a
  // list replaces them; an empty list drops the extension altogether.
  HelloOptions o{"example.com", std::vector<std::string>{"http/1.1"}};
  auto one = BuildClientHello(DefaultPreset(), o);
  EXPECT_EQ(ParseClientHello(one->raw())->alpn, std::vector<std::string>{"http/1.1"});
  o.alpn = std::vector<std::string>{};
  auto none = BuildClientHello(DefaultPreset(), o);
  EXPECT_FALSE(ParseClientHello(none->raw())->Has(ext::kAlpn));
}

TEST(ClientHelloTest, SeededRandomGivesTheSameHello) {
  auto seeded = [](uint32_t seed) {
    auto gen = std::make_shared<std::mt19937>(seed);
    return [gen](std::span<uint8_t> out) {
      for (auto& b : out) b = static_cast<uint8_t>((*gen)());
    };
  };
  HelloSpec spec = *FindPreset("chrome_112");
  spec.key_shares = {kGrease};  // key generation is not seeded; leave it out
  auto a = BuildClientHello(spec, {"example.com", std::nullopt, seeded(7)});
  auto b = BuildClientHello(spec, {"example.com", std::nullopt, seeded(7)});
  EXPECT_EQ(a->raw(), b->raw());
}

// A source that gives the same bytes for the same seed; the standard fixes
// mt19937's sequence, so the bytes are the same on every platform.
RandomSource Seeded(uint32_t seed) {
  // The generator sits behind a shared_ptr so that copies of the returned source go on with one
  // sequence; a generator held by value would make each copy start again with the same bytes. Each
  // output byte takes one draw and keeps its low eight bits.
  auto gen = std::make_shared<std::mt19937>(seed);
  return [gen](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>((*gen)());
  };
}

// Asks the template, not a built hello, so it is also true for extensions that a hello may leave
// out, such as padding.
bool Listed(const HelloSpec& s, uint16_t id) {
  return std::find(s.extensions.begin(), s.extensions.end(), id) != s.extensions.end();
}

// Whether 32 bytes are the canonical little-endian u-coordinate of a point
// on Curve25519 itself (u^3 + 486662 u^2 + u a square mod 2^255 - 19), not
// on its twist.
bool OnCurve25519(ByteSpan enc) {
  // A u-coordinate needs 255 bits, so in a canonical encoding the top bit of the last byte is
  // clear. X25519 ignores that bit on input, which is why it has to be tested here explicitly.
  if (enc.size() != 32 || (enc[31] & 0x80) != 0) return false;
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
  auto bn = [] { return std::unique_ptr<BIGNUM, void (*)(BIGNUM*)>(BN_new(), BN_free); };
  auto p = bn(), u = bn(), rhs = bn(), t = bn(), e = bn(), a = bn();
  // Builds p = 2^255 - 19 by shifting 1 and subtracting.
  BN_one(p.get());
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_lebin2bn(enc.data(), 32, u.get());
  // Values from p up to 2^255 - 1 fit into 255 bits but repeat a smaller coordinate, so they are
  // not canonical.
  if (BN_cmp(u.get(), p.get()) >= 0) return false;
  BN_set_word(a.get(), 486662);
  BN_add(t.get(), u.get(), a.get());                       // u + A
  BN_mod_mul(t.get(), t.get(), u.get(), p.get(), ctx.get());  // u^2 + A u
  BN_add_word(t.get(), 1);                                 // u^2 + A u + 1
  // Multiplying by u once more completes the right-hand side, u^3 + A u^2 + u mod p.
  BN_mod_mul(rhs.get(), t.get(), u.get(), p.get(), ctx.get());
  // Zero is the square of zero, so u = 0 is on the curve. Without this case it would be refused,
  // because the power below would give 0 and not 1.
  if (BN_is_zero(rhs.get())) return true;
  // The exponent is (p - 1) / 2; p is odd, so the shift loses nothing. For a nonzero value the
  // power is 1 for a square and p - 1 for a non-square.
  BN_sub(e.get(), p.get(), BN_value_one());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), rhs.get(), e.get(), p.get(), ctx.get());  // Euler's criterion
  return BN_is_one(t.get());
}

// Checks the helper on known inputs first, because the test after it draws its conclusion from
// nothing but the helper's counts.
TEST(EchGreaseTest, OnCurveCheckTellsCurveFromTwist) {
  uint8_t nine[32] = {9};  // the base point
  EXPECT_TRUE(OnCurve25519(nine));
  uint8_t two[32] = {2};  // 8 + 4A + 2 is not a square mod p: the twist
  EXPECT_FALSE(OnCurve25519(two));
  // The same coordinate as the base point with the top bit set, so only the encoding rule can
  // refuse it.
  uint8_t top[32] = {9};
  top[31] = 0x80;
  EXPECT_FALSE(OnCurve25519(top));
}

// Chrome's GREASE ECH carries a real X25519 public key, so every enc lies on
// the curve with the top bit clear; NSS sends random bytes, so Firefox's
// land on the twist or have the top bit set about as often as not.
TEST(EchGreaseTest, EncIsAPublicKeyWhereTheBrowserSendsOneAndRandomElsewhere) {
  // Random bytes have the top bit clear and lie on the curve about one time in four. That all 96
  // would pass, or that none would have the top bit set, is too unlikely to make the test flaky.
  constexpr int kHellos = 96;
  size_t presets = 0;
  for (const HelloSpec* spec : AllPresets()) {
    if (!Listed(*spec, ext::kEncryptedClientHello)) continue;
    SCOPED_TRACE(spec->name);
    ++presets;
    // True when the name starts with "firefox"; a preset's name thus decides which behavior is
    // demanded of it.
    bool random = spec->name.rfind("firefox", 0) == 0;
    EXPECT_EQ(spec->ech_grease.enc, random ? EchEnc::kRandom : EchEnc::kX25519PublicKey);
    int on_curve = 0, top_bit = 0;
    std::set<Bytes> seen;
    for (int i = 0; i < kHellos; ++i) {
      auto hello = BuildClientHello(*spec, {"example.com"});
      ASSERT_TRUE(hello.ok());
      auto p = ParseClientHello(hello->raw());
      ASSERT_TRUE(p.ok() && p->ech.has_value());
      ASSERT_EQ(p->ech->enc.size(), 32u);
      // The bool counts as 0 or 1. OnCurve25519 also refuses a set top bit, so a hello counted in
      // top_bit is not counted here.
      on_curve += OnCurve25519(p->ech->enc);
      top_bit += (p->ech->enc[31] & 0x80) != 0;
      seen.emplace(p->ech->enc.begin(), p->ech->enc.end());
    }
    EXPECT_EQ(seen.size(), size_t{kHellos});  // fresh per hello
    if (random) {
      // Bounds, not expected numbers: one set top bit and one failed curve check are enough to
      // tell random bytes from real public keys.
      EXPECT_GT(top_bit, 0);
      EXPECT_LT(on_curve, kHellos);
    } else {
      EXPECT_EQ(on_curve, kHellos);
      EXPECT_EQ(top_bit, 0);
    }
  }
  // Guards against a loop that skips everything: if the presets lost their ECH extension, the
  // checks above would pass without running.
  EXPECT_GE(presets, 6u);  // chrome 120, 120_pq, 131, 133; firefox 120, 148
}

// NSS uses one X25519 key for the plain share and the hybrid's X25519 half;
// BoringSSL (Chrome and its kin) and Apple draw two.
TEST(KeyShareReuseTest, FirefoxSharesTheX25519KeyOthersKeepTwo) {
  size_t checked = 0;
  for (const HelloSpec* spec : AllPresets()) {
    bool hybrid = std::count(spec->key_shares.begin(), spec->key_shares.end(), group::kX25519MlKem768) != 0;
    bool plain = std::count(spec->key_shares.begin(), spec->key_shares.end(), group::kX25519) != 0;
    // Reuse is a question only where both groups are offered, so other presets are passed over and
    // not counted.
    if (!hybrid || !plain) continue;
    SCOPED_TRACE(spec->name);
    ++checked;
    bool shared = spec->name.rfind("firefox", 0) == 0;
    for (int i = 0; i < 4; ++i) {
      auto hello = BuildClientHello(*spec, {"example.com"});
      ASSERT_TRUE(hello.ok());
      auto p = *ParseClientHello(hello->raw());
      ByteSpan x, hx;
      for (const auto& s : p.key_shares) {
        if (s.group == group::kX25519) x = s.key;
        // The X25519 half is the end of the hybrid share, after the 1184 bytes of ML-KEM key.
        if (s.group == group::kX25519MlKem768) hx = s.key.subspan(s.key.size() - 32);
      }
      ASSERT_EQ(x.size(), 32u);
      ASSERT_EQ(hx.size(), 32u);
      // The public halves and the private keys must both agree with the expected sharing.
      // Comparing only the sent bytes would not show which private keys the hello kept.
      EXPECT_EQ(std::equal(x.begin(), x.end(), hx.begin(), hx.end()), shared);
      EXPECT_EQ(hello->X25519PrivateKey() == hello->HybridX25519PrivateKey(), shared);
      // Both shares still complete a key exchange with their own halves.
      auto peer = KeyShare::Generate(group::kX25519);
      auto a = hello->FindShare(group::kX25519)->Agree(peer->public_key());
      auto b = peer->Agree(x);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(*a, *b);
    }
  }
  // A lower bound, so that new presets can be added without touching it while an empty run still
  // fails.
  EXPECT_GE(checked, 4u);  // firefox_148, chrome_131, chrome_133, the Apple hybrids
}

// Skips whatever is not a hex digit, so line breaks and spaces in a recording do not matter, and
// then reads digits in pairs: "0a\n1b" gives the bytes 0a and 1b. A single digit left at the end
// is dropped.
Bytes FromHex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Two lowercase digits per byte and a line break after every 32 bytes, which FromHex skips when it
// reads the text back. The buffer holds the two digits and the terminating zero.
std::string ToHex(ByteSpan b) {
  std::string out;
  char buf[3];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", b[i]);
    out += buf;
    if (i % 32 == 31) out += '\n';
  }
  return out;
}

// With a fixed random source nothing of a hello is left to chance: GREASE,
// order, ECH, random, session id and every key share come out byte for byte
// as recorded. Chrome 133 covers the shuffle, the hybrid and the ECH key;
// Firefox 148 the shared X25519 key, P-256 and random ECH bytes.
TEST(ClientHelloTest, AFixedRandomSourcePinsTheWholeHello) {
  for (const char* name : {"chrome_133", "firefox_148"}) {
    SCOPED_TRACE(name);
    // The seed belongs to the recorded files: with another seed, or if the builder drew its random
    // bytes in another order, both recordings would have to be made again.
    auto hello = BuildClientHello(*FindPreset(name), {"example.com", std::nullopt, Seeded(20261216)});
    ASSERT_TRUE(hello.ok());
    std::string path = std::string(TIVANE_SOURCE_DIR) + "/platform/tests/tls/data/" + name + "_seeded.hex";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // A file that cannot be opened leaves the text empty, so it shows up below as a difference
    // from 0 bytes.
    Bytes want = FromHex(text.str());
    if (hello->raw() != want) {
      // Saves the hello just built in the recording's own format, so the two files can be compared
      // directly. ADD_FAILURE does not end the test, so the second preset is still checked after
      // the first one fails.
      std::string got = ::testing::TempDir() + name + "_seeded.hex";
      std::ofstream(got) << ToHex(hello->raw());
      ADD_FAILURE() << "the hello differs from " << path << " (" << want.size() << " bytes); this build's ("
                    << hello->raw().size() << " bytes) is in " << got;
    }
  }
}

// Every preset, the key shares included: one seed gives one hello, another seed another.
TEST(ClientHelloTest, TheRandomSourceReachesEveryPartOfEveryPreset) {
  for (const HelloSpec* spec : AllPresets()) {
    SCOPED_TRACE(spec->name);
    // Each build gets its own source. Drawing moves a generator forward, so passing one source to
    // both builds would give b later bytes than a even with the same seed.
    auto a = BuildClientHello(*spec, {"example.com", std::nullopt, Seeded(1)});
    auto b = BuildClientHello(*spec, {"example.com", std::nullopt, Seeded(1)});
    auto c = BuildClientHello(*spec, {"example.com", std::nullopt, Seeded(2)});
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(a->raw(), b->raw());
    EXPECT_NE(a->raw(), c->raw());
    auto pa = *ParseClientHello(a->raw());
    auto pc = *ParseClientHello(c->raw());
    for (size_t i = 0; i < pa.key_shares.size(); ++i) {
      // A GREASE share is a single byte, which two seeds could easily have in common.
      if (IsGrease(pa.key_shares[i].group)) continue;
      const auto& ka = pa.key_shares[i].key;
      const auto& kc = pc.key_shares[i].key;
      // Looks at each real key by itself. The random field alone already makes the whole hellos
      // differ, so a key generated outside the given source would otherwise go unnoticed.
      EXPECT_FALSE(std::equal(ka.begin(), ka.end(), kc.begin(), kc.end())) << pa.key_shares[i].group;
    }
    // The retry's share comes from the same source.
    for (uint16_t g : {group::kSecp256r1, group::kSecp384r1, group::kSecp521r1, group::kX25519MlKem768}) {
      std::optional<KeyShare> sa, sb;
      // Both hellos have drawn the same amount so far and make their retries in the same order, so
      // their sources stay in step. An extra draw on only one side would shift all later keys.
      ASSERT_TRUE(a->BuildRetry(g, {}, sa).ok());
      ASSERT_TRUE(b->BuildRetry(g, {}, sb).ok());
      EXPECT_EQ(sa->public_key(), sb->public_key()) << g;
    }
  }
}

TEST(RandomizedHelloTest, ASeedFixesTheShapeAndTunedWeightsKeepTls13AndX25519First) {
  std::set<std::vector<uint16_t>> shapes;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    // Two separate calls with one seed must agree, so a seed is enough to bring a shape back. Only
    // the spec is fixed by it; the hello built below gets no source of its own.
    HelloSpec a = RandomizedSpec(seed, TunedRandomizedWeights(), true);
    HelloSpec b = RandomizedSpec(seed, TunedRandomizedWeights(), true);
    EXPECT_EQ(a.extensions, b.extensions);
    EXPECT_EQ(a.cipher_suites, b.cipher_suites);
    shapes.insert(a.extensions);
    EXPECT_NE(std::find(a.supported_versions.begin(), a.supported_versions.end(), kTls13), a.supported_versions.end());
    // A GREASE entry may come ahead of the real shares, so the check looks at the first group that
    // is not the placeholder.
    auto first = std::find_if(a.key_shares.begin(), a.key_shares.end(), [](uint16_t g) { return g != kGrease; });
    EXPECT_EQ(*first, group::kX25519);
    auto hello = BuildClientHello(a, {"example.com"});
    ASSERT_TRUE(hello.ok());
    // Any random shape must also be a hello that the parser accepts, with suites and protocols as
    // the spec lists them.
    auto p = ParseClientHello(hello->raw());
    ASSERT_TRUE(p.ok()) << p.err().ToString();
    EXPECT_EQ(Normalized(p->cipher_suites), a.cipher_suites);
    EXPECT_EQ(p->alpn, a.alpn);
  }
  // Counts distinct extension lists over the 20 seeds; a generator that paid no attention to its
  // seed would leave one.
  EXPECT_GT(shapes.size(), 5u);
  // The last argument decides on ALPN; with false the extension must be missing from the template
  // itself.
  HelloSpec no_alpn = RandomizedSpec(3, TunedRandomizedWeights(), false);
  EXPECT_EQ(std::count(no_alpn.extensions.begin(), no_alpn.extensions.end(), ext::kAlpn), 0);
}

TEST(ClientHelloParserTest, RejectsMalformedHellos) {
  auto hello = BuildClientHello(*FindPreset("firefox_105"), {"example.com"});
  Bytes good = hello->raw();
  ASSERT_TRUE(ParseClientHello(good).ok());
  // Loses its last byte while its header still states the old length.
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  // Bytes 1 to 3 of a handshake message are its length, high byte first, so this claims one byte
  // more than follows.
  Bytes long_length = good;
  long_length[3] += 1;
  // The first extension (server_name) written twice: duplicates are refused.
  auto p = *ParseClientHello(good);
  Bytes dup = good;
  // The parsed body is a view into good, so subtracting the pointers gives its offset. The
  // extension begins four bytes earlier, with two bytes of id and two of length.
  size_t ext_at = static_cast<size_t>(p.extensions[0].body.data() - good.data()) - 4;
  size_t ext_len = 4 + p.extensions[0].body.size();
  // The bytes are copied from good and not from dup, because a vector may not insert a range of
  // itself.
  dup.insert(dup.begin() + static_cast<std::ptrdiff_t>(ext_at), good.begin() + static_cast<std::ptrdiff_t>(ext_at),
             good.begin() + static_cast<std::ptrdiff_t>(ext_at + ext_len));
  // Both lengths around the copy are corrected, the message's here and the extension list's below,
  // so that the repeated id is the only thing left to refuse. With stale lengths the parser would
  // stop at those, and the duplicate check would go untested.
  size_t body = dup.size() - 4;
  dup[1] = static_cast<uint8_t>(body >> 16), dup[2] = static_cast<uint8_t>(body >> 8), dup[3] = static_cast<uint8_t>(body);
  // The two bytes right before the first extension hold the length of the whole list.
  size_t exts_len_at = ext_at - 2;
  size_t exts_len = (size_t{good[exts_len_at]} << 8 | good[exts_len_at + 1]) + ext_len;
  dup[exts_len_at] = static_cast<uint8_t>(exts_len >> 8), dup[exts_len_at + 1] = static_cast<uint8_t>(exts_len);
  // All four have to fail as decoding errors; good was accepted above, so each refusal comes from
  // the one change made to it.
  for (const Bytes* b : {&truncated, &trailing, &long_length, &dup}) {
    auto r = ParseClientHello(*b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().code(), Code::kDecode) << r.err().ToString();
  }
}

}  // namespace
}  // namespace tivane::platform::tls
