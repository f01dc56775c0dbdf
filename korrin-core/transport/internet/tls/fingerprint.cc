#include "transport/internet/tls/fingerprint.h"

#include <map>
#include <memory>

#include "common/errors/errors.h"
#include "platform/crypto/random.h"
#include "platform/tls/presets.h"

namespace korrin::transport::internet::tls {
namespace {

using Kind = Fingerprint::Kind;

struct Row {
  const char* name;
  Kind kind;
  const char* client;
  const char* version;
  const char* preset;  // "" for none
};

constexpr Row kNamedRows[] = {
    {"chrome", Kind::kPreset, "Chrome", "133", "chrome_133"},
    {"firefox", Kind::kPreset, "Firefox", "148", "firefox_148"},
    {"safari", Kind::kPreset, "Safari", "26.3", "safari_26_3"},
    {"ios", Kind::kPreset, "iOS", "14", "ios_14"},
    {"android", Kind::kPreset, "Android", "11_okhttp", "android_11_okhttp"},
    {"edge", Kind::kPreset, "Edge", "85", "edge_85"},
    {"360", Kind::kPreset, "360Browser", "7.5", "360_7_5"},
    {"qq", Kind::kPreset, "QQBrowser", "11.1", "qq_11_1"},
};
// Bound at start-up, not by this table: "random", "randomized",
// "randomizednoalpn"; and "unsafe", which stays without a preset.
constexpr const char* kNamedLate[] = {"random", "randomized", "randomizednoalpn", "unsafe"};

constexpr Row kRecentRows[] = {
    {"hellofirefox_120", Kind::kPreset, "Firefox", "120", "firefox_120"},
    {"hellofirefox_148", Kind::kPreset, "Firefox", "148", "firefox_148"},
    {"hellochrome_120", Kind::kPreset, "Chrome", "120", "chrome_120"},
    {"hellochrome_131", Kind::kPreset, "Chrome", "131", "chrome_131"},
    {"hellochrome_133", Kind::kPreset, "Chrome", "133", "chrome_133"},
    {"helloios_13", Kind::kPreset, "iOS", "13", "ios_13"},
    {"helloios_14", Kind::kPreset, "iOS", "14", "ios_14"},
    {"helloedge_106", Kind::kPreset, "Edge", "106", "edge_106"},
    {"hellosafari_26_3", Kind::kPreset, "Safari", "26.3", "safari_26_3"},
    {"hello360_11_0", Kind::kPreset, "360Browser", "11.0", "360_11_0"},
    {"helloqq_11_1", Kind::kPreset, "QQBrowser", "11.1", "qq_11_1"},
};

constexpr Row kExtraRows[] = {
    {"helloplain", Kind::kPlain, "Plain", "0", ""},
    {"hellorandomized", Kind::kRandomized, "Randomized", "0", ""},
    {"hellorandomizedalpn", Kind::kRandomizedALPN, "Randomized-ALPN", "0", ""},
    {"hellorandomizednoalpn", Kind::kRandomizedNoALPN, "Randomized-NoALPN", "0", ""},
    {"hellofirefox_auto", Kind::kPreset, "Firefox", "148", "firefox_148"},
    {"hellofirefox_55", Kind::kPreset, "Firefox", "55", "firefox_55"},
    {"hellofirefox_56", Kind::kPreset, "Firefox", "56", "firefox_56"},
    {"hellofirefox_63", Kind::kPreset, "Firefox", "63", "firefox_63"},
    {"hellofirefox_65", Kind::kPreset, "Firefox", "65", "firefox_65"},
    {"hellofirefox_99", Kind::kPreset, "Firefox", "99", "firefox_99"},
    {"hellofirefox_102", Kind::kPreset, "Firefox", "102", "firefox_102"},
    {"hellofirefox_105", Kind::kPreset, "Firefox", "105", "firefox_105"},
    {"hellochrome_auto", Kind::kPreset, "Chrome", "133", "chrome_133"},
    {"hellochrome_58", Kind::kPreset, "Chrome", "58", "chrome_58"},
    {"hellochrome_62", Kind::kPreset, "Chrome", "62", "chrome_62"},
    {"hellochrome_70", Kind::kPreset, "Chrome", "70", "chrome_70"},
    {"hellochrome_72", Kind::kPreset, "Chrome", "72", "chrome_72"},
    {"hellochrome_83", Kind::kPreset, "Chrome", "83", "chrome_83"},
    {"hellochrome_87", Kind::kPreset, "Chrome", "87", "chrome_87"},
    {"hellochrome_96", Kind::kPreset, "Chrome", "96", "chrome_96"},
    {"hellochrome_100", Kind::kPreset, "Chrome", "100", "chrome_100"},
    {"hellochrome_102", Kind::kPreset, "Chrome", "102", "chrome_102"},
    {"hellochrome_106_shuffle", Kind::kPreset, "Chrome", "106", "chrome_106_shuffle"},
    {"hellochrome_100_psk", Kind::kPreset, "Chrome", "100_PSK", "chrome_100_psk"},
    {"hellochrome_112_psk_shuf", Kind::kPreset, "Chrome", "112_PSK_Shuf", "chrome_112_psk_shuf"},
    {"hellochrome_114_padding_psk_shuf", Kind::kPreset, "Chrome", "114_Padding_PSK_Shuf",
     "chrome_114_padding_psk_shuf"},
    {"hellochrome_115_pq", Kind::kPreset, "Chrome", "115_PQ", "chrome_115_pq"},
    {"hellochrome_115_pq_psk", Kind::kPreset, "Chrome", "115_PQ_PSK", "chrome_115_pq_psk"},
    {"hellochrome_120_pq", Kind::kPreset, "Chrome", "120_PQ", "chrome_120_pq"},
    {"helloios_auto", Kind::kPreset, "iOS", "14", "ios_14"},
    {"helloios_11_1", Kind::kPreset, "iOS", "11.1", "ios_11_1"},
    {"helloios_12_1", Kind::kPreset, "iOS", "12.1", "ios_12_1"},
    {"helloandroid_11_okhttp", Kind::kPreset, "Android", "11_okhttp", "android_11_okhttp"},
    {"helloedge_auto", Kind::kPreset, "Edge", "85", "edge_85"},
    {"helloedge_85", Kind::kPreset, "Edge", "85", "edge_85"},
    {"hellosafari_auto", Kind::kPreset, "Safari", "26.3", "safari_26_3"},
    {"hellosafari_16_0", Kind::kPreset, "Safari", "16.0", "safari_16_0"},
    {"hello360_auto", Kind::kPreset, "360Browser", "7.5", "360_7_5"},
    {"hello360_7_5", Kind::kPreset, "360Browser", "7.5", "360_7_5"},
    {"helloqq_auto", Kind::kPreset, "QQBrowser", "11.1", "qq_11_1"},
};

std::uint64_t RandomU64() {
  std::uint64_t v = 0;
  if (!tivane::platform::crypto::RandomBytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v}))
    std::abort();
  return v;
}

Fingerprint FromRow(const Row& r) {
  return Fingerprint{r.kind, r.client, r.version, r.preset, std::nullopt, std::nullopt};
}

using Table = std::vector<std::pair<std::string, std::shared_ptr<const Fingerprint>>>;

Table MakeTable(std::span<const Row> rows) {
  Table t;
  for (const Row& r : rows) t.emplace_back(r.name, std::make_shared<const Fingerprint>(FromRow(r)));
  return t;
}

struct Tables {
  Table named, recent, extra;
  std::shared_ptr<const Fingerprint> chrome133;
};

// "random" takes a recent preset this build has, so that a process never
// draws a hello it cannot send; with every preset present that is any entry.
std::shared_ptr<const Fingerprint> DrawRecent(const Table& recent) {
  std::vector<std::shared_ptr<const Fingerprint>> usable;
  for (const auto& [name, fp] : recent) {
    if (ptls::FindPreset(fp->preset)) usable.push_back(fp);
  }
  if (usable.empty()) return nullptr;
  return usable[RandomU64() % usable.size()];
}

std::shared_ptr<const Fingerprint> Randomized(Kind kind, const char* client) {
  Fingerprint fp{kind, client, "0", "", RandomU64(), ptls::TunedRandomizedWeights()};
  return std::make_shared<const Fingerprint>(std::move(fp));
}

const Tables& AllTables() {
  static const Tables t = [] {
    Tables t;
    t.named = MakeTable(kNamedRows);
    t.recent = MakeTable(kRecentRows);
    t.extra = MakeTable(kExtraRows);
    t.chrome133 = t.named.front().second;
    for (const char* name : kNamedLate) t.named.emplace_back(name, nullptr);
    for (auto& [name, fp] : t.named) {
      if (name == "random") fp = DrawRecent(t.recent);
      if (name == "randomized") fp = Randomized(Kind::kRandomizedALPN, "Randomized-ALPN");
      if (name == "randomizednoalpn") fp = Randomized(Kind::kRandomizedNoALPN, "Randomized-NoALPN");
    }
    return t;
  }();
  return t;
}

const Fingerprint* Find(const Table& t, std::string_view name) {
  for (const auto& [n, fp] : t) {
    if (n == name) return fp.get();
  }
  return nullptr;
}

std::vector<FingerprintEntry> Entries(const Table& t) {
  std::vector<FingerprintEntry> out;
  for (const auto& [n, fp] : t) out.push_back({n, fp.get()});
  return out;
}

}  // namespace

const Fingerprint* GetFingerprint(std::string_view name) {
  const Tables& t = AllTables();
  if (name.empty()) return t.chrome133.get();
  for (const Table* table : {&t.named, &t.recent, &t.extra}) {
    if (const Fingerprint* fp = Find(*table, name)) return fp;
  }
  return nullptr;
}

Result<ptls::HelloSpec> HelloSpecOf(const Fingerprint& fp) {
  switch (fp.kind) {
    case Kind::kPreset:
      if (const ptls::HelloSpec* s = ptls::FindPreset(fp.preset)) return *s;
      return common::errors::New("no hello preset ", fp.preset, " in this build (", fp.client, " ",
                                 fp.version, ")");
    case Kind::kPlain:
      return ptls::PlainSpec();
    case Kind::kRandomized:
    case Kind::kRandomizedALPN:
    case Kind::kRandomizedNoALPN: {
      std::uint64_t seed = fp.seed ? *fp.seed : RandomU64();
      ptls::RandomizedWeights w = fp.weights ? *fp.weights : ptls::RandomizedWeights{};
      bool alpn = fp.kind == Kind::kRandomizedALPN || (fp.kind == Kind::kRandomized && (seed & 1));
      return ptls::RandomizedSpec(seed, w, alpn);
    }
  }
  return common::errors::New("unknown fingerprint kind");
}

std::vector<FingerprintEntry> NamedFingerprints() { return Entries(AllTables().named); }
std::vector<FingerprintEntry> RecentFingerprints() { return Entries(AllTables().recent); }
std::vector<FingerprintEntry> ExtraFingerprints() { return Entries(AllTables().extra); }

}  // namespace korrin::transport::internet::tls
