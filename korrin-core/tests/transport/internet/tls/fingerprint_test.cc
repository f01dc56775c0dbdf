// Fingerprint names and the hellos they select.

#include <gtest/gtest.h>

#include <set>

#include "platform/tls/presets.h"
#include "transport/internet/tls/fingerprint.h"

namespace korrin::transport::internet::tls {
namespace {

struct NameCase {
  const char* name;
  const char* client;  // null: no preset, the plain client
  const char* version;
};

// An unknown name and a known one bound to nothing both give null, so a caller cannot tell them
// apart. Moving the default Chrome version touches three rows at least: the empty name, "chrome"
// and "hellochrome_auto".
TEST(GetFingerprintTest, NamesSelectTheirPresets) {
  const NameCase cases[] = {
      {"", "Chrome", "133"},
      {"chrome", "Chrome", "133"},
      {"Chrome", nullptr, nullptr},  // names are exact
      {"unsafe", nullptr, nullptr},  // in the first table, bound to nothing
      {"no-such-browser", nullptr, nullptr},
      {"firefox", "Firefox", "148"},
      {"ios", "iOS", "14"},
      {"android", "Android", "11_okhttp"},
      {"hellochrome_auto", "Chrome", "133"},
      {"hellochrome_131", "Chrome", "131"},
      {"helloios_auto", "iOS", "14"},
      {"helloedge_auto", "Edge", "85"},
      {"hellosafari_auto", "Safari", "26.3"},
      {"hellochrome_115_pq", "Chrome", "115_PQ"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Fingerprint* fp = GetFingerprint(c.name);
    if (!c.client) {
      EXPECT_EQ(fp, nullptr);
      continue;
    }
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->client, c.client);
    EXPECT_EQ(fp->version, c.version);
  }
}

// The set spans all three tables, so the 63 names (12, 11 and 40) must differ across tables as
// well as within them. That way the order in which tables are searched cannot change a result.
// Adding an entry means raising its table's count.
TEST(GetFingerprintTest, TablesHoldEveryNameOnce) {
  EXPECT_EQ(NamedFingerprints().size(), 12u);
  EXPECT_EQ(RecentFingerprints().size(), 11u);
  EXPECT_EQ(ExtraFingerprints().size(), 40u);
  std::set<std::string_view> seen;
  // The list holds the table functions themselves, hence the call in the inner loop.
  for (auto* table : {NamedFingerprints, RecentFingerprints, ExtraFingerprints}) {
    for (const FingerprintEntry& e : table()) EXPECT_TRUE(seen.insert(e.name).second) << e.name;
  }
}

// The choice is made once, so repeated calls return the same pointer. It is matched to the recent
// table by preset name.
TEST(GetFingerprintTest, RandomIsOneRecentPresetForTheProcess) {
  const Fingerprint* first = GetFingerprint("random");
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(GetFingerprint("random"), first);
  bool recent = false;
  for (const FingerprintEntry& e : RecentFingerprints()) {
    recent |= e.fingerprint->preset == first->preset;
  }
  EXPECT_TRUE(recent) << first->preset;
  EXPECT_TRUE(HelloSpecOf(*first).ok()) << "random drew a preset this build cannot send";
}

TEST(GetFingerprintTest, RandomizedNamesKeepOneShapeWhileLibraryOnesDrawAnew) {
  // Builds the hello afresh on each call and keeps only its cipher suites and extensions, the
  // parts in which the draws are compared.
  auto shape = [](const char* name) {
    const Fingerprint* fp = GetFingerprint(name);
    EXPECT_NE(fp, nullptr);
    auto spec = HelloSpecOf(*fp);
    EXPECT_TRUE(spec.ok());
    return std::make_pair(spec->cipher_suites, spec->extensions);
  };
  EXPECT_EQ(shape("randomized"), shape("randomized"));
  EXPECT_EQ(shape("randomizednoalpn"), shape("randomizednoalpn"));
  // Seeded at start-up with TLS 1.3 always offered.
  const Fingerprint* fp = GetFingerprint("randomized");
  ASSERT_TRUE(fp->weights.has_value());
  // A weight of 1.0 means the choice is taken on each draw and 0.0 that it never is, so the fixed
  // seed cannot produce a hello without TLS 1.3.
  EXPECT_EQ(fp->weights->tls13_max, 1.0);
  EXPECT_EQ(fp->weights->p256_share_first, 0.0);
  auto noalpn = HelloSpecOf(*GetFingerprint("randomizednoalpn"));
  EXPECT_TRUE(noalpn->alpn.empty());
  // Without a seed of their own, the library's randomized hellos vary.
  std::set<std::vector<uint16_t>> shapes;
  // Only the cipher suites are collected. Eight draws may repeat; two different ones are enough.
  for (int i = 0; i < 8; ++i) shapes.insert(shape("hellorandomizedalpn").first);
  EXPECT_GT(shapes.size(), 1u);
}

// The fingerprint is built by hand so that its preset is certain to be missing.
TEST(GetFingerprintTest, PresetMissingFromThisBuildIsAClearError) {
  Fingerprint fp{Fingerprint::Kind::kPreset, "Chrome", "58", "chrome_58_not_here", std::nullopt, std::nullopt};
  auto spec = HelloSpecOf(fp);
  ASSERT_FALSE(spec.ok());
  EXPECT_NE(spec.err()->Error().find("no hello preset chrome_58_not_here"), std::string::npos)
      << spec.err()->Error();
  // Every table entry that names a preset this build has resolves to it.
  for (auto* table : {NamedFingerprints, RecentFingerprints, ExtraFingerprints}) {
    for (const FingerprintEntry& e : table()) {
      // Names bound to nothing have no hello, and randomized kinds are drawn instead of being
      // looked up by preset name.
      if (!e.fingerprint || e.fingerprint->kind != Fingerprint::Kind::kPreset) continue;
      // Entries whose preset is absent from the build give the error checked above, so they are
      // passed over.
      if (!tivane::platform::tls::FindPreset(e.fingerprint->preset)) continue;
      auto s = HelloSpecOf(*e.fingerprint);
      ASSERT_TRUE(s.ok()) << e.name;
      EXPECT_EQ(s->name, e.fingerprint->preset);
    }
  }
}

}  // namespace
}  // namespace korrin::transport::internet::tls
