// From the protobuf TLS settings to a ready configuration.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/net/address.h"
#include "pki.h"
#include "platform/tls/cert_verifier.h"
#include "testutil/log_capture.h"
#include "transport/internet/tls/builtin_roots.h"
#include "transport/internet/tls/config.h"
#include "transport/internet/tls/roots.h"

namespace korrin::transport::internet::tls {
namespace {

namespace pt = tivane::platform::tls::testing;
using common::net::Destination;

std::shared_ptr<TLSConfig> Ready(const Config& c, std::vector<Option> options = {}) {
  auto r = GetTLSConfig(c, options);
  EXPECT_TRUE(r.ok()) << r.err()->Error();
  return r.ok() ? *r : std::make_shared<TLSConfig>();
}

Config WithCA(const std::string& pem) {
  Config c;
  c.set_disable_system_root(true);
  Certificate* ca = c.add_certificate();
  ca->set_certificate(pem);
  ca->set_usage(Certificate::AUTHORITY_VERIFY);
  return c;
}

TEST(GetTLSConfigTest, AlpnDefaultsAndOption) {
  Config none;
  EXPECT_EQ(Ready(none)->NextProtos, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(Ready(none, {WithNextProto({"dot"})})->NextProtos, std::vector<std::string>{"dot"});
  Config set;
  set.add_next_protocol("http/1.1");
  EXPECT_EQ(Ready(set, {WithNextProto({"dot"})})->NextProtos, std::vector<std::string>{"http/1.1"});
}

TEST(GetTLSConfigTest, ServerNameFromConfigOrOptions) {
  auto v6 = common::net::ParseAddress("2001:db8::1");
  Destination dest{v6, common::net::Port(443), common::net::TCP};
  struct Case {
    const char* configured;
    std::vector<Option> options;
    const char* want;
  } cases[] = {
      {"FromMitm", {WithDestination(dest)}, "[2001:db8::1]"},
      {"frommitm", {WithOverrideName("a.example")}, "a.example"},
      {"", {WithOverrideName("a.example"), WithDestination(dest)}, "a.example"},
      {"b.example", {WithOverrideName("a.example")}, "b.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    Config cfg;
    cfg.set_server_name(c.configured);
    EXPECT_EQ(Ready(cfg, c.options)->ServerName, c.want);
  }
}

TEST(GetTLSConfigTest, VersionsSuitesAndCurves) {
  for (auto [text, code] : std::vector<std::pair<const char*, uint16_t>>{
           {"1.0", 0x0301}, {"1.3", 0x0304}, {"1.30", 0}, {"1.4", 0}, {"", 0}, {"13", 0}}) {
    EXPECT_EQ(ParseVersion(text), code) << text;
  }
  EXPECT_EQ(ParseCipherSuites(" TLS_AES_128_GCM_SHA256 :TLS_NOT_A_SUITE"), std::vector<uint16_t>{0x1301});
  EXPECT_EQ(ParseCipherSuites("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"), std::vector<uint16_t>{0xc02b});

  testutil::LogCapture log(common::log::Warning);
  Config c;
  c.add_curve_preferences("X25519MLKEM768");
  c.add_curve_preferences("curve-bogus");
  c.set_min_version("1.2");
  c.set_max_version("1.3");
  auto cfg = Ready(c);
  EXPECT_EQ(cfg->CurvePreferences, std::vector<uint16_t>{4588});
  EXPECT_EQ(cfg->MinVersion, 0x0303);
  EXPECT_EQ(cfg->MaxVersion, 0x0304);
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("unsupported curve name: curve-bogus"), std::string::npos) << lines[0];
}

// A root pool that cannot be built is logged, and the configuration comes
// back trusting no root, rather than none given (the clients would then take
// the system's roots in place of the configured ones).
TEST(GetTLSConfigTest, RootPoolThatCannotBeBuiltIsLoggedAndLeavesTheSystemRoots) {
  pt::TestPki pki;
  const std::string broken = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* what;
    Config config;
    const char* inner;
  };
  Config only_broken = WithCA(broken);
  Config good_then_broken = WithCA(pki.ca_pem);
  good_then_broken.add_certificate()->set_certificate(broken);
  Config appended = WithCA(broken);
  appended.set_disable_system_root(false);  // added to the built-in roots
  for (const Case& c :
       {Case{"only a broken root", only_broken, "failed to append cert"},
        Case{"a good root, then a broken one", good_then_broken, "failed to append cert"},
        Case{"a broken root added to the defaults", appended, "append cert to root"}}) {
    SCOPED_TRACE(c.what);
    testutil::LogCapture log(common::log::Error);
    auto r = GetTLSConfig(c.config);
    ASSERT_TRUE(r.ok()) << r.err()->Error();
    // No pool of its own: the clients take the system's roots.
    EXPECT_EQ((*r)->RootCAs, nullptr);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("failed to load system root certificate"), std::string::npos)
        << log.Lines()[0];
    EXPECT_NE(log.Lines()[0].find(c.inner), std::string::npos) << log.Lines()[0];
  }
  // Exactly the configured roots, nothing from the system.
  auto cfg = Ready(WithCA(pki.ca_pem));
  ASSERT_NE(cfg->RootCAs, nullptr);
  EXPECT_EQ(cfg->RootCAs->size(), 1u);
}

TEST(GetTLSConfigTest, ServedCertificateErrorsKeepTheKeySecret) {
  // An invalid pair is skipped with a Warning that carries nothing of the key.
  pt::TestPki pki, other;
  const std::string key = pt::KeyPem(pki.leaf_key.get());
  Config c;
  Certificate* served = c.add_certificate();
  served->set_certificate(pt::CertPem(other.leaf.get()));  // not the key's certificate
  served->set_key(key);
  for (const char* why : {"does not match", "failed to parse private key"}) {
    SCOPED_TRACE(why);
    testutil::LogCapture log(common::log::Warning);
    auto cfg = Ready(c);
    ASSERT_TRUE(cfg->GetCertificate);
    auto got = cfg->GetCertificate(ClientHelloInfo{"localhost"});
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.err()->Error().find("no certificates configured"), std::string::npos) << got.err()->Error();
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ignoring invalid X509 key pair"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(why), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("PRIVATE KEY"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find(key.substr(40, 20)), std::string::npos);
    EXPECT_EQ(lines[0].find("c2VjcmV0LXN0dWZm"), std::string::npos) << lines[0];
    served->set_key("-----BEGIN PRIVATE KEY-----\nc2VjcmV0LXN0dWZm\n-----END PRIVATE KEY-----\n");
  }
}

TEST(GetTLSConfigTest, KeyLogOffUnlessConfiguredAndAnUnopenableOneIsLogged) {
  EXPECT_EQ(Ready(Config())->KeyLog, nullptr);
  Config none;
  none.set_master_key_log("none");
  EXPECT_EQ(Ready(none)->KeyLog, nullptr);
  testutil::LogCapture log(common::log::Error);
  Config bad;
  bad.set_master_key_log("/nonexistent-dir/keys.log");
  EXPECT_EQ(Ready(bad)->KeyLog, nullptr);
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed to open /nonexistent-dir/keys.log as master key log"), std::string::npos);
}

TEST(GetTLSConfigTest, NamesOrPinsHandTheCheckToTheCarrier) {
  Config plain;
  EXPECT_FALSE(Ready(plain)->InsecureSkipVerify);
  Config named;
  named.add_verify_peer_cert_by_name("a.example");
  auto cfg = Ready(named);
  EXPECT_TRUE(cfg->InsecureSkipVerify);
  EXPECT_EQ(cfg->Carrier->VerifyPeerCertByName(), std::vector<std::string>{"a.example"});
  Config pinned;
  pinned.add_pinned_peer_cert_sha256(std::string(32, 'p'));
  EXPECT_TRUE(Ready(pinned)->InsecureSkipVerify);
}

TEST(GetTLSConfigTest, ConfigFromStreamSettings) {
  auto tls = std::make_shared<Config>();
  MemoryStreamConfig with;
  with.SecuritySettings = tls;
  EXPECT_EQ(ConfigFromStreamSettings(&with), tls.get());
  MemoryStreamConfig other;
  other.SecuritySettings = std::make_shared<SocketConfig>();
  EXPECT_EQ(ConfigFromStreamSettings(&other), nullptr);
  EXPECT_EQ(ConfigFromStreamSettings(nullptr), nullptr);
}

}  // namespace
}  // namespace korrin::transport::internet::tls

namespace korrin::transport::internet::tls {
namespace {

// The built-in roots carry the bundle's distrust-after dates, matched by the
// hash of each root as installed, and a pool made of them and configured
// roots keeps the dates; roots that are only configured have none.
TEST(RootPools, BuiltinRootsCarryTheirDistrustAfterDates) {
  std::ifstream f(
      "/usr/share/ca-certificates/mozilla/Entrust_Root_Certification_Authority_-_G2.crt");
  if (!f) GTEST_SKIP() << "the root bundle has no Entrust G2 root";
  std::stringstream pem;
  pem << f.rdbuf();
  auto der = ParsePemCertificates(pem.str());
  ASSERT_TRUE(der.ok()) << der.err()->Error();
  const auto hash = tivane::platform::tls::CertificateSha256((*der)[0]);
  pt::TestPki pki;
  Config added = WithCA(pki.ca_pem);
  added.set_disable_system_root(false);
  struct Case {
    const char* name;
    Result<std::shared_ptr<const CertPool>> pool;
    bool dated;
  } cases[] = {
      {"built-in", BuiltinCertPool(), true},
      {"built-in and configured", getCertPool(added), true},
      {"configured only", getCertPool(WithCA(pki.ca_pem)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.pool.ok()) << c.pool.err()->Error();
    const auto& store = (*c.pool)->store->distrust();
    ASSERT_EQ(store.count(hash), c.dated ? 1u : 0u);
    if (c.dated) {
      EXPECT_EQ(store.at(hash).text, "2024-11-30T23:59:59Z");
    }
  }
}

// The set compiled in is the certificate package's own: every root of its
// Mozilla folder, and nothing else, each also in the bundle the package
// writes for the system.
TEST(RootPools, BuiltinSetIsTheCertificatePackagesRoots) {
  const std::filesystem::path folder = "/usr/share/ca-certificates/mozilla";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no " << folder;
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  std::set<ptls::Bytes> package;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().extension() != ".crt") continue;
    auto certs = ParsePemCertificates(slurp(e.path()));
    ASSERT_TRUE(certs.ok()) << e.path() << ": " << certs.err()->Error();
    package.insert(certs->begin(), certs->end());
  }
  std::set<ptls::Bytes> bundle;
  if (auto certs = ParsePemCertificates(slurp("/etc/ssl/certs/ca-certificates.crt")); certs.ok())
    bundle.insert(certs->begin(), certs->end());

  std::set<ptls::Bytes> builtin;
  for (const BuiltinRoot& r : BuiltinRoots()) builtin.emplace(r.der, r.der + r.size);
  EXPECT_EQ(builtin.size(), BuiltinRoots().size()) << "a root is compiled in twice";
  EXPECT_EQ(builtin, package);
  for (const auto& der : builtin)
    EXPECT_EQ(bundle.count(der), 1u) << "a built-in root the system bundle lacks";
  auto pool = BuiltinCertPool();
  ASSERT_TRUE(pool.ok()) << pool.err()->Error();
  EXPECT_EQ((*pool)->der.size(), package.size());
}

TEST(RootPools, DistrustAfterDatesParseOrNameTheirText) {
  struct Case {
    const char* text;
    std::time_t want;
    const char* error;
  } cases[] = {
      {"2024-11-30T23:59:59Z", 1733011199, nullptr},
      {"2024-11-30", 0,
       "failed to parse distrustAfter \"2024-11-30\": not a time of the form 2006-01-02T15:04:05Z"},
      {"2024-11-30T23:59:59Z ", 0, "failed to parse distrustAfter \"2024-11-30T23:59:59Z \": "},
      {"2024-02-30T00:00:00Z", 0,
       "failed to parse distrustAfter \"2024-02-30T00:00:00Z\": no such day"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto at = ParseDistrustAfter(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(at.ok()) << at.err()->Error();
      EXPECT_EQ(*at, c.want);
    } else {
      ASSERT_FALSE(at.ok());
      EXPECT_NE(at.err()->Error().find(c.error), std::string::npos) << at.err()->Error();
    }
  }
}

}  // namespace
}  // namespace korrin::transport::internet::tls
