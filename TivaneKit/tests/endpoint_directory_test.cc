/*
 * Builds signed endpoint documents, breaks them in chosen ways and checks what the verifier, the
 * cache store and the background refresh make of them. A test takes a valid Spec, changes it, has
 * build() sign and wrap it, and passes the text to accepted() or serves it to a DirectoryStore.
 * Changes to the payloads come before signing, while patchTop works on the finished wrapper, which
 * separates broken rules from broken signatures. The signing keys are shared by the tests of a
 * suite, and time is passed in as a fixed instant except in the last test. Further tests cover the
 * integer, signature and base64 rules these documents rest on, and the last one destroys a
 * directory object while its download hangs.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "TivaneKit/directory_store.h"
#include "TivaneKit/endpoint_directory.h"
#include "TivaneKit/http_session.h"
#include "TivaneKit/signature.h"
#include "testutil/nginx.h"
#include "testutil/openssl_signer.h"
#include "testutil/python.h"

namespace tivane::kit {
namespace {

// 2026-03-01T12:00:00Z. Validity limits are written relative to this instant and it is handed to
// the code under test, so the one-second edges do not depend on when the tests run.
constexpr int64_t kNow = 1772366400;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string b64(const std::string& s) { return encodeBase64(bytes(s)); }

// A document under construction: payloads as JSON, signing keys by name.
struct Spec {
  // Lists the keys that may sign the directory, by key id. It is signed by the root key unless a
  // case changes authoritySigner.
  Json authority;
  Json directory;
  // The signers are chosen apart from the keys the payloads name, so a case can sign with a real
  // key that is the wrong one for the role.
  std::string authoritySigner = "root";
  std::string directorySigner = "k1";
  std::string authorityText;  // when set, the payload bytes as written
  // Runs after signing, so what it changes is not covered by a new signature.
  std::function<void(Json&)> patchTop;
};

// The signer and key texts are static because they belong to the suite, not to one test. A derived
// fixture forms a suite of its own and runs the set-up again with new keys.
class DirectoryFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each suite of this fixture makes fresh keys, so their texts go too.
    keys_.clear();
    signer_ = new testing::OpensslSigner();
    for (const char* k : {"root", "k1", "k2"}) signer_->makeKey(k);
    // These two lie on curves other than P-256. The cases that use them list the key and sign with
    // it properly, which leaves the curve as the reason for the refusal.
    signer_->makeKey("p384", "secp384r1");
    signer_->makeKey("k256", "secp256k1");
  }
  static void TearDownTestSuite() {
    delete signer_;
    signer_ = nullptr;
  }

  static std::string key(const std::string& name) {
    // Each public key is asked of the signer once per suite. An entry kept from an earlier suite
    // would name a key the new signer no longer signs with.
    auto it = keys_.find(name);
    if (it != keys_.end()) return it->second;
    return keys_[name] = signer_->publicKeyBase64(name);
  }

  // The valid starting point of the tables. Authority version 3 and directory version 5 leave room
  // for lower and higher versions, and the directory is valid from 60 s before kNow until a day
  // after it.
  Spec base() {
    Spec s;
    s.authority = {{"schema", 1}, {"version", 3}, {"expires", kNow + 86400 * 40}, {"keys", {{"k1", key("k1")}}}};
    s.directory = {{"schema", 1},
                   {"version", 5},
                   {"keyId", "k1"},
                   {"issued", kNow - 60},
                   {"expires", kNow + 86400},
                   {"origins", {"https://api.example.net/v1", "https://203.0.113.9:8443/v1"}}};
    return s;
  }

  std::string build(const Spec& s) {
    std::string a = s.authorityText.empty() ? s.authority.dump() : s.authorityText;
    std::string d = s.directory.dump();
    // The signature covers a prefix naming the kind, then the raw payload before base64, as in
    // "tivane-api-directory-v1\n{...}". A signature made for an authority therefore does not fit a
    // directory with the same bytes.
    auto sig = [&](const std::string& who, const std::string& kind, const std::string& payload) {
      return encodeBase64(signer_->sign(who, "tivane-api-" + kind + "-v1\n" + payload));
    };
    Json top = {{"authority", {{"payload", b64(a)}, {"signature", sig(s.authoritySigner, "authority", a)}}},
                {"directory", {{"payload", b64(d)}, {"signature", sig(s.directorySigner, "directory", d)}}}};
    if (s.patchTop) s.patchTop(top);
    return top.dump();
  }

  // True when the document verifies; every kind of refusal is false.
  static bool accepted(const std::string& doc, const std::string* previous = nullptr, bool allowExpired = false,
                       int64_t now = kNow) {
    try {
      std::optional<std::span<const uint8_t>> prev;
      // Declared outside the branch because prev is only a view of these bytes, which have to live
      // until verify returns.
      std::vector<uint8_t> p;
      if (previous) {
        p = bytes(*previous);
        prev = std::span<const uint8_t>(p);
      }
      auto d = bytes(doc);
      DirectoryVerification::verify(d, key("root"), now, prev, allowExpired);
      return true;
    } catch (const std::exception&) {
      // The reason for the refusal is lost here, so a refused case proves its rule only if it
      // differs from an accepted document in that one respect.
      return false;
    }
  }

  static testing::OpensslSigner* signer_;
  static std::map<std::string, std::string> keys_;
};

testing::OpensslSigner* DirectoryFixture::signer_ = nullptr;
std::map<std::string, std::string> DirectoryFixture::keys_;

TEST_F(DirectoryFixture, EdgeTable) {
  struct Case {
    const char* name;
    std::function<void(Spec&)> change;
    bool ok;
    // Differs from ok in two rows: issued at now + 301 and expires at now. Allowing expiry thus
    // waives the comparisons with the clock, while limits between the dates stay, such as the
    // window of at most 31 * 86400 = 2678400 s and an authority that must not expire before its
    // directory.
    bool okExpired;  // with allowExpired
  } cases[] = {
      {"unchanged", [](Spec&) {}, true, true},
      {"issued now + 300", [](Spec& s) { s.directory["issued"] = kNow + 300; }, true, true},
      {"issued now + 301", [](Spec& s) { s.directory["issued"] = kNow + 301; }, false, true},
      {"expires now + 1", [](Spec& s) { s.directory["issued"] = kNow - 10; s.directory["expires"] = kNow + 1; }, true, true},
      {"expires now", [](Spec& s) { s.directory["issued"] = kNow - 10; s.directory["expires"] = kNow; }, false, true},
      {"window 31 days", [](Spec& s) { s.directory["expires"] = kNow - 60 + 2678400; }, true, true},
      {"window 31 days + 1 s", [](Spec& s) { s.directory["expires"] = kNow - 60 + 2678401; }, false, false},
      {"issued = expires", [](Spec& s) { s.directory["issued"] = kNow + 86400; }, false, false},
      {"authority expires with the directory", [](Spec& s) { s.authority["expires"] = kNow + 86400; }, true, true},
      {"authority expires 1 s before", [](Spec& s) { s.authority["expires"] = kNow + 86399; }, false, false},
      {"no origins", [](Spec& s) { s.directory["origins"] = Json::array(); }, false, false},
      {"8 origins",
       [](Spec& s) {
         s.directory["origins"] = Json::array();
         // The hosts are numbered a0 to a7 to keep them distinct, since a repeated origin is
         // refused by itself and would hide the limit on the count.
         for (int i = 0; i < 8; ++i) s.directory["origins"].push_back("https://a" + std::to_string(i) + ".example/v1");
       },
       true, true},
      {"9 origins",
       [](Spec& s) {
         s.directory["origins"] = Json::array();
         // One origin past the limit, a0 to a8, again without repeats.
         for (int i = 0; i < 9; ++i) s.directory["origins"].push_back("https://a" + std::to_string(i) + ".example/v1");
       },
       false, false},
      {"repeated origin", [](Spec& s) { s.directory["origins"] = {"https://a.example/v1", "https://a.example/v1"}; }, false, false},
      {"version 0", [](Spec& s) { s.directory["version"] = 0; }, false, false},
      {"version 1.0", [](Spec& s) { s.directory["version"] = 1.0; }, true, true},
      {"version 1.5", [](Spec& s) { s.directory["version"] = 1.5; }, false, false},
      {"version as text", [](Spec& s) { s.directory["version"] = "1"; }, false, false},
      {"version true", [](Spec& s) { s.directory["version"] = true; }, false, false},
      {"version 2^53 - 1", [](Spec& s) { s.directory["version"] = 9007199254740991; }, false, false},
      {"version 2^53 - 2", [](Spec& s) { s.directory["version"] = 9007199254740990; }, true, true},
      {"authority schema 2", [](Spec& s) { s.authority["schema"] = 2; }, false, false},
      {"directory schema 2", [](Spec& s) { s.directory["schema"] = 2; }, false, false},
      {"unknown key id", [](Spec& s) { s.directory["keyId"] = "k9"; }, false, false},
      {"a key that is not text", [](Spec& s) { s.authority["keys"]["k2"] = 5; }, false, false},
      {"directory signed by another listed key", [](Spec& s) { s.authority["keys"]["k2"] = key("k2"); s.directorySigner = "k2"; }, false, false},
      {"directory signed by the root", [](Spec& s) { s.directorySigner = "root"; }, false, false},
      {"authority signed by a non-root key", [](Spec& s) { s.authoritySigner = "k1"; }, false, false},
      {"directory key on P-384", [](Spec& s) { s.authority["keys"]["k1"] = key("p384"); s.directorySigner = "p384"; }, false, false},
      {"directory key on secp256k1", [](Spec& s) { s.authority["keys"]["k1"] = key("k256"); s.directorySigner = "k256"; }, false, false},
      {"unknown members are ignored", [](Spec& s) { s.directory["extra"] = {1, 2}; s.patchTop = [](Json& t) { t["x"] = 1; }; }, true, true},
      {"payload with a line break in its base64",
       [](Spec& s) { s.patchTop = [](Json& t) { std::string p = t["directory"]["payload"]; t["directory"]["payload"] = p.substr(0, 8) + "\n" + p.substr(8); }; },
       false, false},
      {"one byte of the payload flipped",
       [](Spec& s) {
         s.patchTop = [](Json& t) {
           auto p = *decodeBase64(t["directory"]["payload"].get<std::string>());
           // Flips a single bit in the middle byte. The result is encoded again, so the base64
           // stays well formed and the refusal cannot come from decoding it.
           p[p.size() / 2] ^= 0x01;
           t["directory"]["payload"] = encodeBase64(p);
         };
       },
       false, false},
      {"signature missing", [](Spec& s) { s.patchTop = [](Json& t) { t["authority"].erase("signature"); }; }, false, false},
      {"directory not an object", [](Spec& s) { s.patchTop = [](Json& t) { t["directory"] = "x"; }; }, false, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a new base(), so changes do not add up across rows.
    Spec s = base();
    c.change(s);
    std::string doc = build(s);
    EXPECT_EQ(accepted(doc), c.ok) << c.name;
    EXPECT_EQ(accepted(doc, nullptr, true), c.okExpired) << c.name << " (expiry allowed)";
  }
}

TEST_F(DirectoryFixture, OriginRule) {
  // The accepted rows share one form: lower-case https, a lower-case host, an optional port and
  // exactly /v1 at the end. Port 65535 passes, while 0, 65536, the leading zero in 099 and a colon
  // without digits fail.
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {
      {"https://api.example.net/v1", true},   {"https://203.0.113.9:8443/v1", true}, {"https://a:65535/v1", true},
      {"https://a/v1", true},                 {"http://api.example.net/v1", false},  {"https://API.example.net/v1", false},
      {"https://a.example/v1/", false},       {"https://a.example/v2", false},       {"https://-a.example/v1", false},
      {"https://a.example-/v1", false},       {"https://.a.example/v1", false},      {"https://a.example./v1", false},
      {"https://a:0/v1", false},              {"https://a:65536/v1", false},         {"https://a:099/v1", false},
      {"https://u@a/v1", false},              {"https://a/v1?x", false},             {"https://a:/v1", false},
      {"https:///v1", false},                 {"HTTPS://a/v1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryVerification::isOrigin(c.origin), c.ok) << c.origin;
}

TEST_F(DirectoryFixture, SizeLimit) {
  Spec s = base();
  std::string doc = build(s);
  // Parsing and dumping the wrapper leaves the signatures valid, because the signed payloads
  // travel inside it as base64 strings.
  Json top = Json::parse(doc);
  // Pad with an ignored member to exactly the limit, then one over.
  top["pad"] = "";
  std::string padded = top.dump();
  // The size measured with an empty pad already includes the member's name and quotes, so each x
  // adds exactly one byte. If that size were 1200, then 32768 - 1200 = 31568 of them would reach
  // the limit.
  top["pad"] = std::string(kMaxDirectoryBytes - padded.size(), 'x');
  std::string exact = top.dump();
  ASSERT_EQ(exact.size(), kMaxDirectoryBytes);
  EXPECT_TRUE(accepted(exact));
  // One x more than before, so the length is the only thing that can turn acceptance into refusal.
  top["pad"] = std::string(kMaxDirectoryBytes - padded.size() + 1, 'x');
  EXPECT_FALSE(accepted(top.dump()));
}

// Versions may stay equal or rise against the previous document, but an equal version requires the
// same payload bytes. Indenting the authority with dump(1) keeps its meaning and changes its
// bytes, and that is enough for a refusal. A raised authority version may come with an unchanged
// directory version.
TEST_F(DirectoryFixture, Rollback) {
  Spec s = base();
  const std::string previous = build(s);
  struct Case {
    const char* name;
    std::function<void(Spec&)> change;
    bool ok;
  } cases[] = {
      {"identical", [](Spec&) {}, true},
      {"higher directory version", [](Spec& s) { s.directory["version"] = 6; }, true},
      {"lower directory version", [](Spec& s) { s.directory["version"] = 4; }, false},
      {"lower authority version", [](Spec& s) { s.authority["version"] = 2; }, false},
      {"same authority version, payload written differently",
       [](Spec& s) { s.authorityText = s.authority.dump(1); }, false},
      {"same directory version, other origins", [](Spec& s) { s.directory["origins"] = {"https://b.example/v1"}; }, false},
      {"higher authority version", [](Spec& s) { s.authority["version"] = 4; }, true},
  };
  for (const auto& c : cases) {
    Spec n = base();
    c.change(n);
    EXPECT_EQ(accepted(build(n), &previous), c.ok) << c.name;
  }
  // An expired previous document is still the baseline; a broken one makes
  // the new document fail.
  Spec old = base();
  old.directory["issued"] = kNow - 86400 * 3;
  old.directory["expires"] = kNow - 86400 * 2;
  // Version 9 lies above the 5 of base() and below the 10 used next, so the two outcomes show that
  // the expired document counts. Its authority is left as in base(), which leaves the directory
  // version to decide.
  old.directory["version"] = 9;
  const std::string expired = build(old);
  EXPECT_FALSE(accepted(expired));
  EXPECT_FALSE(accepted(build(base()), &expired)) << "version 5 after an expired version 9";
  Spec newer = base();
  newer.directory["version"] = 10;
  EXPECT_TRUE(accepted(build(newer), &expired));
  const std::string broken = "{\"authority\":{}}";
  EXPECT_FALSE(accepted(build(newer), &broken));
}

// The value decides, not the notation: 1.0 and 1e3 are integers, 1.5 is not, and booleans or
// quoted digits do not convert. The range ends at 2^53 - 2 on both sides, so 9007199254740991 is
// already out. 18446744073709551615 fits only an unsigned 64-bit type, and 1e300 is whole but far
// beyond int64_t, so the range has to be checked before any cast.
TEST(IntegerRuleTest, Values) {
  struct Case {
    const char* json;
    std::optional<int64_t> expected;
  } cases[] = {{"1", 1},     {"1.0", 1},       {"-9007199254740990", -9007199254740990},
               {"1.5", {}},  {"true", {}},     {"\"1\"", {}},
               {"null", {}}, {"1e3", 1000},    {"9007199254740991", {}},
               {"-9007199254740991", {}},      {"18446744073709551615", {}},
               {"1e300", {}}};
  for (const auto& c : cases) {
    Json j = Json::parse(c.json);
    EXPECT_EQ(DirectoryVerification::integer(&j), c.expected) << c.json;
  }
  // A null pointer is valid input and yields no value, as a JSON null does.
  EXPECT_EQ(DirectoryVerification::integer(nullptr), std::nullopt);
}

// Reads two digits per byte, "3045" giving 0x30 and 0x45. Empty text gives no bytes, a single
// digit left at the end is dropped, and std::stoi throws if a pair does not start with a hex
// digit.
std::vector<uint8_t> hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Project Wycheproof's ECDSA P-256/SHA-256 DER vectors through the same
// check the documents use: BER and other malformed signatures must fail.
TEST(SignatureTest, WycheproofP256) {
  Json vectors = Json::parse(testing::readFile(testing::sourcePath("TivaneKit/tests/data/wycheproof/ecdsa_secp256r1_sha256_test.json")));
  int checked = 0;
  for (const auto& g : vectors["testGroups"]) {
    auto key = hex(g["publicKeyDer"].get<std::string>());
    for (const auto& t : g["tests"]) {
      auto msg = hex(t["msg"].get<std::string>());
      auto sig = hex(t["sig"].get<std::string>());
      bool ok;
      try {
        ok = verifyP256(key, msg, sig);
      } catch (const CryptoError&) {
        // verifyP256 can refuse by returning false or by throwing CryptoError, and both count as
        // invalid. Any other exception still fails the test.
        ok = false;
      }
      const std::string result = t["result"];
      // Wycheproof marks vectors on which implementations may differ as "acceptable", so either
      // answer passes, though they are still counted.
      if (result != "acceptable") {
        EXPECT_EQ(ok, result == "valid") << "tcId " << t["tcId"] << " " << t["comment"];
      }
      ++checked;
    }
  }
  // An empty or misread vector file would otherwise pass without checking anything.
  EXPECT_GT(checked, 400);
}

TEST(SignatureTest, Base64IsStrict) {
  EXPECT_EQ(decodeBase64("aGk="), bytes("hi"));
  // Empty text is valid and decodes to no bytes, which differs from the nullopt given for bad
  // text.
  EXPECT_EQ(decodeBase64(""), std::vector<uint8_t>{});
  // "aGl=" has the right length and padding, but l is 37, binary 100101, and its last two bits
  // belong to no byte. They must be zero, as in k, which is 36 or 100100. Otherwise several texts
  // would decode to the same bytes.
  for (const char* bad : {"aGk", "aGl=", "aG k=", "aGk=\n", "a===", "aGk=aGk=", "aGk-", "=aGk"})
    EXPECT_EQ(decodeBase64(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tivane::kit

namespace tivane::kit {
namespace {

// Gives each test an empty directory of its own, while the keys are still shared across this
// suite.
class DirectoryStoreTest : public DirectoryFixture {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tivane-kit-store-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The TivaneVPN subdirectory is not created here, so the store has to make it when it first
  // saves. Each call returns a new store on the same path.
  DirectoryStore store() { return DirectoryStore(dir_ / "TivaneVPN" / "api-directory.json", key("root")); }
  std::filesystem::path dir_;
};

TEST_F(DirectoryStoreTest, FetchOrderRollbackAndCache) {
  DirectoryStore s = store();
  EXPECT_TRUE(s.origins(kNow).empty()) << "no cache yet";
  Spec v5 = base();
  const std::string doc5 = build(v5);
  Spec v4 = base();
  v4.directory["version"] = 4;
  const std::string doc4 = build(v4);

  std::vector<std::string> asked;
  // Both documents are properly signed and in date, so only their versions, 4 and 5, set them
  // apart.
  std::map<std::string, std::string> served = {{"https://old.example/v1", doc4}, {"https://new.example/v1", doc5}};
  auto loader = [&](const std::string& origin, double) -> std::optional<std::string> {
    asked.push_back(origin);
    auto it = served.find(origin);
    // No value means the origin gave no document, and the store is expected to go on to the next
    // one.
    if (it == served.end()) return std::nullopt;
    return it->second;
  };
  // The store reads this as time already spent, not as a clock to take differences from: a
  // constant 0.0 never uses up the budget, while the constant 16.0 further down leaves nothing of
  // it.
  auto zero = [] { return 0.0; };
  EXPECT_TRUE(s.fetch({"https://dead.example/v1", "https://new.example/v1", "https://dead.example/v1"}, loader, kNow, zero));
  EXPECT_EQ(asked, (std::vector<std::string>{"https://dead.example/v1", "https://new.example/v1"}))
      << "repeats dropped, first success stops";
  EXPECT_EQ(s.origins(kNow), (std::vector<std::string>{"https://api.example.net/v1", "https://203.0.113.9:8443/v1"}));
  EXPECT_TRUE(s.origins(kNow + 86400).empty()) << "expired at its expires second";

  asked.clear();
  EXPECT_FALSE(s.fetch({"https://old.example/v1"}, loader, kNow, zero)) << "a lower version is refused";
  // Comparing with doc5 also shows that the file holds the document's text exactly as it was
  // served.
  EXPECT_EQ(testing::readFile(s.file()), doc5) << "the cache stays";

  // Budget: with no time left nothing is asked.
  asked.clear();
  EXPECT_FALSE(s.fetch({"https://new.example/v1"}, loader, kNow, [] { return 16.0; }));
  EXPECT_TRUE(asked.empty());

  // A broken cache is no baseline: any valid document replaces it.
  std::ofstream(s.file()) << "{broken";
  EXPECT_TRUE(s.origins(kNow).empty());
  // This is the version 4 document refused above. The verifier rejects a new document when the
  // previous one is broken, so the store has to treat an unreadable cache as no previous document,
  // or it could never recover.
  EXPECT_TRUE(s.fetch({"https://old.example/v1"}, loader, kNow, zero));
  EXPECT_EQ(testing::readFile(s.file()), doc4);

  // An oversized cache yields no origins.
  std::ofstream(s.file()) << std::string(kMaxDirectoryBytes + 1, ' ');
  EXPECT_TRUE(s.origins(kNow).empty());
}

TEST_F(DirectoryStoreTest, DownloaderAgainstNginx) {
  Spec v = base();
  const std::string doc = build(v);
  Json top = Json::parse(doc);
  top["pad"] = "";
  // The same padding as in SizeLimit: the length with an empty pad is measured first, and the rest
  // is filled one byte per character.
  const size_t pad = kMaxDirectoryBytes - top.dump().size();
  top["pad"] = std::string(pad, 'x');
  const std::string exact = top.dump();
  top["pad"] = std::string(pad + 1, 'x');
  const std::string over = top.dump();
  testing::Nginx nginx(R"(
    location = /v1/endpoints { alias )" + dir_.string() + R"(/exact.json; }
    location = /over/v1/endpoints { alias )" + dir_.string() + R"(/over.json; }
    location = /e204/v1/endpoints { return 204; }
    location = /e301/v1/endpoints { return 301 /v1/endpoints; }
    location = /e500/v1/endpoints { return 500 'x'; }
  )");
  if (!nginx.running()) GTEST_SKIP() << "nginx is not installed";
  // The temporary streams close at the end of their statements, so both files are complete before
  // the first request. nginx is already running, but it opens an aliased file only when asked for
  // it.
  std::ofstream(dir_ / "exact.json") << exact;
  std::ofstream(dir_ / "over.json") << over;
  // nginx's workers run as nobody.
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  // The test server's certificate comes from its own CA, which the session has to be given for the
  // TLS handshake to succeed.
  HttpSession session(HttpSessionOptions{12, 12, nginx.caFile()});
  auto load = directoryDownloader(session);
  // The downloader adds /endpoints to the origin, so /v1 here reaches the location /v1/endpoints.
  EXPECT_TRUE(load(nginx.url("/v1"), 4) == exact) << "exactly 32768 bytes are accepted";
  // The redirect points at the location that serves the valid document, so getting nothing back
  // shows that it is not followed. The /over document is one byte past the limit.
  for (const char* bad : {"/over/v1", "/e204/v1", "/e301/v1", "/e500/v1"})
    EXPECT_EQ(load(nginx.url(bad), 4), std::nullopt) << bad;
  DirectoryStore s = store();
  // The first origin's answer is too large and counts as no answer, so the fetch succeeds through
  // the second.
  EXPECT_TRUE(s.fetch({nginx.url("/over/v1"), nginx.url("/v1")}, load, kNow, [] { return 0.0; }));
  EXPECT_EQ(s.origins(kNow).size(), 2u);
}

// A TCP listener on loopback that never answers: the kernel completes the
// handshake, the TLS client then waits for a ServerHello that never comes.
class SilentServer {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reports. If a
  // step fails, port_ stays 0 and no client reaches this server, so the test's first wait reports
  // the failure.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    for (int c : accepted_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Whether a client connected within `ms` milliseconds.
  bool connected(int ms) {
    // A connection waiting to be accepted makes the listener readable. With ms at 0 this only
    // looks at what is already queued.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Kept open until the destructor, because closing it now would end the client's handshake with
    // an error where the test needs it to hang.
    if (c >= 0) accepted_.push_back(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// Quitting the app ends a directory fetch that hangs on a silent origin at
// once: its download is cancelled and no further origin is tried.
TEST(EndpointDirectoryQuitTest, QuittingCancelsTheFetchUnderWay) {
  // The process id keeps test runs that overlap from sharing a directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("directory-quit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SilentServer first, second;
  {
    EndpointDirectory::Config c;
    c.file = dir / "api-directory.json";
    c.rootKey = kDirectoryRootKey;
    // The test relies on this order: the fetch must hang on the first origin, so that a connection
    // to the second can only mean it went on.
    c.builtIn = {first.origin(), second.origin()};
    EndpointDirectory directory(std::move(c));
    directory.refresh();
    // Waiting for the connection matters, since destroying the directory before its fetch had
    // begun would prove nothing about cancelling. The generous limit only delays a failing run.
    ASSERT_TRUE(first.connected(10000)) << "the fetch reached the first origin";
    EXPECT_TRUE(directory.refreshing());
  }
  // The block has ended, so the directory's destructor has run. Both servers outlive it and the
  // first never answers, so only the cancellation can have ended the download.
  EXPECT_FALSE(second.connected(0)) << "the quitting fetch went on to the next origin";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tivane::kit
