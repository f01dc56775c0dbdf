/*
 * Checks how a service address is normalised or refused, and which address the client ends up
 * using. The first test runs validatedBase() over a table, where refusal means a thrown local
 * TivaneError. The second compares current() and movedTo() with normalised forms, since old
 * addresses are looked up in that form.
 */
#include <gtest/gtest.h>

#include "TivaneKit/error.h"
#include "TivaneKit/service_configuration.h"

namespace tivane::kit {
namespace {

// Spaces and tabs at the ends are trimmed, Unicode ones included, but a newline is refused.
// Trailing slashes go first, then /v1 is added unless the path already ends in it. Plain http
// passes for the loopback hosts shown; user info, a query or a fragment is refused, even when
// empty.
TEST(ServiceConfigurationTest, ValidatedBaseTable) {
  struct Case {
    const char* input;
    const char* expected;  // nullptr: refused
    // An unsupported scheme has its own failure, httpsRequired; the other refused rows share this
    // default.
    LocalFailure failure = LocalFailure::serviceAddress;
  } cases[] = {
      {"https://api.example.com", "https://api.example.com/v1"},
      {" \thttps://api.example.com/ \t", "https://api.example.com/v1"},
      {"\u00A0https://api.example.com\u3000", "https://api.example.com/v1"},
      {"HTTPS://api.example.com", "https://api.example.com/v1"},
      {"https://api.example.com///", "https://api.example.com/v1"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"https://api.example.com/v1//", "https://api.example.com/v1"},
      {"https://api.example.com/v1/v1", "https://api.example.com/v1/v1"},
      {"https://api.example.com/base/", "https://api.example.com/base/v1"},
      {"https://api.example.com:8443", "https://api.example.com:8443/v1"},
      {"http://localhost:8080", "http://localhost:8080/v1"},
      {"http://127.0.0.1", "http://127.0.0.1/v1"},
      {"http://[::1]:9", "http://[::1]:9/v1"},
      {"http://api.example.com", nullptr, LocalFailure::httpsRequired},
      {"ftp://api.example.com", nullptr, LocalFailure::httpsRequired},
      {"\nhttps://api.example.com", nullptr},
      {"https://api.example.com\n", nullptr},
      {"https://user@api.example.com", nullptr},
      {"https://user:pw@api.example.com", nullptr},
      {"https://@api.example.com", nullptr},
      {"https://api.example.com/v1?", nullptr},
      {"https://api.example.com/v1?a=b", nullptr},
      {"https://api.example.com/v1#", nullptr},
      {"api.example.com/v1", nullptr},
      {"https:///v1", nullptr},
      {"https:api.example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.expected) {
      EXPECT_EQ(ServiceConfiguration::validatedBase(c.input), c.expected);
      continue;
    }
    try {
      ServiceConfiguration::validatedBase(c.input);
      ADD_FAILURE() << "accepted";
    } catch (const TivaneError& e) {
      EXPECT_EQ(e.kind(), TivaneError::Kind::local);
      EXPECT_EQ(e.localFailure(), c.failure);
    }
  }
}

TEST(ServiceConfigurationTest, CurrentIgnoresOverridesAndMovedBases) {
  // Neither the environment entry nor the argument may change the base or set isOverride.
  auto c = ServiceConfiguration::current({{"TIVANE_API_BASE", "https://evil.example"}}, {"--api", "https://x"});
  EXPECT_EQ(c.base, ServiceConfiguration::validatedBase(ServiceConfiguration::releaseBase));
  EXPECT_FALSE(c.isOverride);

  // Guards the begin() below, which must not be read on an empty map.
  ASSERT_EQ(ServiceConfiguration::moved().size(), 1u);
  const std::string old = ServiceConfiguration::moved().begin()->first;
  EXPECT_EQ(ServiceConfiguration::movedTo(ServiceConfiguration::validatedBase(old)), c.base);
  // The current base has not itself moved, so a lookup does not lead on to another address.
  EXPECT_EQ(ServiceConfiguration::movedTo(c.base), std::nullopt);
  EXPECT_EQ(ServiceConfiguration::movedTo(old), std::nullopt);  // compared in normalised form
}

}  // namespace
}  // namespace tivane::kit
