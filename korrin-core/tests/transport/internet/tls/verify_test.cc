// The carrier's checks of a peer chain: pins, name lists, pinned CAs.

#include <gtest/gtest.h>

#include "pki.h"
#include "transport/internet/tls/verify.h"

namespace korrin::transport::internet::tls {
namespace {

namespace pt = tivane::platform::tls::testing;

// The raw hash bytes go into a string because pins are passed as strings. They are not hex text.
std::string Hash(X509* x) {
  auto h = GenerateCertHash(pt::CertDer(x));
  return std::string(h.begin(), h.end());
}

// root CA -> intermediate CA -> leaf (localhost); plus an expired
// self-signed leaf and a leaf under a non-CA "intermediate".
struct Chains {
  Chains() {
    root_key = pt::MakeKey(pt::KeyKind::kEcdsaP256);
    // Null issuer arguments make a self-signed certificate, and the final true marks a CA. Each
    // issuer is created before the certificates it signs.
    root = pt::MakeCert({"Root", {}, {}, true}, root_key.get(), nullptr, nullptr);
    mid_key = pt::MakeKey(pt::KeyKind::kEcdsaP256);
    mid = pt::MakeCert({"Mid", {}, {}, true}, mid_key.get(), root.get(), root_key.get());
    leaf_key = pt::MakeKey(pt::KeyKind::kEcdsaP256);
    leaf = pt::MakeCert({"localhost", {"localhost"}, {}, false}, leaf_key.get(), mid.get(), mid_key.get());
    plain_key = pt::MakeKey(pt::KeyKind::kEcdsaP256);
    plain = pt::MakeCert({"not a CA", {"plain.example"}, {}, false}, plain_key.get(), root.get(), root_key.get());
    under_plain = pt::MakeCert({"x", {"localhost"}, {}, false}, leaf_key.get(), plain.get(), plain_key.get());
    // Both validity offsets are negative, so the period ended before the test began.
    expired = pt::MakeCert({"old", {"old.example"}, {}, false, -7200, -3600}, leaf_key.get(), nullptr, nullptr);
  }
  ptls::PeerCertificates Of(std::initializer_list<X509*> certs) const {
    ptls::PeerCertificates pc;
    for (X509* x : certs) {
      // X509Ptr releases a reference when destroyed, and Chains keeps its own pointer to the same
      // certificate. Without the extra reference it would be freed twice.
      X509_up_ref(x);
      pc.Add(pt::CertDer(x), ptls::X509Ptr(x));
    }
    return pc;
  }
  // Only the root is in the store, so a chain from the leaf has to bring the intermediate along.
  std::shared_ptr<const ptls::RootStore> Roots() const { return *ptls::RootStore::FromPem(pt::CertPem(root.get())); }

  ptls::PkeyPtr root_key, mid_key, leaf_key, plain_key;
  ptls::X509Ptr root, mid, leaf, plain, under_plain, expired;
};

TEST(RandCarrierTest, VerifyPeerCertFollowsPinsAndNames) {
  Chains k;
  struct Case {
    const char* what;
    ptls::PeerCertificates chain;
    std::vector<std::string> pins, names;
    std::string server_name;
    const char* error;  // empty: accepted
  };
  std::vector<Case> cases;
  cases.push_back({"no certificate", {}, {}, {}, "localhost", "unexpected certs"});
  // A pin on the leaf itself settles the matter: the certificate is expired, self-signed and
  // issued for old.example, yet it is accepted for anything.example.
  cases.push_back({"pinned leaf: expired, self-signed, any name", k.Of({k.expired.get()}), {Hash(k.expired.get())},
                   {}, "anything.example", ""});
  // The pin has the length of a SHA-256 hash but matches neither certificate. The chain would
  // verify under the root for localhost, so this shows that configured pins do not fall back to
  // the roots.
  cases.push_back({"pin matches nothing", k.Of({k.leaf.get(), k.mid.get()}), {std::string(32, 'a')}, {}, "localhost",
                   "peer cert is unrecognized (against pinnedPeerCertSha256)"});
  // The pin does match the second certificate, but a match above the leaf counts only if that
  // certificate is a CA. The error is the same as for no match at all.
  cases.push_back({"pinned intermediate that is no CA", k.Of({k.under_plain.get(), k.plain.get()}),
                   {Hash(k.plain.get())}, {}, "localhost", "peer cert is unrecognized (against pinnedPeerCertSha256)"});
  // A pinned CA vouches for whatever it signs, so a name is needed to tell the wanted leaf from
  // others. With neither a list nor a server name the chain is refused.
  cases.push_back({"pinned CA without a server name", k.Of({k.leaf.get(), k.mid.get()}), {Hash(k.mid.get())}, {}, "",
                   "Pinning CA needs a valid ServerName"});
  cases.push_back({"pinned CA, right name", k.Of({k.leaf.get(), k.mid.get()}), {Hash(k.mid.get())}, {}, "localhost", ""});
  cases.push_back({"pinned CA, wrong name", k.Of({k.leaf.get(), k.mid.get()}), {Hash(k.mid.get())}, {}, "other.example",
                   "peer cert is invalid (against pinned CA and serverName)"});
  // The leaf is valid for localhost, the server name, but a name list replaces the server name
  // instead of adding to it.
  cases.push_back({"pinned CA, no listed name matches", k.Of({k.leaf.get(), k.mid.get()}), {Hash(k.mid.get())},
                   {"a.example", "b.example"}, "localhost",
                   "peer cert is invalid (against pinned CA and verifyPeerCertByName)"});
  // One match in the list is enough, and the server name, which the leaf does not carry, is not
  // consulted.
  cases.push_back({"second listed name matches", k.Of({k.leaf.get(), k.mid.get()}), {}, {"a.example", "localhost"},
                   "other.example", ""});
  cases.push_back({"no listed name matches the roots' chain", k.Of({k.leaf.get(), k.mid.get()}), {}, {"a.example"},
                   "localhost", "peer cert is invalid (against root CAs and verifyPeerCertByName)"});
  // The name matches this time, but the certificate is self-signed and expired. The error text is
  // the same as for a wrong name, so it does not tell the two causes apart.
  cases.push_back({"listed name, chain not under the roots", k.Of({k.expired.get()}), {}, {"old.example"},
                   "localhost", "peer cert is invalid (against root CAs and verifyPeerCertByName)"});
  // The leaf comes without its intermediate and is still accepted: with no pins and no names the
  // carrier adds no check of its own.
  cases.push_back({"neither: the library already checked", k.Of({k.leaf.get()}), {}, {}, "localhost", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RandCarrier carrier(k.Roots(), c.names, c.pins);
    error e = carrier.verifyPeerCert(c.chain, c.server_name);
    if (*c.error == '\0') {
      EXPECT_EQ(e, nullptr) << e->Error();
    } else {
      ASSERT_NE(e, nullptr);
      const std::string text = e->Error();
      // Only the end of the text is compared, since a prefix comes before it. The leading ": "
      // makes the expected message match from its first word.
      EXPECT_TRUE(text.ends_with(std::string(": ") + c.error)) << text;
    }
  }
}

TEST(RandCarrierTest, NameListEditedAfterTheConfigurationIsRead) {
  Chains k;
  RandCarrier carrier(k.Roots(), {"a.example"}, {});
  auto chain = k.Of({k.leaf.get(), k.mid.get()});
  EXPECT_NE(carrier.verifyPeerCert(chain, "x"), nullptr);
  // The chain and the server name "x" stay the same across both calls, so only the new list can
  // turn the refusal into acceptance. The carrier must therefore use the current list on each
  // check.
  carrier.SetVerifyPeerCertByName({"localhost"});
  EXPECT_EQ(carrier.verifyPeerCert(chain, "x"), nullptr);
}

}  // namespace
}  // namespace korrin::transport::internet::tls
