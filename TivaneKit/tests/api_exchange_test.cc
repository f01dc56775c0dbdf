/*
 * Checks how one HTTP exchange turns into a decoded value or a TivaneError, and which failures are
 * reported to the endpoint selection. A local nginx gives canned answers, and a recording
 * selection hands out its address while noting what the exchange asks and reports. The service
 * address given to the exchange ends in ".invalid", a name reserved not to resolve, so an answer
 * shows that the request went to the selected endpoint instead.
 */
#include <gtest/gtest.h>

#include <vector>

#include "TivaneKit/api_exchange.h"
#include "TivaneKit/network_info.h"
#include "testutil/nginx.h"

namespace tivane::kit {
namespace {

// Each path gives one kind of answer, and the tables below refer to them by path without the
// "/v1", which belongs to the endpoint. The "/headers" path echoes three request headers in
// brackets, so an absent header shows as "[]".
constexpr const char* kLocations = R"(
    default_type application/json;
    location = /v1/ok { return 200 '{"ip":"203.0.113.7","extra":1}'; }
    location = /v1/any { return 200 '{}'; }
    location = /v1/array { return 200 '[1]'; }
    location = /v1/empty204 { return 204; }
    location = /v1/e503 { return 503 '{"error":{"code":"INTERNAL_ERROR","message":"down"}}'; }
    location = /v1/e500plain { return 500 'oops'; }
    location = /v1/e404 { return 404 'not json'; }
    location = /v1/redirect { return 302 /v1/ok; }
    location = /v1/e400empty { return 400 '{"error":{}}'; }
    location = /v1/e400flat { return 400 '{"code":"X","message":"m"}'; }
    location = /v1/e429 { return 429 '{"error":{"code":"RATE_LIMITED"}}'; }
    location = /v1/headers { return 200 '{"ip":"[$http_authorization][$content_type][$http_accept]"}'; }
)";

// Stands in for the router: hands out one fixed endpoint, counts how often it is asked and keeps
// the endpoints reported as failed. With fail set, select() throws the way a router without a
// route would.
class Recording : public EndpointSelection {
 public:
  explicit Recording(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  std::string select() override {
    // Counted before the throw, so a failed selection counts as well.
    ++selects;
    if (fail) throw TransportError(TransportError::Code::other, "no route");
    return endpoint_;
  }
  void failed(const std::string& e) override { reported.push_back(e); }
  int selects = 0;
  bool fail = false;
  std::vector<std::string> reported;

 private:
  std::string endpoint_;
};

class ApiExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = new testing::Nginx(kLocations); }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (!nginx_->running()) GTEST_SKIP() << "nginx is not installed";
  }
  std::string endpoint() const { return nginx_->url("/v1"); }
  static testing::Nginx* nginx_;
};

testing::Nginx* ApiExchangeTest::nginx_ = nullptr;

// Server errors (500 and 503) are reported against the endpoint; 4xx answers, the redirect and
// undecodable bodies are not, since another endpoint would not be expected to do better.
TEST_F(ApiExchangeTest, StatusToErrorTable) {
  // An "error" object in the body gives an api error, with empty text for what it lacks:
  // "/e400empty" has neither code nor message. Without that object, as in "/e400flat" or a
  // plain-text body, only the status is kept. Ignored accepts any JSON, even an array, but not the
  // empty body of a 204. NetworkInfo needs an object with an "ip", so "{}" is an invalid response.
  // The 302 comes back as an error because redirects are not followed; otherwise "/v1/ok" would
  // have answered.
  struct Case {
    const char* path;
    bool ignored;  // decode as Ignored instead of NetworkInfo
    std::optional<TivaneError> error;
    bool reported;
  } cases[] = {
      {"/ok", false, std::nullopt, false},
      {"/any", true, std::nullopt, false},
      {"/array", true, std::nullopt, false},
      {"/array", false, TivaneError::invalidResponse(), false},
      {"/any", false, TivaneError::invalidResponse(), false},
      {"/empty204", true, TivaneError::invalidResponse(), false},
      {"/e503", false, TivaneError::api(503, "INTERNAL_ERROR", "down"), true},
      {"/e500plain", false, TivaneError::http(500), true},
      {"/e404", false, TivaneError::http(404), false},
      {"/redirect", false, TivaneError::http(302), false},
      {"/e400empty", false, TivaneError::api(400, "", ""), false},
      {"/e400flat", false, TivaneError::http(400), false},
      {"/e429", false, TivaneError::api(429, "RATE_LIMITED", ""), false},
  };
  HttpSession session(HttpSessionOptions{12, 12, nginx_->caFile()});
  for (const auto& c : cases) {
    // New for each case, so that a report from one row cannot show up in the next.
    Recording endpoints(endpoint());
    ApiExchange api("https://service.invalid/v1", session, endpoints);
    // Stays empty when nothing is thrown, which is how the successful rows expect it.
    std::optional<TivaneError> got;
    try {
      if (c.ignored) {
        api.exchange<Ignored>("GET", c.path, std::nullopt, std::nullopt);
      } else {
        // The body also has an "extra" field, so this row shows that unknown fields do not fail
        // the decode.
        auto [info, response] = api.exchange<NetworkInfo>("GET", c.path, std::nullopt, std::nullopt);
        EXPECT_EQ(info.ip, "203.0.113.7") << c.path;
        EXPECT_EQ(response.status, 200);
      }
    } catch (const TivaneError& e) {
      got = e;
    }
    EXPECT_EQ(got, c.error) << c.path;
    // Compares the endpoint as well as the count: what is reported is the string select()
    // returned, not the service address or the full URL.
    EXPECT_EQ(endpoints.reported, c.reported ? std::vector<std::string>{endpoint()} : std::vector<std::string>{})
        << c.path;
  }
}

TEST_F(ApiExchangeTest, HeadersTokenAndBody) {
  HttpSession session(HttpSessionOptions{12, 12, nginx_->caFile()});
  Recording endpoints(endpoint());
  ApiExchange api("https://service.invalid/v1", session, endpoints);
  // The token and the body are optional on their own, and the echoed text shows the effect of each
  // in a fixed order: authorization, content type, accept.
  auto ip = [&](std::optional<Json> body, std::optional<std::string> token) {
    return api.exchange<NetworkInfo>("GET", "/headers", body, token).first.ip;
  };
  // Accept is sent even on a bare request, while the content type appears only together with a
  // body.
  EXPECT_EQ(ip(std::nullopt, std::nullopt), "[][][application/json]");
  // An empty token still sends the header; the server drops the trailing
  // blank, as HTTP has it for field values.
  EXPECT_EQ(ip(std::nullopt, std::string()), "[Bearer][][application/json]");
  EXPECT_EQ(ip(Json::object(), std::string("t0k")), "[Bearer t0k][application/json][application/json]");
}

TEST_F(ApiExchangeTest, LocalFailuresBeforeSending) {
  HttpSession session(HttpSessionOptions{12, 12, nginx_->caFile()});
  Recording endpoints(endpoint());
  // The blank in the host makes the service address unusable. This is found before an endpoint is
  // selected, although the endpoint itself would work.
  ApiExchange bad("https://exa mple/v1", session, endpoints);
  try {
    bad.exchange<Ignored>("GET", "/ok", std::nullopt, std::nullopt);
    FAIL();
  } catch (const TivaneError& e) {
    EXPECT_EQ(e, TivaneError::local(LocalFailure::serviceAddress));
  }
  EXPECT_EQ(endpoints.selects, 0) << "the router is not asked";
  // From here on select() throws. The transport error becomes the general network error, and there
  // is no endpoint to report.
  endpoints.fail = true;
  ApiExchange api("https://service.invalid/v1", session, endpoints);
  try {
    api.exchange<Ignored>("GET", "/ok", std::nullopt, std::nullopt);
    FAIL();
  } catch (const TivaneError& e) {
    EXPECT_EQ(e, TivaneError::network());
  }
  EXPECT_TRUE(endpoints.reported.empty()) << "no endpoint was chosen";
  // A refused connection is a transport failure: reported, then network.
  Recording dead("https://127.0.0.1:" + std::to_string(testing::freePort()) + "/v1");
  ApiExchange deadApi("https://service.invalid/v1", session, dead);
  try {
    deadApi.exchange<Ignored>("GET", "/ok", std::nullopt, std::nullopt);
    FAIL();
  } catch (const TivaneError& e) {
    EXPECT_EQ(e, TivaneError::network());
  }
  EXPECT_EQ(dead.reported.size(), 1u);
}

}  // namespace
}  // namespace tivane::kit
