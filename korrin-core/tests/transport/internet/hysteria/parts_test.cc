// The Hysteria transport's pieces without a network: padding, the
// congestion choice, the authentication request and reply, the limiter of
// failed attempts and the masquerade.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pki.h"
#include "transport/internet/hysteria/auth.h"
#include "transport/internet/hysteria/congestion_choice.h"
#include "transport/internet/hysteria/masquerade.h"
#include "transport/internet/hysteria/padding.h"
#include "transport/internet/hysteria/reverse_proxy.h"

namespace korrin::transport::internet::hysteria {
namespace {

using namespace std::chrono_literals;

// The upper bound is exclusive: a length may equal min but must stay below max. With 2000 draws
// per range, a bound that is off by one in a narrow range is very likely to show up here.
TEST(HysteriaPadding, LengthsStayInTheirRangeInLettersAndDigits) {
  for (const Padding& p : {kAuthRequestPadding, kAuthResponsePadding, kTcpRequestPadding, kTcpResponsePadding}) {
    size_t shortest = SIZE_MAX, longest = 0;
    for (int i = 0; i < 2000; ++i) {
      std::string s = p.String();
      shortest = std::min(shortest, s.size());
      longest = std::max(longest, s.size());
      // The lambda takes unsigned char because std::isalnum is undefined for negative values,
      // which a plain char can hold.
      ASSERT_TRUE(std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c); })) << s;
    }
    EXPECT_GE(shortest, p.min);
    EXPECT_LT(longest, p.max);
    // The gap between the longest and shortest draw must exceed half the width of the range. For a
    // range of 100 to 300, lengths that ran only from 150 to 250 would fail, since 100 is not
    // greater than 100.
    EXPECT_GT(longest - shortest, (p.max - p.min) / 2);  // spread over the range, not stuck
  }
}

// Builds settings from the three fields that most cases vary. The profile defaults to "standard",
// so a case that expects another one has to name it.
QuicParams Params(std::string congestion, uint64_t up, std::string profile = "standard") {
  QuicParams p;
  p.set_congestion(std::move(congestion));
  p.set_brutal_up(up);
  p.set_bbr_profile(std::move(profile));
  return p;
}

TEST(HysteriaCongestion, ChoiceFollowsTheSettingsAndThePeersRate) {
  using K = CongestionChoice;
  // When both sides give a rate, brutal runs at the smaller one: 100000000 against a peer's
  // 50000000 gives 50000000, and 30000000 against the same peer stays 30000000. With an empty
  // setting, a zero on either side selects bbr instead. force-brutal keeps its own rate even when
  // the peer reports 0, while bbr and reno carry no rate at all.
  struct Case {
    QuicParams params;
    uint64_t peer_rx;
    CongestionChoice want;
  } cases[] = {
      {Params("", 100000000), 50000000, {K::kBrutal, "", 50000000, false}},
      {Params("brutal", 30000000), 50000000, {K::kBrutal, "", 30000000, false}},
      {Params("", 100000000), 0, {K::kBbr, "standard", 0, false}},
      {Params("", 0), 50000000, {K::kBbr, "standard", 0, false}},
      {Params("force-brutal", 100000000), 0, {K::kBrutal, "", 100000000, false}},
      {Params("bbr", 100000000, "aggressive"), 50000000, {K::kBbr, "aggressive", 0, false}},
      {Params("reno", 100000000), 50000000, {K::kDefault, "", 0, false}},
      {DefaultQuicParams(), 0, {K::kBbr, "standard", 0, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseCongestion(c.params, c.peer_rx), c.want) << c.params.congestion() << " " << c.peer_rx;
  }
  // The table above expects false for this flag throughout, so this separate case shows that a set
  // flag is carried into the choice.
  QuicParams lossless = Params("force-brutal", 1000);
  lossless.set_brutal_disable_loss_compensation(true);
  EXPECT_TRUE(ChooseCongestion(lossless, 0).brutal_disable_loss_compensation);
}

TEST(HysteriaCongestion, UnknownOrRatelessSettingsAreRefused) {
  EXPECT_EQ(CheckCongestion(Params("cubic", 0))->Error(), "transport/internet/hysteria: unknown congestion control: cubic");
  EXPECT_EQ(CheckCongestion(Params("force-brutal", 0))->Error(), "transport/internet/hysteria: force-brutal needs brutal_up");
  // Only force-brutal is refused for lacking a rate. Plain brutal and the empty setting pass the
  // check with 0.
  for (const char* ok : {"", "bbr", "reno", "brutal"}) EXPECT_EQ(CheckCongestion(Params(ok, 0)), nullptr) << ok;
}

TEST(HysteriaAuth, RatesAreStrictUnsignedDecimals) {
  // The largest 64-bit value parses exactly, and one more gives 0 instead of wrapping or sticking
  // at the maximum. Signs, leading spaces, trailing letters and empty text give 0 too, so a caller
  // cannot tell a malformed rate from a real "0".
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {{"0", 0},       {"50000000", 50000000}, {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", 0}, {"-1", 0}, {"+5", 0}, {" 5", 0}, {"5x", 0}, {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseRate(c.text), c.want) << c.text;
}

TEST(HysteriaAuth, OnlyPostToHysteriaAuthIsAnAttempt) {
  quic::HttpRequest good = MakeAuthRequest("secret", 12345);
  auto a = ParseAuthRequest(good);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->auth, "secret");
  EXPECT_EQ(a->rx, 12345u);
  // This reads the last header, so it depends on the order in which MakeAuthRequest adds them.
  EXPECT_GE(good.headers.back().value.size(), 256u);

  // Each call copies the valid request and changes one field, so a refusal can only come from that
  // field and the changes never add up.
  auto with = [&](auto change) {
    quic::HttpRequest r = good;
    change(r);
    return ParseAuthRequest(r).has_value();
  };
  EXPECT_FALSE(with([](auto& r) { r.method = "GET"; }));
  // The authority has to match exactly; even the right host name with a port added is not an
  // attempt.
  EXPECT_FALSE(with([](auto& r) { r.authority = "hysteria:443"; }));
  EXPECT_FALSE(with([](auto& r) { r.authority = "example.com"; }));
  // The path is compared whole and with its case, so neither a query string nor a capital letter
  // gets through.
  EXPECT_FALSE(with([](auto& r) { r.path = "/auth?x=1"; }));
  EXPECT_FALSE(with([](auto& r) { r.path = "/Auth"; }));
  // Headers do not decide whether a request is an attempt. Without them it still parses, with an
  // empty credential and a rate of 0, and it is left to the caller to reject that credential.
  quic::HttpRequest bare = good;
  bare.headers.clear();
  auto b = ParseAuthRequest(bare);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->auth, "");
  EXPECT_EQ(b->rx, 0u);
}

TEST(HysteriaAuth, ReplyOtherThan233FailsWithItsCode) {
  auto ok = ReadAuthReply(MakeAuthReply(true, 777));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 777u);
  // A 233 reply without a rate header still counts as success and reads as rate 0.
  quic::HttpResponse missing{233, {}, {}};
  EXPECT_EQ(*ReadAuthReply(missing), 0u);
  auto bad = ReadAuthReply(quic::HttpResponse{404, {}, {}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err()->Error(), "transport/internet/hysteria: auth failed code 404");
  quic::HttpResponse reply = MakeAuthReply(false, 0);
  EXPECT_EQ(reply.Header("hysteria-udp"), "false");
  EXPECT_EQ(reply.Header("hysteria-cc-rx"), "0");
}

TEST(HysteriaAuth, LimiterBoundsAttemptsPerPeerAndRefills) {
  // Three attempts per peer, one given back per 1000 ms, and at most two peers remembered.
  AuthLimiter limiter(3, 1000ms, 2);
  // Every call is given its time as an offset from this one instant, so the test never sleeps and
  // does not depend on how fast it runs.
  auto t0 = AuthLimiter::Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Allow("a", t0)) << i;
  EXPECT_FALSE(limiter.Allow("a", t0));
  EXPECT_TRUE(limiter.Allow("b", t0)) << "another peer has its own budget";
  // A refused attempt must not restart the refill wait. This one fails at 900 ms, yet the next
  // passes at 1100 ms, only 200 ms later.
  EXPECT_FALSE(limiter.Allow("a", t0 + 900ms));
  EXPECT_TRUE(limiter.Allow("a", t0 + 1100ms)) << "one attempt back per refill";
  EXPECT_FALSE(limiter.Allow("a", t0 + 1200ms));
  limiter.Succeeded("a");
  EXPECT_TRUE(limiter.Allow("a", t0 + 1200ms)) << "a good credential gives the budget back";
  // A third peer pushes out the oldest: the table stays bounded.
  EXPECT_TRUE(limiter.Allow("c", t0 + 1300ms));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Allow("b", t0 + 1400ms)) << "b was forgotten, so it starts full";
}

// Builds a small site in a temporary folder, with a file and symlinks placed to tempt the server
// outside it, and one masquerade serving that site.
class MasqueradeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() + "/site";
    std::filesystem::create_directories(root + "/docs");
    dir.Write("site/index.html", "<h1>home</h1>");
    dir.Write("site/docs/a.txt", "alpha");
    dir.Write("site/docs/index.html", "docs index");
    // This file really exists beside the site folder, so a 404 for "/../secret.txt" shows that the
    // path was refused, not that nothing was there.
    dir.Write("secret.txt", "outside");
    std::filesystem::create_symlink(dir.path() + "/secret.txt", root + "/escape");
    std::filesystem::create_symlink("docs/a.txt", root + "/inner-link");
    Config c;
    // The mixed case is deliberate: type names match whatever their case, as "STRING" and "file"
    // do further down.
    c.set_masq_type("File");
    c.set_masq_file(root);
    masq = *Masquerade::Make(c);
  }
  // Sets only the path, so the method keeps its default value, which Serve answers like a read.
  quic::HttpResponse Get(const std::string& path) const {
    quic::HttpRequest r;
    r.path = path;
    return masq->Serve(r);
  }
  // Declared before masq and therefore destroyed after it, so the folder object outlives the
  // masquerade that serves from it.
  tivane::platform::tls::testing::TempDir dir;
  std::string root;
  std::shared_ptr<const Masquerade> masq;
};

TEST_F(MasqueradeFiles, ServesOnlyInsideItsFolder) {
  // A folder answers with its index.html with or without the final slash, and without a redirect.
  // The query is dropped and escapes are decoded before the path is judged: %61 is "a" and finds
  // the file, while %2e%2e is ".." and is refused. An encoded NUL and malformed escapes such as
  // %zz or %4 give the same 404 as a missing file.
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/", 200, "<h1>home</h1>"},
      {"/docs/a.txt", 200, "alpha"},
      {"/docs/", 200, "docs index"},
      {"/docs", 200, "docs index"},
      {"/docs/a.txt?v=1", 200, "alpha"},
      {"/docs/%61.txt", 200, "alpha"},
      {"/missing", 404, "404 page not found\n"},
      {"/../secret.txt", 404, "404 page not found\n"},
      {"/docs/../../secret.txt", 404, "404 page not found\n"},
      {"/%2e%2e/secret.txt", 404, "404 page not found\n"},
      {"/escape", 404, "404 page not found\n"},
      {"/inner-link", 404, "404 page not found\n"},
      {"//etc/passwd", 404, "404 page not found\n"},
      {"/docs/a.txt%00.html", 404, "404 page not found\n"},
      {"/%zz", 404, "404 page not found\n"},
      {"/%4", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), c.body) << c.path;
  }
  quic::HttpRequest post;
  post.method = "POST";
  post.path = "/";
  // The same path answers 200 to the fixture's default method, so the 405 comes from the method
  // alone.
  EXPECT_EQ(masq->Serve(post).status, 405);
}

TEST(HysteriaMasquerade, ModesByName) {
  Config c;
  // With no type set, Make still succeeds and the masquerade answers everything here with the
  // plain 404 page.
  auto page = (*Masquerade::Make(c))->Serve({});
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(std::string(page.body.begin(), page.body.end()), "404 page not found\n");

  c.set_masq_type("STRING");
  c.set_masq_string("hello");
  (*c.mutable_masq_string_headers())["x-served-BY"] = "tivane";
  auto fixed = (*Masquerade::Make(c))->Serve({});
  EXPECT_EQ(fixed.status, 200) << "status 0 means 200";
  // The header was configured as "x-served-BY", so finding it here shows that its case does not
  // matter.
  EXPECT_EQ(fixed.Header("x-served-by"), "tivane");
  EXPECT_EQ(std::string(fixed.body.begin(), fixed.body.end()), "hello");
  c.set_masq_string_status_code(503);
  EXPECT_EQ((*Masquerade::Make(c))->Serve({}).status, 503);

  c.set_masq_type("gopher");
  auto unknown = Masquerade::Make(c);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.err()->Error(), "transport/internet/hysteria: unknown masq type");
  c.set_masq_type("file");
  c.set_masq_file("/nonexistent/folder");
  // A missing folder is reported by Make, so a wrong setting surfaces at start and not at the
  // first request.
  EXPECT_FALSE(Masquerade::Make(c).ok());
}

TEST(HysteriaProxyMasquerade, UpstreamUrlsAndTheirRefusals) {
  struct Case {
    // An empty error means the URL must parse. The refused cases give only two values, and the
    // remaining strings default to empty.
    std::string url, error, scheme, host, unix_socket, target;
  };
  const Case cases[] = {
      {"https://Site.example:8443/base/?a=1", "", "https", "Site.example:8443", "",
       "/base/x?a=1&b=2"},
      {"HTTP://[::1]:80", "", "http", "[::1]:80", "", "/x?b=2"},
      {"/run/site.sock", "", "http", "localhost", "/run/site.sock", "/x?b=2"},
      {"unix:///run/site.sock", "", "http", "localhost", "/run/site.sock", "/x?b=2"},
      {"ftp://files.example/", "transport/internet/hysteria: unknown scheme"},
      {"http://host:port/",
       "transport/internet/hysteria: parse \"http://host:port/\": invalid port \":port\" after "
       "host"},
      {"http://[::1/", "transport/internet/hysteria: parse \"http://[::1/\": missing ']' in host"},
      {"http://a b\n/",
       "transport/internet/hysteria: parse \"http://a b\n/\": net/url: invalid control character "
       "in URL"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    auto up = ParseUpstream(k.url, false);
    if (!k.error.empty()) {
      ASSERT_FALSE(up.ok());
      EXPECT_EQ(up.err()->Error(), k.error);
      // The same URL goes through the whole configuration too, which must fail with the identical
      // text, so Make passes the parser's error on unchanged.
      Config c;
      c.set_masq_type("proxy");
      c.set_masq_url(k.url);
      auto m = Masquerade::Make(c);
      ASSERT_FALSE(m.ok()) << "refused when the listener is made";
      EXPECT_EQ(m.err()->Error(), k.error);
      continue;
    }
    ASSERT_TRUE(up.ok()) << up.err()->Error();
    EXPECT_EQ(up->scheme, k.scheme);
    EXPECT_EQ(up->host, k.host);
    EXPECT_EQ(up->unix_socket, k.unix_socket);
    // The base path and request path are joined, then their queries: "/base/?a=1" with "/x?b=2"
    // becomes "/base/x?a=1&b=2", the upstream's own query first.
    EXPECT_EQ(UpstreamTarget(*up, "/x?b=2"), k.target);
  }
  // One slash between the two paths, whichever side has it.
  Upstream up;
  for (auto [base, req, want] : {std::tuple{"", "/", "/"},
                                 {"/a", "b", "/a/b"},
                                 {"/a/", "/b", "/a/b"},
                                 {"/a", "/b", "/a/b"}}) {
    up.path = base;
    EXPECT_EQ(UpstreamTarget(up, req), want) << base << " + " << req;
  }
}

// Upstream bodies fed in every split: the same bytes come out, and broken
// framing is an error rather than a short or padded body.
TEST(HysteriaProxyMasquerade, BodyFramingDecodesInAnySplitAndRefusesBrokenFraming) {
  namespace http = common::protocol::http;
  auto head = [](std::map<std::string, std::vector<std::string>> h) {
    http::Response r;
    r.status = 200;
    r.header = std::move(h);
    return r;
  };
  struct Case {
    const char* name;
    http::Response head;
    std::string wire, body, error;  // error: from Feed, or "eof" when only the end is wrong
  };
  // Bytes after the end of a body are ignored without error: "helloEXTRA" with length 5 yields
  // "hello". In the chunked case the extension and the trailer are consumed and never reach the
  // output. With neither header, the body runs until the connection closes.
  const Case cases[] = {
      {"length", head({{"Content-Length", {"5"}}}), "helloEXTRA", "hello", ""},
      {"until close", head({}), "all of it", "all of it", ""},
      {"chunked", head({{"Transfer-Encoding", {"chunked"}}}),
       "5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\nTrailer: x\r\n\r\nafter", "hello!", ""},
      {"chunked cut short", head({{"Transfer-Encoding", {"chunked"}}}), "5\r\nhel", "hel", "eof"},
      {"length cut short", head({{"Content-Length", {"9"}}}), "hello", "hello", "eof"},
      {"bad chunk size", head({{"Transfer-Encoding", {"chunked"}}}), "zz\r\n", "",
       "chunked encoding: bad chunk size"},
      {"chunk without its CRLF", head({{"Transfer-Encoding", {"chunked"}}}), "1\r\nab\r\n", "a",
       "chunked encoding: chunk not followed by CRLF"},
  };
  for (const Case& k : cases) {
    // Steps of one byte put a boundary inside every chunk size and CRLF, steps of three shift
    // where the boundaries fall, and the last step feeds everything at once.
    for (size_t step : {size_t{1}, size_t{3}, k.wire.size()}) {
      SCOPED_TRACE(std::string(k.name) + " in steps of " + std::to_string(step));
      // A decoder keeps its position between calls, so each step size needs a fresh one.
      auto d = BodyDecoder::ForHead(k.head, false);
      ASSERT_TRUE(d.ok());
      std::string out;
      error e;
      // Feeding stops at the first error, and substr shortens the last piece when fewer than step
      // bytes remain.
      for (size_t at = 0; at < k.wire.size() && !e; at += step)
        e = d->Feed(std::string_view(k.wire).substr(at, step), &out);
      // Bytes decoded before a failure are still delivered. In "1\r\nab\r\n" the one-byte chunk
      // gives "a", and the error comes only at "b", where the CRLF should be.
      EXPECT_EQ(out, k.body);
      if (k.error.empty()) {
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(d->AtEnd(), nullptr);
      } else if (k.error == "eof") {
        EXPECT_EQ(e, nullptr);
        ASSERT_NE(d->AtEnd(), nullptr);
        EXPECT_EQ(d->AtEnd()->Error(), "transport/internet/hysteria: unexpected EOF");
      } else {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Error(), "transport/internet/hysteria: " + k.error);
      }
    }
  }
  // Framing that cannot be trusted is refused from the head alone, before any body byte: two
  // different lengths, a negative length, or a transfer coding other than chunked.
  EXPECT_FALSE(BodyDecoder::ForHead(head({{"Content-Length", {"3", "4"}}}), false).ok());
  EXPECT_FALSE(BodyDecoder::ForHead(head({{"Content-Length", {"-1"}}}), false).ok());
  EXPECT_FALSE(BodyDecoder::ForHead(head({{"Transfer-Encoding", {"gzip"}}}), false).ok());
  // The true argument marks the answer to a HEAD request. The decoder is done before any Feed, so
  // nobody waits for the 100 bytes the header announces.
  auto no_body = BodyDecoder::ForHead(head({{"Content-Length", {"100"}}}), true);
  ASSERT_TRUE(no_body.ok());
  EXPECT_TRUE(no_body->done()) << "a HEAD answer has no body whatever its length says";
}

}  // namespace
}  // namespace korrin::transport::internet::hysteria
