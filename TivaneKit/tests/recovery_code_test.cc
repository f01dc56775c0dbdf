/*
 * Signs recovery codes with throwaway keys and checks how they are parsed, stored and used. A code
 * is a fixed prefix, the base64url payload, a dot and the base64url signature; the first fixture
 * builds such texts and turns a refusal into its kind. The second fixture puts an
 * EndpointDirectory on a temporary folder with settable clocks and a fake fetch, then feeds it
 * codes from the first. Parsing covers form, signature and payload rules, while the directory adds
 * the time window, version order, storage and refresh schedule.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "TivaneKit/endpoint_directory.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/recovery_code.h"
#include "TivaneKit/signature.h"
#include "testutil/openssl_signer.h"
#include "testutil/python.h"

namespace tivane::kit {
namespace {

// The raw payload in PayloadRulesTable spells out kNow - 60 and kNow + 86400 as 1772366340 and
// 1772452800; keep them in step so that the version stays its only fault.
constexpr int64_t kNow = 1772366400;
using Kind = RecoveryCode::Refusal::Kind;

// Plain base64 turned into the URL alphabet without padding, the form the parser expects on both
// sides of the dot.
std::string b64url(const std::vector<uint8_t>& b) {
  std::string s = encodeBase64(b);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}
std::string b64url(const std::string& s) { return b64url(std::vector<uint8_t>(s.begin(), s.end())); }

class RecoveryCodeTest : public ::testing::Test {
 protected:
  // googletest runs this once per suite, and RecoveryDirectoryTest inherits it, so each of the two
  // suites gets its own signer and keys.
  static void SetUpTestSuite() {
    signer_ = new testing::OpensslSigner();
    signer_->makeKey("root");
    signer_->makeKey("other");
    signer_->makeKey("p384", "secp384r1");
    root_ = signer_->publicKeyBase64("root");
  }
  static void TearDownTestSuite() {
    delete signer_;
    // Cleared so that the next suite starts from null and not from a deleted signer.
    signer_ = nullptr;
  }

  // The defaults make a code that is valid at kNow: issued a minute earlier, expiring a day later.
  // Tests change one thing at a time from here.
  static Json payload(int64_t version = 5, int64_t issued = kNow - 60, int64_t expires = kNow + 86400) {
    return {{"schema", 1},
            {"version", version},
            {"issued", issued},
            {"expires", expires},
            {"origins", {"https://r1.example.net/v1", "https://198.51.100.7:8443/v1"}}};
  }

  struct Options {
    std::string signer = "root";
    // Signed in front of the payload but never part of the code's text, so a signature made for
    // another purpose does not fit.
    std::string prefix = "tivane-api-recovery-v1\n";
    // Changes the signature bytes after signing and before they are encoded.
    std::function<void(std::vector<uint8_t>&)> patchSignature;
  };

  static std::string code(const std::string& payloadText, const Options& o) {
    // The signature covers the payload's raw text, not its base64url form.
    std::vector<uint8_t> sig = signer_->sign(o.signer, o.prefix + payloadText);
    if (o.patchSignature) o.patchSignature(sig);
    return "tivane-recovery-1:" + b64url(payloadText) + "." + b64url(sig);
  }
  static std::string code(const Json& p) { return code(p.dump(), Options{}); }

  // Empty means accepted. Only Refusal is caught, so any other exception fails the test. The
  // default root is read at each call, after the suite has set it.
  static std::optional<Kind> refusal(const std::string& input, const std::string& root = root_) {
    try {
      RecoveryCode::parse(input, root);
      return std::nullopt;
    } catch (const RecoveryCode::Refusal& r) {
      return r.kind();
    }
  }

  static testing::OpensslSigner* signer_;
  static std::string root_;
};

testing::OpensslSigner* RecoveryCodeTest::signer_ = nullptr;
std::string RecoveryCodeTest::root_;

TEST_F(RecoveryCodeTest, ValidCodeInsideOtherText) {
  const std::string c = code(payload());
  RecoveryCode r = RecoveryCode::parse("Your code:\n  " + c + "\nThanks!", root_);
  // The text kept is the code alone, without the words around it.
  EXPECT_EQ(r.text, c);
  EXPECT_EQ(r.version, 5);
  EXPECT_EQ(r.issued, kNow - 60);
  EXPECT_EQ(r.expires, kNow + 86400);
  EXPECT_EQ(r.origins, (std::vector<std::string>{"https://r1.example.net/v1", "https://198.51.100.7:8443/v1"}));
  // The payload is kept byte for byte as it was signed.
  EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), payload().dump());

  // A false start before the real code does not hide it.
  EXPECT_EQ(RecoveryCode::parse("tivane-recovery-1:abc tivane-recovery-1:." + c, root_).text, c);
}

// Every payload is signed correctly, so a refusal comes from the payload rules and not from the
// signature. Pairs of cases mark the limits: a lifetime of 2678400 seconds (31 days) passes and
// one more second fails, eight origins pass and nine fail, port 65535 passes and 65536 fails. A
// version written as 1000.0 is whole and passes; 1.5 does not.
TEST_F(RecoveryCodeTest, PayloadRulesTable) {
  struct Case {
    const char* name;
    std::function<void(Json&)> patch;
    // Needed for text that no patch of a Json value could give, such as 1e400, which is past the
    // range of a double, or no JSON at all.
    const char* raw = nullptr;  // payload text instead of the patched JSON
    bool accepted = false;
  } cases[] = {
      {"schema 2", [](Json& p) { p["schema"] = 2; }},
      {"schema missing", [](Json& p) { p.erase("schema"); }},
      {"schema null", [](Json& p) { p["schema"] = nullptr; }},
      {"schema true", [](Json& p) { p["schema"] = true; }},
      {"version 0", [](Json& p) { p["version"] = 0; }},
      {"version as text", [](Json& p) { p["version"] = "3"; }},
      {"version 1000.0", [](Json& p) { p["version"] = 1000.0; }, nullptr, true},
      {"version 1.5", [](Json& p) { p["version"] = 1.5; }},
      {"expires equals issued", [](Json& p) { p["expires"] = p["issued"]; }},
      {"lifetime 2678400", [](Json& p) { p["expires"] = p["issued"].get<int64_t>() + 2678400; }, nullptr, true},
      {"lifetime 2678401", [](Json& p) { p["expires"] = p["issued"].get<int64_t>() + 2678401; }},
      {"nine origins",
       [](Json& p) {
         p["origins"] = Json::array();
         // The origins differ, so their number is at fault and not a repeat.
         for (int i = 0; i < 9; ++i) p["origins"].push_back("https://r" + std::to_string(i) + ".example.net/v1");
       }},
      {"eight origins",
       [](Json& p) {
         p["origins"] = Json::array();
         for (int i = 0; i < 8; ++i) p["origins"].push_back("https://r" + std::to_string(i) + ".example.net/v1");
       },
       nullptr, true},
      {"no origins", [](Json& p) { p["origins"] = Json::array(); }},
      {"equal origins", [](Json& p) { p["origins"] = {"https://a.example/v1", "https://a.example/v1"}; }},
      {"trailing slash", [](Json& p) { p["origins"] = {"https://a.example/v1/"}; }},
      {"port 0", [](Json& p) { p["origins"] = {"https://a.example:0/v1"}; }},
      {"port 65536", [](Json& p) { p["origins"] = {"https://a.example:65536/v1"}; }},
      {"port 99999", [](Json& p) { p["origins"] = {"https://a.example:99999/v1"}; }},
      {"port 65535", [](Json& p) { p["origins"] = {"https://a.example:65535/v1"}; }, nullptr, true},
      {"upper case", [](Json& p) { p["origins"] = {"https://A.example/v1"}; }},
      {"plain http", [](Json& p) { p["origins"] = {"http://a.example/v1"}; }},
      {"origin not text", [](Json& p) { p["origins"] = {5}; }},
      {"non-finite version", nullptr,
       R"({"schema":1,"version":1e400,"issued":1772366340,"expires":1772452800,"origins":["https://a.example/v1"]})"},
      {"an array", nullptr, R"([1,2])"},
      {"not JSON", nullptr, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    // Cases with raw text have no patch function, and calling an empty one would throw, so raw is
    // looked at first.
    if (c.raw) {
      text = c.raw;
    } else {
      Json p = payload();
      c.patch(p);
      text = p.dump();
    }
    auto r = refusal(code(text, Options{}));
    if (c.accepted) {
      EXPECT_EQ(r, std::nullopt);
    } else {
      EXPECT_EQ(r, Kind::invalid);
    }
  }
}

TEST_F(RecoveryCodeTest, SignatureAndTextRules) {
  const std::string p = payload().dump();
  // Always changes the character: an A becomes B, anything else becomes A.
  auto flip = [](std::string s, size_t at) {
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  const std::string good = code(p, Options{});
  // Neither the prefix nor base64url contains a dot, so the first one is the separator.
  const size_t dot = good.find('.');
  struct Case {
    const char* name;
    std::string input;
    // The key to check against. The P-384 case passes its own public key, so the signature matches
    // and the curve is what gets it refused.
    std::string root = RecoveryCodeTest::root_;
  } cases[] = {
      {"no prefix", code(p, Options{"root", ""})},
      {"prefix without its line feed", code(p, Options{"root", "tivane-api-recovery-v1"})},
      {"another key", code(p, Options{"other"})},
      {"key on another curve", code(p, Options{"p384"}), signer_->publicKeyBase64("p384")},
      {"root not base64", good, "not base64!"},
      {"non-canonical DER",
       code(p, Options{"root", "tivane-api-recovery-v1\n",
                       [](std::vector<uint8_t>& s) {
                         // The same signature with a long-form length.
                         s.insert(s.begin() + 1, 0x81);
                       }})},
      {"payload byte flipped", flip(good, 20)},
      {"signature byte flipped", flip(good, dot + 10)},
      {"length leaving 1", good.substr(0, dot) + "A" + good.substr(dot)},
      {"space inside", good.substr(0, 30) + " " + good.substr(30)},
      {"standard alphabet", good.substr(0, 20) + "+" + good.substr(21)},
      {"no code", "hello"},
      {"empty signature", good.substr(0, dot + 1)},
  };
  for (const auto& c : cases) {
    // All these faults give the same kind; the caller is not told which check failed.
    EXPECT_EQ(refusal(c.input, c.root), Kind::invalid) << c.name;
  }
  // Payload lengths that leave 2 and 3 are padded and decode.
  for (const char* extra : {"", "x", "xy"}) {
    // The notes make payloads of 146, 147 and 148 bytes, whose base64url lengths leave 3, 0 and 2
    // over a multiple of four. An unknown key does not get a payload refused.
    Json q = payload();
    q["note"] = extra;
    EXPECT_EQ(refusal(code(q)), std::nullopt) << q.dump().size();
  }
}

TEST_F(RecoveryCodeTest, InputLengthCountsUtf16Units) {
  const std::string c = code(payload());
  // "é" is one UTF-16 unit and two UTF-8 bytes.
  auto pad = [](size_t units) {
    std::string s;
    for (size_t i = 0; i < units; ++i) s += "\u00E9";
    return s;
  };
  // The code is ASCII, so its size is also its count of units. Padding, one space and the code
  // come to exactly 8192 units, which passes although it is about twice as many bytes; the next
  // line has one unit more.
  EXPECT_EQ(refusal(pad(8192 - c.size() - 1) + " " + c), std::nullopt);
  EXPECT_EQ(refusal(pad(8193 - c.size() - 1) + " " + c), Kind::invalid);
  // A long run of code characters is scanned once, not per character.
  EXPECT_EQ(refusal("tivane-recovery-1:" + std::string(8000, 'a')), Kind::invalid);
}

TEST_F(RecoveryCodeTest, RefusalTexts) {
  L10n::setChosenLanguage("en");
  EXPECT_EQ(RecoveryCode::Refusal(Kind::invalid).message(), "This code is not valid.");
  EXPECT_EQ(RecoveryCode::Refusal(Kind::clock).message(), "Check this device's date and time, then try again.");
  EXPECT_EQ(RecoveryCode::Refusal(Kind::expired).message(), "This code has expired.");
  EXPECT_EQ(RecoveryCode::Refusal(Kind::older).message(), "A newer code is already added.");
  EXPECT_EQ(RecoveryCode::Refusal(Kind::older).rawValue(), "older");
  L10n::setChosenLanguage("id");
  EXPECT_EQ(RecoveryCode::Refusal(Kind::expired).message(), "Kode ini sudah kedaluwarsa.");
  // The chosen language is shared state; without this reset, later tests would run in Indonesian.
  L10n::setChosenLanguage(std::nullopt);
}

class RecoveryDirectoryTest : public RecoveryCodeTest {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/tivane-kit-recovery-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Builds a directory whose callbacks read this fixture's clocks, so it must not outlive the
  // test. Without a source of its own a test gets one that answers nothing, and no fetch reaches
  // the network.
  std::unique_ptr<EndpointDirectory> make(DirectoryStore::Loader source = nullptr) {
    EndpointDirectory::Config c;
    c.file = dir_ / "data" / "api-directory.json";
    c.rootKey = root_;
    // Two clocks: this one decides whether a code is in its time window, the other one drives the
    // refresh schedule. Tests move them separately.
    c.clock = [this] { return now_.load(); };
    c.date = [this] { return date_.load(); };
    c.builtIn = {"https://203.0.113.10/v1", "https://203.0.113.10:8443/v1"};
    c.fetchSource = source ? source : [](const std::string&, double) { return std::optional<std::string>(); };
    return std::make_unique<EndpointDirectory>(std::move(c));
  }

  static std::optional<Kind> add(EndpointDirectory& d, const std::string& text) {
    try {
      d.addRecoveryCode(text);
      return std::nullopt;
    } catch (const RecoveryCode::Refusal& r) {
      return r.kind();
    }
  }

  // Gives 0 when the file is missing. An unchanged number shows that the file was not replaced by
  // a new one.
  static ino_t inode(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::filesystem::path dir_;
  // Atomic because the directory's refresh thread may read the clocks while a test sets them.
  std::atomic<int64_t> now_{kNow};
  std::atomic<double> date_{1000};
};

TEST_F(RecoveryDirectoryTest, ClockWindowAndStorage) {
  auto d = make();
  EXPECT_EQ(d->recoveryFile(), dir_ / "data" / "api-recovery.txt");
  // "issued" may lie at most 300 seconds ahead of the clock: 301 is refused here and 300 is
  // accepted below.
  EXPECT_EQ(add(*d, code(payload(5, kNow + 301))), Kind::clock);
  // A code whose "expires" equals the current second is already expired.
  EXPECT_EQ(add(*d, code(payload(5, kNow - 100, kNow))), Kind::expired);
  // Refused codes leave nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(d->recoveryFile()));

  d->refresh();  // schedules the next fetch 900 s ahead
  EXPECT_EQ(d->nextRefresh(), 1900);
  const std::string c = code(payload(5, kNow + 300));
  EXPECT_EQ(add(*d, "paste: " + c), std::nullopt);
  // Adding a code pulls the next fetch forward, so its origins are tried without waiting out the
  // 900 seconds.
  EXPECT_LT(d->nextRefresh(), 0);  // due at once
  EXPECT_EQ(d->storedRecoveryCode(), c);
  EXPECT_EQ(testing::readFile(d->recoveryFile()), c);
  const ino_t first = inode(d->recoveryFile());

  while (d->refreshing()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The first refresh must have ended, because a call during a running one leaves the schedule
  // alone. The date is still 1000, so the next fetch is again at 1900.
  d->refresh();
  EXPECT_EQ(d->nextRefresh(), 1900);
  EXPECT_EQ(add(*d, c), std::nullopt);  // the same text again: not written
  EXPECT_EQ(inode(d->recoveryFile()), first);
  // The same text is not written again but still makes a fetch due.
  EXPECT_LT(d->nextRefresh(), 0);

  // Origins count from 300 s before "issued" to "expires".
  EXPECT_EQ(d->recoveryOrigins().size(), 2u);
  // This code was issued at kNow + 300, so its window opens exactly at kNow.
  now_ = kNow - 1;
  EXPECT_TRUE(d->recoveryOrigins().empty());
  now_ = kNow + 86400 - 1;
  EXPECT_EQ(d->recoveryOrigins().size(), 2u);
  now_ = kNow + 86400;
  EXPECT_TRUE(d->recoveryOrigins().empty());
}

TEST_F(RecoveryDirectoryTest, VersionsNeverGoBack) {
  auto d = make();
  ASSERT_EQ(add(*d, code(payload(5))), std::nullopt);
  now_ = kNow + 86400 * 2;  // the stored code has expired; it still counts
  // Version 4 is in date, yet the expired version 5 on disk still blocks it. Otherwise an old code
  // could come back once a newer one had run out.
  EXPECT_EQ(add(*d, code(payload(4, kNow + 86400, kNow + 86400 * 3))), Kind::older);
  Json same = payload(5, kNow + 86400, kNow + 86400 * 3);
  // An equal version with a different payload is invalid, not older: one version stands for one
  // payload.
  EXPECT_EQ(add(*d, code(same)), Kind::invalid);
  ASSERT_EQ(add(*d, code(payload(6, kNow + 86400, kNow + 86400 * 3))), std::nullopt);
  EXPECT_EQ(RecoveryCode::parse(*d->storedRecoveryCode(), root_).version, 6);

  // A new signature over the same payload replaces an equal version.
  const std::string p = payload(6, kNow + 86400, kNow + 86400 * 3).dump();
  // ECDSA signing uses a fresh random number, so the same payload gives a different code text.
  const std::string again = code(p, Options{});
  ASSERT_EQ(add(*d, again), std::nullopt);
  EXPECT_EQ(d->storedRecoveryCode(), again);
}

TEST_F(RecoveryDirectoryTest, UnreadableStoredFileCountsAsNone) {
  auto d = make();
  std::filesystem::create_directories(d->recoveryFile().parent_path());
  ASSERT_EQ(add(*d, code(payload(9))), std::nullopt);
  const std::string big = code(payload(9)) + std::string(4097, ' ');
  // The file is 4097 bytes and still begins with a valid code, but it is too long to be read as
  // one.
  std::ofstream(d->recoveryFile(), std::ios::trunc) << big.substr(0, 4097);
  EXPECT_EQ(d->storedRecoveryCode(), std::nullopt);
  // Version 1 gets in after version 9, because an unreadable file no longer holds a version back.
  EXPECT_EQ(add(*d, code(payload(1))), std::nullopt);
  // These bytes are not valid UTF-8.
  std::ofstream(d->recoveryFile(), std::ios::trunc) << "\xff\xfe";
  EXPECT_EQ(d->storedRecoveryCode(), std::nullopt);
  EXPECT_TRUE(d->recoveryOrigins().empty());
}

TEST_F(RecoveryDirectoryTest, RefreshScheduleAndCandidateOrder) {
  std::mutex mu;
  std::vector<std::string> asked;
  std::atomic<bool> hold{false};
  // Runs on the refresh thread. It captures the locals above by reference, so they are declared
  // before the directory and destroyed after it.
  auto d = make([&](const std::string& origin, double) {
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mu);
    asked.push_back(origin);
    return std::optional<std::string>();
  });
  Json p = payload();
  // The second origin is also a built-in one, to show that it is asked once, in its place among
  // the code's origins.
  p["origins"] = {"https://r1.example.net/v1", "https://203.0.113.10:8443/v1"};
  ASSERT_EQ(add(*d, code(p)), std::nullopt);

  // Set before the refresh so that its first fetch blocks and refreshing() is sure to be true
  // below.
  hold = true;
  d->refresh();
  EXPECT_TRUE(d->refreshing());
  date_ = 5000;
  d->refresh();  // running: the schedule stays
  // 1900 comes from the start of the running refresh, 1000 + 900; the later date of 5000 has no
  // effect.
  EXPECT_EQ(d->nextRefresh(), 1900);
  hold = false;
  while (d->refreshing()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  {
    std::lock_guard lock(mu);
    // The code's origins come first, then the built-in ones not asked yet.
    EXPECT_EQ(asked, (std::vector<std::string>{"https://r1.example.net/v1", "https://203.0.113.10:8443/v1",
                                               "https://203.0.113.10/v1"}));
    asked.clear();
  }
  date_ = 1100;
  d->refresh();  // not due yet
  EXPECT_FALSE(d->refreshing());
  // Reaching the scheduled time exactly is enough to be due.
  date_ = 1900;
  d->refresh();
  while (d->refreshing()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::lock_guard lock(mu);
  // The second round asks all three origins again, since none of them gave an answer.
  EXPECT_EQ(asked.size(), 3u);
}

}  // namespace
}  // namespace tivane::kit
