/*
 * Checks that UpdateManifest::open turns a signed JSON payload into an AppVersionInfo record and
 * refuses it when a rule is broken. The fixture makes its keys once per suite; sign() wraps a
 * payload text in an envelope, and open() runs it against the suite's key table at a fixed time.
 * One table patches the payload before signing, so the signature fits and the payload rules
 * decide. The other spoils the envelope, signature, keys or platform, or signs unfit text. The
 * last test covers the length limit and the built-in tables.
 */
#include <gtest/gtest.h>

#include <functional>

#include "TivaneKit/signature.h"
#include "TivaneKit/update_manifest.h"
#include "TivaneKit/update_policy.h"
#include "testutil/openssl_signer.h"

namespace tivane::kit {
namespace {

// A fixed clock, so the payload dates keep their distance from the limits as real time moves on.
constexpr int64_t kNow = 1772366400;
const std::string kSha(64, 'a');

// Swaps the first match only. A missing pattern fails the running test but returns the text
// unchanged, so a change in the JSON layout cannot silently turn a case into a test of the
// unmodified payload.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

class UpdateManifestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signer_ = new testing::OpensslSigner();
    signer_->makeKey("u1");
    signer_->makeKey("other");
    signer_->makeKey("p384", "secp384r1");
    // Only u1 enters the shared table. The other two keys make signatures that do not belong to
    // it.
    keys_ = {{"u1", signer_->publicKeyBase64("u1")}};
  }
  static void TearDownTestSuite() {
    delete signer_;
    signer_ = nullptr;
  }

  // The base payload that the tests patch. It was issued an hour before kNow and expires 30 days
  // after it, which leaves room to move either date to its limit.
  static Json payload() {
    return {{"schema", 1},
            {"platform", "macos"},
            {"version", "2.4.1"},
            {"minimum", "2.0"},
            {"file", "Tivane-VPN-macOS-arm64.dmg"},
            {"sha256", kSha},
            {"size", 1000},
            {"notes", {{"en", "Faster connects."}, {"id", "Sambungan lebih cepat."}}},
            {"issued", kNow - 3600},
            {"expires", kNow + 86400 * 30}};
  }

  // The signature covers the context line followed by the text, while the envelope carries the
  // text alone, so the reader has to put the context back before checking. The key id stays u1
  // whichever key signs, which lets a case pair a wrong key with a known id.
  static SignedManifest sign(const std::string& text, const std::string& signer = "u1",
                             const std::string& context = "tivane-update-v1\n") {
    auto sig = signer_->sign(signer, context + text);
    return {"u1", encodeBase64(std::vector<uint8_t>(text.begin(), text.end())), encodeBase64(sig)};
  }

  // The 0.9 s puts the clock between two whole seconds. Rounding it up to kNow + 1 would refuse an
  // expiry of kNow + 1 and admit an issue time of kNow + 86401; the table below expects the
  // opposite of both.
  static std::optional<AppVersionInfo> open(const std::optional<SignedManifest>& m,
                                            const std::map<std::string, std::string>& keys = keys_,
                                            std::string_view platform = "macos", int64_t now = kNow) {
    return UpdateManifest::open(m, platform, Date::fromUnix(static_cast<double>(now) + 0.9), keys);
  }

  static testing::OpensslSigner* signer_;
  static std::map<std::string, std::string> keys_;
};

testing::OpensslSigner* UpdateManifestTest::signer_ = nullptr;
std::map<std::string, std::string> UpdateManifestTest::keys_;

TEST_F(UpdateManifestTest, ValidManifestBecomesTheRecord) {
  auto info = open(sign(payload().dump()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->latest, "2.4.1");
  EXPECT_EQ(info->minimum, "2.0");
  EXPECT_EQ(info->url, "/downloads/Tivane-VPN-macOS-arm64.dmg");
  EXPECT_EQ(info->sha256, kSha);
  EXPECT_EQ(info->size, 1000);
  ASSERT_TRUE(info->notes);
  EXPECT_EQ(info->notes->at("en"), "Faster connects.");
  EXPECT_TRUE(UpdatePolicy::usable(*info));

  // The record's JSON form reads back.
  EXPECT_EQ(decodeJson<AppVersionInfo>(encodeJson(*info)), *info);
  // The manifest's JSON: absent and null keys read as absent.
  EXPECT_EQ(decodeJson<SignedManifest>(R"({"keyId":null,"payload":"eA=="})"),
            (SignedManifest{std::nullopt, "eA==", std::nullopt}));
  // Empty optionals are left out of the JSON instead of being written as null.
  EXPECT_EQ(encodeJson(SignedManifest{"u1", std::nullopt, std::nullopt}), R"({"keyId":"u1"})");
}

// Limits are tested on both sides of the edge. The validity span may be 400 days, 400 * 86400 =
// 34560000 seconds, and not one second more. A note of 499 x and one accented e is 500 units but
// 501 UTF-8 bytes and passes, so the note limit does not count bytes. A size of 1000.0 passes as a
// whole number, while 1000.5, text and true are refused.
TEST_F(UpdateManifestTest, PayloadRulesTable) {
  struct Case {
    const char* name;
    std::function<void(Json&)> patch;
    bool accepted;
    // Left null where acceptance is all the row has to show.
    std::function<void(const AppVersionInfo&)> check = nullptr;
  } cases[] = {
      {"minimum null", [](Json& p) { p["minimum"] = nullptr; }, true,
       [](const AppVersionInfo& i) { EXPECT_FALSE(i.minimum); }},
      {"minimum missing", [](Json& p) { p.erase("minimum"); }, false},
      {"minimum with a letter", [](Json& p) { p["minimum"] = "2.a"; }, false},
      {"notes null", [](Json& p) { p["notes"] = nullptr; }, true, [](const AppVersionInfo& i) { EXPECT_FALSE(i.notes); }},
      {"notes empty", [](Json& p) { p["notes"] = Json::object(); }, true,
       [](const AppVersionInfo& i) { EXPECT_FALSE(i.notes); }},
      {"notes foreign", [](Json& p) { p["notes"] = {{"fr", "x"}}; }, true,
       [](const AppVersionInfo& i) { EXPECT_FALSE(i.notes); }},
      {"notes en only", [](Json& p) { p["notes"] = {{"en", "x"}, {"id", nullptr}}; }, true,
       [](const AppVersionInfo& i) { EXPECT_EQ(i.notes->size(), 1u); }},
      {"note a number", [](Json& p) { p["notes"] = {{"en", 5}}; }, false},
      {"note 500 units", [](Json& p) { p["notes"] = {{"en", std::string(499, 'x') + "\u00E9"}}; }, true},
      {"note 501 units", [](Json& p) { p["notes"] = {{"en", std::string(500, 'x') + "\u00E9"}}; }, false},
      {"notes missing", [](Json& p) { p.erase("notes"); }, false},
      {"notes a list", [](Json& p) { p["notes"] = Json::array(); }, false},
      {"sha256 upper case", [](Json& p) { p["sha256"] = std::string(64, 'A'); }, false},
      {"sha256 63 digits", [](Json& p) { p["sha256"] = std::string(63, 'a'); }, false},
      {"size at the limit", [](Json& p) { p["size"] = 314572800; }, true},
      {"size over the limit", [](Json& p) { p["size"] = 314572801; }, false},
      {"size 0", [](Json& p) { p["size"] = 0; }, false},
      {"size as text", [](Json& p) { p["size"] = "1000"; }, false},
      {"size true", [](Json& p) { p["size"] = true; }, false},
      {"size 1000.0", [](Json& p) { p["size"] = 1000.0; }, true, [](const AppVersionInfo& i) { EXPECT_EQ(i.size, 1000); }},
      {"size 1000.5", [](Json& p) { p["size"] = 1000.5; }, false},
      {"four groups", [](Json& p) { p["version"] = "1.2.3.4"; }, true},
      {"five groups", [](Json& p) { p["version"] = "1.2.3.4.5"; }, false},
      {"group with a letter", [](Json& p) { p["version"] = "1.2a"; }, false},
      {"leading letter", [](Json& p) { p["version"] = "v1.2"; }, false},
      {"seven digits", [](Json& p) { p["version"] = "1234567"; }, false},
      {"version a number", [](Json& p) { p["version"] = 2; }, false},
      {"schema 2", [](Json& p) { p["schema"] = 2; }, false},
      {"schema 1.0", [](Json& p) { p["schema"] = 1.0; }, true},
      {"another platform", [](Json& p) { p["platform"] = "windows"; }, false},
      {"another file", [](Json& p) { p["file"] = "Tivane-VPN-Windows-Setup-x64.exe"; }, false},
      {"issued equals expires", [](Json& p) { p["issued"] = p["expires"]; }, false},
      {"validity 400 days", [](Json& p) { p["issued"] = p["expires"].get<int64_t>() - 34560000; }, true},
      {"validity one second more", [](Json& p) { p["issued"] = p["expires"].get<int64_t>() - 34560001; }, false},
      {"issued a day ahead", [](Json& p) { p["issued"] = kNow + 86400; }, true},
      {"issued a day and a second ahead", [](Json& p) { p["issued"] = kNow + 86401; }, false},
      {"expires now", [](Json& p) { p["expires"] = kNow; }, false},
      {"expires a second later", [](Json& p) { p["expires"] = kNow + 1; }, true},
      {"issued missing", [](Json& p) { p.erase("issued"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json p = payload();
    c.patch(p);
    auto info = open(sign(p.dump()));
    EXPECT_EQ(info.has_value(), c.accepted);
    if (info && c.check) c.check(*info);
  }
}

TEST_F(UpdateManifestTest, EnvelopeAndSignatureRules) {
  const std::string text = payload().dump();
  const SignedManifest good = sign(text);
  auto with = [&](std::function<void(SignedManifest&)> patch) {
    SignedManifest m = good;
    patch(m);
    return m;
  };
  // Picks a letter that differs from the one in place and is still in the base64 alphabet, so the
  // text decodes and the altered bytes reach the later checks.
  auto flipChar = [](std::string s, size_t at) {
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  std::vector<uint8_t> der = *decodeBase64(*good.signature);
  std::vector<uint8_t> longForm = der;
  // Writes the outer length in long form: a header of hex 30 46 becomes 30 81 46. BER permits
  // both, but DER allows just the shortest form for a length under 128.
  longForm.insert(longForm.begin() + 1, 0x81);

  // The p384 row lists that very key under u1, so the signature fits and the curve is what
  // disqualifies it. The row for issued turns "issued":1772362800 into
  // "issued":-1e999,"x":1772362800, which stays well-formed JSON while the number exceeds the
  // range of a double. The context rows sign with the right key over the wrong bytes.
  struct Case {
    const char* name;
    std::optional<SignedManifest> manifest;
    std::map<std::string, std::string> keys = UpdateManifestTest::keys_;
    std::string platform = "macos";
  } cases[] = {
      {"absent", std::nullopt},
      {"no key id", with([](SignedManifest& m) { m.keyId.reset(); })},
      {"no payload", with([](SignedManifest& m) { m.payload.reset(); })},
      {"no signature", with([](SignedManifest& m) { m.signature.reset(); })},
      {"key id u2", with([](SignedManifest& m) { m.keyId = "u2"; })},
      {"empty key table", good, {}},
      {"platform linux", good, UpdateManifestTest::keys_, "linux"},
      {"payload byte flipped", with([&](SignedManifest& m) { m.payload = flipChar(*m.payload, 10); })},
      {"signature byte flipped", with([&](SignedManifest& m) { m.signature = flipChar(*m.signature, 12); })},
      {"line break in payload",
       with([](SignedManifest& m) { m.payload = m.payload->substr(0, 8) + "\n" + m.payload->substr(8); })},
      {"space in signature",
       with([](SignedManifest& m) { m.signature = m.signature->substr(0, 8) + " " + m.signature->substr(8); })},
      {"unpadded payload", with([](SignedManifest& m) {
         while (!m.payload->empty() && m.payload->back() == '=') m.payload->pop_back();
         // A payload that had no padding still has a length divisible by four; it loses one more
         // character, so the text ends in an incomplete group either way.
         if (m.payload->size() % 4 == 0) m.payload = m.payload->substr(0, m.payload->size() - 1);
       })},
      {"non-canonical DER", with([&](SignedManifest& m) { m.signature = encodeBase64(longForm); })},
      {"signed by another key", sign(text, "other")},
      {"signed without the context", sign(text, "u1", "")},
      {"context without its line feed", sign(text, "u1", "tivane-update-v1")},
      {"key on another curve", sign(text, "p384"), {{"u1", signer_->publicKeyBase64("p384")}}},
      {"non-finite size", sign(replaced(text, "\"size\":1000", "\"size\":1e400"))},
      {"non-finite issued", sign(replaced(text, "\"issued\":", "\"issued\":-1e999,\"x\":"))},
      {"an array", sign("[1]")},
      {"a text", sign("\"x\"")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(UpdateManifest::open(c.manifest, c.platform, Date::fromUnix(kNow), c.keys)) << c.name;
  }
  // The untouched manifest opens, which shows that the refusals above come from the changes and
  // not from a bad starting point.
  EXPECT_TRUE(open(good));
}

TEST_F(UpdateManifestTest, LengthLimits) {
  // Padding inside the notes' ignored keys brings the base64 text to the
  // exact length wanted.
  auto sized = [&](size_t target) {
    Json p = payload();
    p["pad"] = "";
    std::string text = p.dump();
    // Grows an extra top-level key one byte at a time. Base64 length moves in steps of four, so
    // 8192 is met exactly, first at 6142 bytes of text, while 8193 is passed over and the loop
    // ends at 8196.
    while (encodeBase64(std::vector<uint8_t>(text.begin(), text.end())).size() < target) {
      p["pad"] = p["pad"].get<std::string>() + "x";
      text = p.dump();
    }
    return sign(text);
  };
  SignedManifest at = sized(8192);
  ASSERT_EQ(at.payload->size(), 8192u);
  // Also shows that an unknown payload key is tolerated.
  EXPECT_TRUE(open(at));
  SignedManifest over = sized(8193);
  ASSERT_GT(over.payload->size(), 8192u);
  EXPECT_FALSE(open(over));

  SignedManifest m = sign(payload().dump());
  m.signature = std::string(512, 'A');  // within the length: refused by the signature check
  EXPECT_FALSE(open(m));
  EXPECT_EQ(UpdateManifest::files().at("macos"), "Tivane-VPN-macOS-arm64.dmg");
  // Checks the length of the built-in key's text, not its content.
  EXPECT_EQ(UpdateManifest::keys().at("u1").size(), 124u);
}

}  // namespace
}  // namespace tivane::kit
