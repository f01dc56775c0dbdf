/*
 * Checks the route layer: parsing of HTTP dates, device paths, lease request bodies, download
 * mirrors and the signed lease exchange. All but the last are static or free functions compared
 * with literal results, or with Python's output for the dates. The last test sends real requests
 * through an ApiExchange to a local nginx with canned answers.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "TivaneKit/api_routes.h"
#include "testutil/nginx.h"
#include "testutil/python.h"

namespace tivane::kit {
namespace {

// IMF-fixdate texts from Python's email.utils, and near misses.
TEST(HttpDateTest, AgreesWithPython) {
  // The fixed seed makes each run test the same instants.
  std::mt19937_64 rng(9);
  std::string input;
  // Chosen edges: the epoch, a leap day (951782400 is 2000-02-29) and the last second of 2099
  // (4102444799). The remainder below keeps the random instants within the same range.
  std::vector<int64_t> instants = {0, 784111777, 1772366400, 951782400, 4102444799};
  for (int i = 0; i < 200; ++i) instants.push_back(static_cast<int64_t>(rng() % 4102444800ULL));
  // All instants go to one Python process, one per line, and the answers come back in the same
  // order, so the loop below can pair them up.
  for (auto t : instants) input += std::to_string(t) + "\n";
  std::string out = testing::runPython(
      "import sys, email.utils\n"
      "for line in sys.stdin:\n"
      "    print(email.utils.formatdate(int(line), usegmt=True))\n",
      input);
  std::istringstream lines(out);
  std::string line;
  for (auto t : instants) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(parseHttpDate(line), Date{static_cast<double>(t)}) << line;
  }
  // Only the fixed-length GMT form is accepted. The near misses include another zone name, a
  // weekday that does not fit the date (6 November 1994 was a Sunday), the two older HTTP date
  // forms, a one-digit day, 31 February, hour 24 and a trailing blank.
  for (const char* bad : {"Sun, 06 Nov 1994 08:49:37 UTC", "Mon, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                          "Sun Nov  6 08:49:37 1994", "Sun, 6 Nov 1994 08:49:37 GMT", "Wed, 31 Feb 2026 00:00:00 GMT",
                          "Sun, 06 Nov 1994 24:00:00 GMT", "", "Sun, 06 Nov 1994 08:49:37 GMT "})
    EXPECT_EQ(parseHttpDate(bad), std::nullopt) << bad;
}

// An id has 1 to 100 characters: 100 pass, while 101 and the empty id fail. Since it becomes part
// of the path, "/", ".." and "%2F" must not get through, or the request would reach another route.
// A refused id gives the same error as a missing sign-in.
TEST(ApiRoutesTest, DeviceIds) {
  EXPECT_EQ(ApiRoutes::devicePath(std::string(100, 'a')), "/devices/" + std::string(100, 'a'));
  EXPECT_EQ(ApiRoutes::devicePath("d-1_X"), "/devices/d-1_X");
  for (std::string bad : {std::string(), std::string(101, 'a'), std::string("a/b"), std::string("a b"),
                          std::string("\u00e9t\u00e9"), std::string(".."), std::string("a%2Fb")}) {
    try {
      ApiRoutes::devicePath(bad);
      ADD_FAILURE() << bad;
    } catch (const TivaneError& e) {
      EXPECT_EQ(e, TivaneError::local(LocalFailure::notSignedIn)) << bad;
    }
  }
}

// The kind of target picks the key, "location" or "gatewayId", and the list of excluded gateways
// is left out when empty instead of sent as []. Sorted keys make the text comparable.
TEST(ApiRoutesTest, LeaseBody) {
  EXPECT_EQ(dumpSorted(ApiRoutes::leaseBody("c", "s", LeaseTarget::location("id-jkt"), {})),
            R"({"challengeId":"c","location":"id-jkt","protocol":"vless-reality","signature":"s"})");
  EXPECT_EQ(dumpSorted(ApiRoutes::leaseBody("c", "s", LeaseTarget::gateway("g1"), {"g2", "g3"})),
            R"({"challengeId":"c","excludeGateways":["g2","g3"],"gatewayId":"g1","protocol":"vless-reality","signature":"s"})");
}

TEST(ApiRoutesTest, MirrorsAndHosts) {
  const std::vector<std::string> endpoints = {"https://a.example/v1", "https://b.example:8443/v1",
                                              "https://203.0.113.9/v1"};
  // The preferred endpoint, index 1, comes first and the others keep their order. Scheme, host and
  // port come from the endpoint and the path from the download link; the endpoint's own "/v1", the
  // query and the fragment are dropped.
  EXPECT_EQ(ApiRoutes::mirrors("https://x.example/dl/Tivane.dmg?sig=1#f", endpoints, 1),
            (std::vector<std::string>{"https://b.example:8443/dl/Tivane.dmg", "https://a.example/dl/Tivane.dmg",
                                      "https://203.0.113.9/dl/Tivane.dmg"}));
  // A "//" path would resolve to another host; it is refused.
  EXPECT_TRUE(ApiRoutes::mirrors("https://x.example//evil.example/dl", endpoints, 0).empty());
  EXPECT_TRUE(ApiRoutes::mirrors("https://x.example", endpoints, 0).empty()) << "an empty path";
  EXPECT_TRUE(ApiRoutes::mirrors("https://x.example?q=/a", endpoints, 0).empty()) << "an empty path with a query";
  EXPECT_TRUE(ApiRoutes::mirrors("not a url", endpoints, 0).empty());
  // Index 2 comes first again. Ports are dropped and IPv6 brackets kept, and a host that appears
  // with two ports is listed twice.
  EXPECT_EQ(ApiRoutes::originHosts({"https://a.example/v1", "https://a.example:8443/v1", "https://[2001:db8::1]/v1"}, 2),
            (std::vector<std::string>{"[2001:db8::1]", "a.example", "a.example"}));
}

// The smallest possible selection: one endpoint, whatever happens to it.
struct Fixed : EndpointSelection {
  explicit Fixed(std::string e) : endpoint(std::move(e)) {}
  std::string select() override { return endpoint; }
  void failed(const std::string&) override {}
  std::string endpoint;
};

// A signed lease takes two requests: the challenge is fetched first, then the lease is asked for
// with its id and a signature. The nonce contains an escaped non-ASCII letter, so the decoded text
// is not plain ASCII. The server's answers are canned, so the signature itself is not checked
// here.
TEST(ApiRoutesTest, SignedLeaseAgainstNginx) {
  testing::Nginx nginx(R"(
    default_type application/json;
    location = /v1/devices/d-1/challenge { return 200 '{"challengeId":"c-9","nonce":"n\u00f6nce"}'; }
    location = /v1/devices/d-1/lease { return 200 '{"lease":{"expiresAt":"2099-01-01T00:00:00Z","renewAfterSeconds":60},"vless":null}'; }
    location = /v1/devices/d-2/challenge { return 401 '{"error":{"code":"UNAUTHENTICATED"}}'; }
  )");
  if (!nginx.running()) GTEST_SKIP() << "nginx is not installed";
  HttpSession session(HttpSessionOptions{12, 12, nginx.caFile()});
  Fixed endpoints(nginx.url("/v1"));
  ApiExchange api("https://service.invalid/v1", session, endpoints);
  // A fixed clock keeps the result independent of the time of the run.
  ApiRoutes routes(api, [] { return Date{1000}; });
  DeviceIdentity id;
  LeaseResponse lease = routes.signedLease("t", "d-1", LeaseTarget::location("x"), id, {});
  EXPECT_EQ(lease.lease.expiresAt, *parseISO8601("2099-01-01T00:00:00Z")) << "far outside 130 s: left as sent";
  EXPECT_EQ(lease.lease.renewAfterSeconds, 60);
  EXPECT_EQ(lease.vless, std::nullopt);
  try {
    // The refused challenge ends the call with its own error. Device d-2 has no lease path on this
    // server, so going on would give a 404 instead of the 401.
    routes.signedLease("t", "d-2", LeaseTarget::location("x"), id, {});
    FAIL();
  } catch (const TivaneError& e) {
    EXPECT_EQ(e, TivaneError::api(401, "UNAUTHENTICATED", ""));
  }
}

}  // namespace
}  // namespace tivane::kit
