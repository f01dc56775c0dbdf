// Root stores hold exactly what was configured; a store that cannot be built
// is an error, never a reason to fall back to other roots.

#include <gtest/gtest.h>

#include <ctime>

#include "platform/tls/cert_verifier.h"
#include "platform/tls/root_store.h"
#include "testutil/pki.h"

namespace tivane::platform::tls {
namespace {

using testing::TestPki;

TEST(RootStoreTest, BuildsFromEveryCertificateOrFails) {
  TestPki a, b;
  std::string both = a.ca_pem + b.ca_pem;
  auto ok = RootStore::FromPem(both);
  ASSERT_TRUE(ok.ok()) << ok.err().ToString();
  EXPECT_EQ((*ok)->size(), 2u);

  std::string broken = both;
  broken[broken.size() / 2 + 40] ^= 0x5a;  // inside the second certificate's base64
  struct Case {
    const char* name;
    std::string pem;
  };
  for (const Case& c : {Case{"empty", ""}, Case{"no certificate", "hello"}, Case{"one corrupt", broken},
                        Case{"truncated", both.substr(0, both.size() - 40)}}) {
    auto r = RootStore::FromPem(c.pem);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.err().code(), Code::kConfig) << c.name;
  }
  EXPECT_EQ(RootStore::FromDer({}).err().code(), Code::kConfig);
  EXPECT_EQ(RootStore::FromDer({Bytes{0x30, 0x03, 1, 2, 3}}).err().code(), Code::kConfig);
  EXPECT_TRUE(RootStore::FromDer({testing::CertDer(a.ca.get())}).ok());
}

// Only the configured anchors count: a chain to another CA fails even though
// that CA is in the system store of some machine.
TEST(RootStoreTest, VerifiesAgainstTheConfiguredAnchorsOnly) {
  TestPki pki, other(testing::KeyKind::kEcdsaP256, 86400, "Other CA");
  PeerCertificates chain;
  chain.der.push_back(testing::CertDer(pki.leaf.get()));
  auto mine = *RootStore::FromPem(pki.ca_pem);
  auto theirs = *RootStore::FromPem(other.ca_pem);
  EXPECT_TRUE(VerifyChain(chain, mine->store(), "localhost", std::nullopt).ok());
  EXPECT_EQ(VerifyChain(chain, theirs->store(), "localhost", std::nullopt).code(), Code::kUntrustedChain);
  EXPECT_EQ(VerifyChain(chain, mine->store(), "", std::nullopt).code(), Code::kConfig);
  // The verification time is a parameter: a year on, the leaf has expired.
  EXPECT_EQ(VerifyChain(chain, mine->store(), "localhost", std::time(nullptr) + 365 * 86400).code(),
            Code::kCertificateExpired);
}

// A root with a distrust-after date anchors only certificates issued up to
// that date; the date of another root changes nothing.
TEST(RootStoreTest, RootsWithADistrustAfterDateRefuseLaterCertificates) {
  TestPki pki, other(testing::KeyKind::kEcdsaP256, 86400, "Other CA");
  PeerCertificates chain;
  chain.der.push_back(testing::CertDer(pki.leaf.get()));
  const Bytes ca = testing::CertDer(pki.ca.get()), other_ca = testing::CertDer(other.ca.get());
  // Both certificates of the chain were issued an hour ago.
  const std::time_t now = std::time(nullptr);
  struct Case {
    const char* name;
    DistrustList distrust;
    const char* want;  // the error, none when accepted
  } cases[] = {
      {"issued before the date", {{CertificateSha256(ca), {now, "today"}}}, nullptr},
      {"issued after the date",
       {{CertificateSha256(ca), {now - 7200, "2026-01-01T00:00:00Z"}}},
       "certificate issued after distrust-after date \"2026-01-01T00:00:00Z\""},
      {"another root's date",
       {{CertificateSha256(other_ca), {now - 7200, "2026-01-01T00:00:00Z"}}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = RootStore::FromDer({other_ca, ca}, c.distrust);
    ASSERT_TRUE(store.ok()) << store.err().ToString();
    Status st = VerifyChain(chain, (*store)->store(), "localhost", std::nullopt);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.ok()) << st.ToString();
    } else {
      EXPECT_EQ(st.code(), Code::kUntrustedChain);
      EXPECT_EQ(st.message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tivane::platform::tls
