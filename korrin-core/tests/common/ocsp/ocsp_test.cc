// The OCSP fetch against `openssl ocsp` as the responder.

#include "common/ocsp/ocsp.h"

#include <gtest/gtest.h>
#include <openssl/ocsp.h>

#include "testutil/ocsp_responder.h"

namespace korrin::common::ocsp {
namespace {

namespace pt = tivane::platform::tls::testing;
using testutil::LeafWithAia;
using testutil::OcspResponder;

Bytes Der(X509* x) {
  auto d = pt::CertDer(x);
  return Bytes(d.begin(), d.end());
}

// The status the response gives the leaf: V_OCSP_CERTSTATUS_*, or -1 when it
// is no successful, signed response.
int StatusOf(const Bytes& response, X509* leaf, X509* issuer) {
  // d2i_OCSP_RESPONSE moves the pointer it is given past the bytes it has read, so it gets this
  // separate variable.
  const unsigned char* p = response.data();
  // Bytes that do not decode give null here. basic then stays null too, and the function returns
  // -1.
  OCSP_RESPONSE* r = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(response.size()));
  int status = -1;
  // A response can decode and still report an error with no answer inside, so its status is
  // checked before the basic response is taken out.
  OCSP_BASICRESP* basic = r && OCSP_response_status(r) == OCSP_RESPONSE_STATUS_SUCCESSFUL ? OCSP_response_get1_basic(r)
                                                                                          : nullptr;
  // The id combines the leaf's serial number with hashes of the issuer's name and key, and it is
  // what selects the leaf's entry in the response.
  OCSP_CERTID* id = OCSP_cert_to_id(nullptr, leaf, issuer);
  int reason = 0;
  // These are set to point into basic, so they are not freed separately and must not be used after
  // basic is gone.
  ASN1_GENERALIZEDTIME *rev = nullptr, *thisupd = nullptr, *nextupd = nullptr;
  if (basic && !OCSP_resp_find_status(basic, id, &status, &reason, &rev, &thisupd, &nextupd)) status = -1;
  // The OpenSSL free functions accept null, so this one path also cleans up after a failed decode.
  OCSP_CERTID_free(id);
  OCSP_BASICRESP_free(basic);
  OCSP_RESPONSE_free(r);
  return status;
}

// Counts the requests and answers the issuer download itself; posts go to
// the real client unless a canned reply is set.
class CountingHTTP final : public HTTPClient {
 public:
  // The URL is recorded before the outcome is chosen, so failed downloads are counted too.
  Result<Bytes> Get(const std::string& url) override {
    gets.push_back(url);
    if (get_fails) return error(MakeError("connection refused"));
    return get_reply;
  }
  Result<Bytes> Post(const std::string& url, const std::string& type, const Bytes& body) override {
    posts.push_back(url);
    content_types.push_back(type);
    // An empty post_reply means that no canned reply was set, and the request then goes over the
    // network.
    if (!post_reply.empty()) return post_reply;
    return DefaultHTTPClient().Post(url, type, body);
  }
  std::vector<std::string> gets, posts, content_types;
  Bytes get_reply, post_reply;
  bool get_fails = false;
};

TEST(OcspTest, ResponderAnswersForTheChainWithOrWithoutTheIssuer) {
  pt::TestPki pki;
  // The responder's index holds 0x1001 as V, answered as good, and 0x1002 as R, answered as
  // revoked. Serial 0x1003, used below, is absent and is answered as unknown.
  OcspResponder responder(pki, {{'V', 0x1001}, {'R', 0x1002}});
  ASSERT_GT(responder.port(), 0);
  // Names under .invalid do not resolve, so this download can succeed only through the canned
  // reply of CountingHTTP.
  const std::string issuer_url = "http://issuer.invalid/ca.der";
  struct Case {
    const char* what;
    long serial;
    bool with_issuer;
    size_t gets;
    int status;
  } cases[] = {
      {"leaf and issuer: no download", 0x1001, true, 0, V_OCSP_CERTSTATUS_GOOD},
      {"leaf alone: the issuer is downloaded once", 0x1001, false, 1, V_OCSP_CERTSTATUS_GOOD},
      {"revoked leaf", 0x1002, true, 0, V_OCSP_CERTSTATUS_REVOKED},
      {"serial not in the index", 0x1003, true, 0, V_OCSP_CERTSTATUS_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tivane::platform::tls::X509Ptr leaf = LeafWithAia(pki, c.serial, responder.url(), issuer_url);
    std::vector<Bytes> chain = {Der(leaf.get())};
    // With the issuer in the chain no download is expected; without it, exactly one.
    if (c.with_issuer) chain.push_back(Der(pki.ca.get()));
    CountingHTTP http;
    http.get_reply = Der(pki.ca.get());
    auto got = GetOCSPForCert(chain, http);
    ASSERT_TRUE(got.ok()) << got.err()->Error();
    EXPECT_EQ(http.gets.size(), c.gets);
    if (c.gets) {
      EXPECT_EQ(http.gets[0], issuer_url);
    }
    // Comparing the whole vector checks both the address and that there was a single post. It also
    // makes content_types[0] below valid, since the two vectors grow together.
    ASSERT_EQ(http.posts, std::vector<std::string>{responder.url()});
    EXPECT_EQ(http.content_types[0], "application/ocsp-request");
    // The lookup uses this leaf and its issuer, so a response about some other certificate would
    // give -1 and fail the case.
    EXPECT_EQ(StatusOf(*got, leaf.get(), pki.ca.get()), c.status);
  }
}

TEST(OcspTest, ResponseBytesAreReturnedUnparsed) {
  // An error page from the responder is the staple as it stands.
  pt::TestPki pki;
  // No issuer URL is needed because the chain below includes the issuer. The canned reply answers
  // the post, so the responder address is not contacted.
  tivane::platform::tls::X509Ptr leaf = LeafWithAia(pki, 7, "http://127.0.0.1:1/");
  CountingHTTP http;
  const std::string html = "<html><body>503 Service Unavailable</body></html>";
  http.post_reply.assign(html.begin(), html.end());
  auto got = GetOCSPForCert({Der(leaf.get()), Der(pki.ca.get())}, http);
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ(std::string(got->begin(), got->end()), html);
}

TEST(OcspTest, ChainsThatCannotBeAskedFor) {
  pt::TestPki pki;
  // The first leaf lacks an OCSP server, the second lacks an issuer URL and the third has both, so
  // the failures below can each be put down to a single cause.
  tivane::platform::tls::X509Ptr no_ocsp = LeafWithAia(pki, 8, "", "http://issuer.invalid/ca.der");
  tivane::platform::tls::X509Ptr no_issuer_url = LeafWithAia(pki, 9, "http://127.0.0.1:1/");
  tivane::platform::tls::X509Ptr leaf = LeafWithAia(pki, 10, "http://127.0.0.1:1/", "http://issuer.invalid/ca.der");
  struct Case {
    const char* what;
    std::vector<Bytes> chain;
    bool get_fails;
    Bytes get_reply;
    const char* error;
  } cases[] = {
      {"empty chain", {}, false, {}, "no certificates were found while parsing the bundle"},
      {"undecodable leaf", {Bytes{0x30, 0x03, 1, 2, 3}}, false, {}, "x509: malformed certificate"},
      {"no OCSP server", {Der(no_ocsp.get())}, false, {}, "no OCSP server specified in cert"},
      {"no issuing URL", {Der(no_issuer_url.get())}, false, {}, "no issuing certificate URL"},
      {"issuer download fails", {Der(leaf.get())}, true, {}, "no issuing certificate URL"},
      {"issuer download is not a certificate", {Der(leaf.get())}, false, Bytes{'<', 'h', '>'},
       "failed to parse the issuing certificate"},
  };
  // A download that fails ends in the same message as a leaf without an issuer URL, while one that
  // succeeds with bytes that are no certificate gives a parse error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingHTTP http;
    http.get_fails = c.get_fails;
    http.get_reply = c.get_reply;
    auto got = GetOCSPForCert(c.chain, http);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.err()->Error().find(c.error), std::string::npos) << got.err()->Error();
    // These failures must all come before anything is sent to the responder.
    EXPECT_TRUE(http.posts.empty());
  }
}

TEST(OcspTest, PostFailureIsWrapped) {
  pt::TestPki pki;
  // Nothing listens on port 1 of loopback.
  tivane::platform::tls::X509Ptr leaf = LeafWithAia(pki, 11, "http://127.0.0.1:1/");
  // No client is passed, so the post is a real connection attempt. The issuer is in the chain,
  // which leaves the post as the first request made.
  auto got = GetOCSPForCert({Der(leaf.get()), Der(pki.ca.get())});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.err()->Error().find("failed to post the OCSP request"), std::string::npos) << got.err()->Error();
}

TEST(OcspTest, PemBundleKeepsOnlyCertificatesInOrder) {
  pt::TestPki pki;
  // The private key sits between the two certificates, so the parser has to step over a foreign
  // block and carry on.
  std::string bundle = pt::CertPem(pki.leaf.get()) + pt::KeyPem(pki.leaf_key.get()) + pt::CertPem(pki.ca.get());
  auto got = parsePEMBundle(bundle);
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(X509_cmp((*got)[0].get(), pki.leaf.get()), 0);
  EXPECT_EQ(X509_cmp((*got)[1].get(), pki.ca.get()), 0);
  // A bundle with valid PEM blocks but no certificate is an error and not an empty list.
  auto none = parsePEMBundle(pt::KeyPem(pki.leaf_key.get()));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err()->Error(), "common/ocsp: no certificates were found while parsing the bundle");
}

}  // namespace
}  // namespace korrin::common::ocsp
