/*
 * Checks the texts and decisions derived from a TivaneError: the message for the user in the
 * chosen language, the short code for diagnostics, and whether a reconnect is worth another try.
 * The message tests run in a fixture that fixes the language, because L10n keeps that choice in
 * static state. The diagnostics sink is static as well, so its test swaps sinks in and installs
 * the syslog one at the end.
 */
#include <gtest/gtest.h>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/json_coding.h"

namespace tivane::kit {
namespace {

class ErrorMessagesTest : public ::testing::Test {
 protected:
  // The expected texts are English, so the machine's own language must not decide. TearDown clears
  // the choice for the tests that follow.
  void SetUp() override { L10n::setChosenLanguage(std::string("en")); }
  void TearDown() override { L10n::setChosenLanguage(std::nullopt); }
};

TEST_F(ErrorMessagesTest, MessageAndServiceMessage) {
  const std::string invalid(ErrorMessages::kInvalidRequest);
  // The two texts part only when the service sends a message that is not known: message() then
  // falls back to a general text, while serviceMessage() passes the service's words on. For "Name
  // taken." that gives kInvalidRequest and "Name taken." An empty message counts as none, so both
  // fall back. A known message is looked up before the code, and a code in the wrong case is
  // treated as unknown, leaving the text with the HTTP status.
  struct Case {
    const char* name;
    TivaneError error;
    std::string message;
    std::string serviceMessage;
  } cases[] = {
      {"alias", TivaneError::api(400, "VALIDATION_ERROR", "Name must be 1\u201380 characters."),
       "Use 1 to 80 characters for your name.", "Use 1 to 80 characters for your name."},
      {"unknown message", TivaneError::api(400, "VALIDATION_ERROR", "Name taken."), invalid, "Name taken."},
      {"empty message", TivaneError::api(400, "VALIDATION_ERROR", ""), invalid, invalid},
      {"message key wins over code", TivaneError::api(404, "NOT_FOUND", "Endpoint not found."),
       "Endpoint not found.", "Endpoint not found."},
      {"code", TivaneError::api(404, "NOT_FOUND", "whatever"), "The requested item could not be found.",
       "The requested item could not be found."},
      {"unknown code", TivaneError::api(418, "TEAPOT", ""),
       "The service could not complete your request (HTTP 418). Try again or contact us.",
       "The service could not complete your request (HTTP 418). Try again or contact us."},
      {"unknown code with a message", TivaneError::api(418, "TEAPOT", "I am a teapot."),
       "The service could not complete your request (HTTP 418). Try again or contact us.", "I am a teapot."},
      {"codes are case-sensitive", TivaneError::api(403, "device_revoked", ""),
       "The service could not complete your request (HTTP 403). Try again or contact us.",
       "The service could not complete your request (HTTP 403). Try again or contact us."},
      {"http", TivaneError::http(502),
       "The service could not complete your request (HTTP 502). Try again or contact us.",
       "The service could not complete your request (HTTP 502). Try again or contact us."},
      {"shared text", TivaneError::api(503, "GATEWAY_UNAVAILABLE", ""),
       std::string(rawValue(LocalFailure::locationDown)), std::string(rawValue(LocalFailure::locationDown))},
      {"local", TivaneError::local(LocalFailure::cancelled), "Connection cancelled.", "Connection cancelled."},
      {"network", TivaneError::network(), std::string(ErrorMessages::kNetwork), std::string(ErrorMessages::kNetwork)},
      {"timeout", TivaneError::timeout(), std::string(ErrorMessages::kTimeout), std::string(ErrorMessages::kTimeout)},
      {"unreadable", TivaneError::invalidResponse(), std::string(ErrorMessages::kInvalidResponse),
       std::string(ErrorMessages::kInvalidResponse)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorMessages::message(c.error), c.message) << c.name;
    EXPECT_EQ(ErrorMessages::serviceMessage(c.error), c.serviceMessage) << c.name;
    // Every key an error can produce here must be in the key list, whichever fallback chose it.
    EXPECT_TRUE(ErrorMessages::allKeys().count(ErrorMessages::key(c.error).key)) << c.name;
  }
  EXPECT_EQ(ErrorMessages::message(std::make_exception_ptr(DecodeError("x", "y"))),
            "The service returned an unreadable response. Try again.");
}

TEST_F(ErrorMessagesTest, IndonesianFallbackFormatsTheStatus) {
  // Overrides the fixture's English; TearDown clears this choice too. The 418 must be filled into
  // the translated sentence, not only into the English one.
  L10n::setChosenLanguage(std::string("id"));
  EXPECT_EQ(ErrorMessages::message(TivaneError::http(418)),
            "Layanan tidak dapat menyelesaikan permintaan Anda (HTTP 418). Coba lagi atau hubungi kami.");
  EXPECT_EQ(ErrorMessages::message(TivaneError::local(LocalFailure::cancelled)), "Koneksi dibatalkan.");
}

TEST(DiagnosticsTest, CodesAndNotes) {
  // The code for an API error carries the status and the service's code but not its message: "m"
  // does not appear in the expected text.
  struct Case {
    TivaneError e;
    const char* code;
  } cases[] = {{TivaneError::api(403, "DEVICE_REVOKED", "m"), "403 DEVICE_REVOKED"},
               {TivaneError::http(502), "http 502"},
               {TivaneError::local(LocalFailure::newPasswordLength), "newPasswordLength"},
               {TivaneError::network(), "network"},
               {TivaneError::timeout(), "timeout"},
               {TivaneError::invalidResponse(), "invalid response"}};
  for (const auto& c : cases) EXPECT_EQ(Diagnostics::code(c.e), c.code);

  auto on = std::make_shared<MemoryDiagnosticsSink>(true);
  Diagnostics::setSink(on);
  // The percent signs must arrive unchanged: a note is text, not a printf format, where %s and %n
  // would read arguments that were not passed.
  Diagnostics::note("reconnecting stopped after 30m: 403 DEVICE_REVOKED %s %n");
  auto off = std::make_shared<MemoryDiagnosticsSink>(false);
  Diagnostics::setSink(off);
  Diagnostics::note("dropped");
  // Replaces the test's sink before the checks, so later notes in this process do not land in it.
  // The local pointers keep both memory sinks alive for reading.
  Diagnostics::setSink(std::shared_ptr<DiagnosticsSink>(makeSyslogSink()));
  EXPECT_EQ(on->lines(), std::vector<std::string>{"reconnecting stopped after 30m: 403 DEVICE_REVOKED %s %n"});
  EXPECT_TRUE(off->lines().empty());
}

TEST(ReconnectPolicyTest, DelaysAndRetries) {
  struct D {
    int64_t attempt;
    // Attempts below zero use the first delay and those past the steps stay at the last: -3 gives
    // 2 s, 5 and 1000000 both give 60 s.
    double delay;
  } delays[] = {{-3, 2}, {0, 2}, {1, 5}, {4, 30}, {5, 60}, {6, 60}, {1000000, 60}};
  for (const auto& d : delays) EXPECT_EQ(ReconnectPolicy::delay(d.attempt), d.delay) << d.attempt;

  // 429 is retried along with the server errors although it is a 4xx status; the refusals in the
  // next loop would meet the same answer again.
  for (int64_t s : {429, 500, 503}) EXPECT_TRUE(ReconnectPolicy::retryCanHelp(TivaneError::http(s))) << s;
  for (int64_t s : {401, 403, 404}) EXPECT_FALSE(ReconnectPolicy::retryCanHelp(TivaneError::api(s, "X", ""))) << s;
  size_t helpful = 0;
  // Each true adds one. The exact total makes a newly added failure that allows a retry show up
  // here, even if no check names it.
  for (auto f : allLocalFailures()) helpful += ReconnectPolicy::retryCanHelp(TivaneError::local(f));
  EXPECT_EQ(helpful, 6u);
  EXPECT_TRUE(ReconnectPolicy::retryCanHelp(TivaneError::local(LocalFailure::sleep)));
  EXPECT_FALSE(ReconnectPolicy::retryCanHelp(TivaneError::local(LocalFailure::cancelled)));
  EXPECT_TRUE(ReconnectPolicy::retryCanHelp(TivaneError::invalidResponse()));
}

}  // namespace
}  // namespace tivane::kit
