// Served certificates: the SNI selector, key pairs, reload tasks on a fake
// clock, and on-demand issuing from a local CA.

#include "transport/internet/tls/served.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/clock/fake_clock.h"
#include "pki.h"
#include "platform/sync/mutex.h"
#include "testutil/log_capture.h"

namespace korrin::transport::internet::tls {
namespace {

namespace pt = tivane::platform::tls::testing;
using namespace std::chrono_literals;

// True once cond holds, polling for up to 10 s.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

struct Leaf {
  tivane::platform::tls::PkeyPtr key;
  tivane::platform::tls::X509Ptr cert;
  std::string cert_pem, key_pem;
};

Leaf MakeLeaf(const pt::TestPki& pki, const std::string& cn, std::vector<std::string> dns) {
  Leaf l;
  l.key = pt::MakeKey(pt::KeyKind::kEcdsaP256);
  l.cert = pt::MakeCert({.common_name = cn, .dns = std::move(dns)}, l.key.get(), pki.ca.get(), pki.ca_key.get());
  l.cert_pem = pt::CertPem(l.cert.get());
  l.key_pem = pt::KeyPem(l.key.get());
  return l;
}

std::shared_ptr<const TLSCertificate> Served(const Leaf& l) {
  auto c = X509KeyPair(l.cert_pem, l.key_pem);
  EXPECT_TRUE(c.ok()) << c.err()->Error();
  return c.ok() ? *c : nullptr;
}

std::string CommonNameOf(const std::shared_ptr<const TLSCertificate>& c) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c->Leaf.get()), NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(ServedCertTest, SniSelectorPicksByNameAndWildcard) {
  pt::TestPki pki;
  Leaf host = MakeLeaf(pki, "host", {"www.example.com"});
  Leaf wild = MakeLeaf(pki, "wild", {"*.example.com"});
  Leaf bare = MakeLeaf(pki, "intranet", {});
  struct Case {
    const char* what;
    std::vector<const Leaf*> served;
    bool reject;
    const char* sni;
    const char* want;  // common name, or null for the error
  } cases[] = {
      {"one certificate serves every name", {&host}, false, "other.test", "host"},
      {"no SNI gets the first", {&wild, &host}, false, "", "wild"},
      {"exact DNS name", {&host, &wild}, false, "www.example.com", "host"},
      {"the first that names it wins, wildcard or not", {&wild, &host}, false, "www.example.com", "wild"},
      {"the hello's name is lower-cased for the wildcard", {&host, &wild}, false, "MAIL.Example.COM", "wild"},
      {"common name matches too", {&host, &bare}, false, "intranet", "intranet"},
      {"no match falls back to the first", {&bare, &wild}, false, "x.other.test", "intranet"},
      {"no match refused", {&bare, &wild}, true, "x.other.test", nullptr},
      {"refusing also applies to one certificate", {&host}, true, "other.test", nullptr},
      {"refusing with no SNI", {&host}, true, "", nullptr},
      {"a wildcard does not match the bare parent", {&host, &wild}, true, "example.com", nullptr},
      {"no certificates", {}, false, "www.example.com", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = std::make_shared<ServedList>();
    for (const Leaf* l : c.served) list->Append(Served(*l));
    auto got = getNewGetCertificateFunc(list, c.reject)(ClientHelloInfo{c.sni});
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.err()->Error().find("no certificates configured"), std::string::npos) << got.err()->Error();
    } else {
      ASSERT_TRUE(got.ok()) << got.err()->Error();
      EXPECT_EQ(CommonNameOf(*got), c.want);
    }
  }
}

TEST(ServedCertTest, KeyPairsInEveryLabelAndTheirErrors) {
  pt::TestPki pki;
  Leaf leaf = MakeLeaf(pki, "leaf", {"leaf.test"});
  Leaf other = MakeLeaf(pki, "other", {});
  auto relabel = [](std::string pem, const std::string& label) {
    std::string begin = "-----BEGIN PRIVATE KEY-----", end = "-----END PRIVATE KEY-----";
    pem.replace(pem.find(begin), begin.size(), "-----BEGIN " + label + "-----");
    pem.replace(pem.find(end), end.size(), "-----END " + label + "-----");
    return pem;
  };
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, leaf.key.get(), nullptr, nullptr, 0, nullptr, nullptr);  // SEC 1
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  std::string sec1(data, static_cast<size_t>(len));
  BIO_free(b);
  struct Case {
    const char* what;
    std::string cert, key;
    const char* error;  // null: accepted
  } cases[] = {
      {"PKCS#8", leaf.cert_pem + pt::CertPem(pki.ca.get()), leaf.key_pem, nullptr},
      {"SEC 1", leaf.cert_pem, sec1, nullptr},
      {"PKCS#8 under the RSA label", leaf.cert_pem, relabel(leaf.key_pem, "RSA PRIVATE KEY"), nullptr},
      {"another certificate's key", leaf.cert_pem, other.key_pem, "tls: private key does not match public key"},
      {"a key under a certificate label", leaf.cert_pem, relabel(leaf.key_pem, "CERTIFICATE"),
       "tls: failed to find any PEM data in key input"},
      {"no certificate", leaf.key_pem, leaf.key_pem, "tls: failed to find any PEM data in certificate input"},
      {"a key that does not parse", leaf.cert_pem,
       "-----BEGIN PRIVATE KEY-----\nc2VjcmV0LXN0dWZm\n-----END PRIVATE KEY-----\n", "tls: failed to parse private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = X509KeyPair(c.cert, c.key);
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << got.err()->Error();
      EXPECT_EQ((*got)->Certificate.front(), pt::CertDer(leaf.cert.get()));
      EXPECT_EQ(X509_cmp((*got)->Leaf.get(), leaf.cert.get()), 0);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.err()->Error().find(c.error), std::string::npos) << got.err()->Error();
    EXPECT_EQ(got.err()->Error().find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(got.err()->Error().find(c.key.substr(40, 16)), std::string::npos);
  }
}

// Reads served from memory, counting reads per path.
struct FakeFiles {
  tivane::platform::sync::Mutex mu;
  std::map<std::string, std::string> files GUARDED_BY(mu);
  std::map<std::string, int> reads GUARDED_BY(mu);
  void Set(const std::string& path, const std::string& text) {
    tivane::platform::sync::MutexLock lock(mu);
    files[path] = text;
  }
  int Reads(const std::string& path) {
    tivane::platform::sync::MutexLock lock(mu);
    return reads[path];
  }
  Result<std::vector<std::uint8_t>> Read(const std::string& path) {
    tivane::platform::sync::MutexLock lock(mu);
    ++reads[path];
    auto it = files.find(path);
    if (it == files.end()) return error(MakeError("open " + path + ": no such file"));
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }
};

class NoHTTP final : public common::ocsp::HTTPClient {
 public:
  Result<common::ocsp::Bytes> Get(const std::string&) override {
    ++calls;
    return error(MakeError("no network here"));
  }
  Result<common::ocsp::Bytes> Post(const std::string&, const std::string&, const common::ocsp::Bytes&) override {
    ++calls;
    return error(MakeError("no network here"));
  }
  std::atomic<int> calls{0};
};

struct ReloadRig {
  common::clock::FakeClock clk;
  FakeFiles files;
  NoHTTP http;
  CertificateServices Services() {
    CertificateServices s;
    s.clock = &clk;
    s.http = &http;
    s.readCert = [this](const std::string& p) { return files.Read(p); };
    return s;
  }
  // Advances past one interval once the task waits on the clock.
  void NextRound(std::chrono::seconds interval) {
    ASSERT_TRUE(Eventually([&] { return clk.Pending() > 0; }));
    clk.Advance(interval);
  }
};

Config FileServed(uint64_t ocsp, bool once) {
  Config c;
  Certificate* cert = c.add_certificate();
  cert->set_certificate_path("cert.pem");
  cert->set_key_path("key.pem");
  cert->set_ocsp_stapling(ocsp);
  cert->set_one_time_loading(once);
  return c;
}

TEST(ServedCertTest, ReloadPicksUpAChangedFileAndKeepsTheOldOneWhenBroken) {
  pt::TestPki pki;
  Leaf first = MakeLeaf(pki, "first", {}), second = MakeLeaf(pki, "second", {});
  ReloadRig rig;
  rig.files.Set("cert.pem", first.cert_pem);
  rig.files.Set("key.pem", first.key_pem);
  testutil::LogCapture log(common::log::Warning);
  GetCertificateFunc select = ServerCertificates(FileServed(0, false), rig.Services());
  auto current = [&] { return CommonNameOf(*select(ClientHelloInfo{"x"})); };
  EXPECT_EQ(current(), "first");
  ASSERT_TRUE(Eventually([&] { return rig.files.Reads("cert.pem") >= 2; }));  // the first round runs at once

  rig.files.Set("cert.pem", second.cert_pem);
  rig.files.Set("key.pem", second.key_pem);
  EXPECT_EQ(current(), "first");  // not before the hour is up
  rig.NextRound(3600s);
  EXPECT_TRUE(Eventually([&] { return current() == "second"; }));

  // A certificate without its key: the served one stays, with a Warning.
  rig.files.Set("cert.pem", first.cert_pem);
  rig.NextRound(3600s);
  ASSERT_TRUE(Eventually([&] { return !log.Lines().empty(); }));
  EXPECT_NE(log.Lines()[0].find("ignoring invalid X509 key pair"), std::string::npos) << log.Lines()[0];
  EXPECT_EQ(current(), "second");
  EXPECT_EQ(rig.http.calls.load(), 0);  // ocsp_stapling 0: never an OCSP request
}

TEST(ServedCertTest, OneTimeLoadingNeverRereadsAndAMissingFileEndsTheTask) {
  pt::TestPki pki;
  Leaf leaf = MakeLeaf(pki, "leaf", {});
  {
    ReloadRig rig;
    rig.files.Set("cert.pem", leaf.cert_pem);
    rig.files.Set("key.pem", leaf.key_pem);
    GetCertificateFunc select = ServerCertificates(FileServed(5, true), rig.Services());
    ASSERT_TRUE(select(ClientHelloInfo{}).ok());
    rig.clk.Advance(3600s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.files.Reads("cert.pem"), 1);  // the build, no task
    EXPECT_EQ(rig.clk.Pending(), 0u);
  }
  ReloadRig rig;
  rig.files.Set("cert.pem", leaf.cert_pem);
  rig.files.Set("key.pem", leaf.key_pem);
  testutil::LogCapture log(common::log::Error);
  GetCertificateFunc select = ServerCertificates(FileServed(0, false), rig.Services());
  ASSERT_TRUE(Eventually([&] { return rig.clk.Pending() > 0; }));
  {
    tivane::platform::sync::MutexLock lock(rig.files.mu);
    rig.files.files.erase("key.pem");
  }
  rig.clk.Advance(3600s);
  ASSERT_TRUE(Eventually([&] { return !log.Lines().empty(); }));
  EXPECT_NE(log.Lines()[0].find("failed to parse key"), std::string::npos) << log.Lines()[0];
  EXPECT_NE(log.Lines()[0].find("key.pem"), std::string::npos) << log.Lines()[0];
  int reads = rig.files.Reads("cert.pem");
  rig.clk.Advance(3600s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.files.Reads("cert.pem"), reads);
  EXPECT_EQ(rig.clk.Pending(), 0u);
  EXPECT_TRUE(select(ClientHelloInfo{}).ok());  // still serving the last good one
}

TEST(ServedCertConcurrencyTest, HandshakesReadWhileReloadsReplace) {
  pt::TestPki pki;
  Leaf first = MakeLeaf(pki, "first", {}), second = MakeLeaf(pki, "second", {});
  ReloadRig rig;
  rig.files.Set("cert.pem", first.cert_pem);
  rig.files.Set("key.pem", first.key_pem);
  GetCertificateFunc select = ServerCertificates(FileServed(0, false), rig.Services());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto got = select(ClientHelloInfo{"x"});
        std::string cn = got.ok() ? CommonNameOf(*got) : "";
        if (cn != "first" && cn != "second") ++bad;
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    const Leaf& next = round % 2 ? first : second;
    rig.files.Set("cert.pem", next.cert_pem);
    rig.files.Set("key.pem", next.key_pem);
    rig.NextRound(3600s);
    ASSERT_TRUE(Eventually([&] { return CommonNameOf(*select(ClientHelloInfo{"x"})) == CommonNameOf(Served(next)); }));
  }
  done = true;
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
}

Config IssuingConfig(const pt::TestPki& pki, bool build_chain) {
  Config c;
  Certificate* served = c.add_certificate();  // not served while a CA issues
  served->set_certificate(pt::CertPem(pki.leaf.get()));
  served->set_key(pt::KeyPem(pki.leaf_key.get()));
  Certificate* ca = c.add_certificate();
  ca->set_usage(Certificate::AUTHORITY_ISSUE);
  ca->set_certificate(pki.ca_pem);
  ca->set_key(pt::KeyPem(pki.ca_key.get()));
  ca->set_build_chain(build_chain);
  ca->set_one_time_loading(true);
  return c;
}

TEST(CertIssuingTest, IssuesPerNameReusesAndReplacesNearExpiry) {
  pt::TestPki pki;
  common::clock::FakeClock clk;
  CertificateServices services;
  services.clock = &clk;
  testutil::LogCapture log(common::log::Info);
  GetCertificateFunc select = ServerCertificates(IssuingConfig(pki, true), services);

  auto a = select(ClientHelloInfo{"a.example"});
  ASSERT_TRUE(a.ok()) << a.err()->Error();
  EXPECT_EQ(CommonNameOf(*a), "a.example");
  ASSERT_EQ((*a)->Certificate.size(), 2u);  // build_chain: the CA follows
  EXPECT_EQ((*a)->Certificate[1], pt::CertDer(pki.ca.get()));
  EXPECT_EQ(X509_check_host((*a)->Leaf.get(), "a.example", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_issued(pki.ca.get(), (*a)->Leaf.get()), X509_V_OK);

  auto again = select(ClientHelloInfo{"a.example"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), a->get());
  auto b = select(ClientHelloInfo{"b.example"});
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b->get(), a->get());

  // 90 s before the end counts as expired: a new one, the old ones dropped.
  clk.Advance(3600s - 90s);
  EXPECT_FALSE(isCertificateExpired(**a, clk.WallNow() - 60s));
  EXPECT_TRUE(isCertificateExpired(**a, clk.WallNow()));
  auto renewed = select(ClientHelloInfo{"a.example"});
  ASSERT_TRUE(renewed.ok());
  EXPECT_NE(renewed->get(), a->get());
  std::string lines;
  for (const std::string& l : log.Lines()) lines += l + "\n";
  EXPECT_NE(lines.find("new certificate for a.example (expire on "), std::string::npos) << lines;
  EXPECT_NE(lines.find(") issued"), std::string::npos) << lines;
  EXPECT_NE(lines.find("old certificate for a.example (expire on "), std::string::npos) << lines;
  EXPECT_NE(lines.find(") discarded"), std::string::npos) << lines;
  // b's was as old as a's: pruned with it, so b gets a fresh one too.
  auto b2 = select(ClientHelloInfo{"b.example"});
  ASSERT_TRUE(b2.ok());
  EXPECT_NE(b2->get(), b->get());
}

TEST(CertIssuingTest, NoChainWithoutBuildChainAndBrokenCAsAreSkipped) {
  pt::TestPki pki;
  Config c = IssuingConfig(pki, false);
  Certificate* broken = c.mutable_certificate(1);
  Config two;
  *two.add_certificate() = *broken;
  two.mutable_certificate(0)->set_key("no key here");
  *two.add_certificate() = *broken;  // the good CA second
  testutil::LogCapture log(common::log::Info);
  auto got = ServerCertificates(two)(ClientHelloInfo{"c.example"});
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ((*got)->Certificate.size(), 1u);
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_NE(log.Lines()[0].find("failed to issue new certificate for c.example"), std::string::npos) << log.Lines()[0];
  EXPECT_NE(log.Lines()[0].find("failed to parse raw certificate"), std::string::npos) << log.Lines()[0];

  Config none;
  *none.add_certificate() = two.certificate(0);
  auto failed = ServerCertificates(none)(ClientHelloInfo{"d.example"});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.err()->Error().find("failed to create a new certificate for d.example"), std::string::npos);
}

}  // namespace
}  // namespace korrin::transport::internet::tls
