// The one value-or-error template with the error types of the layers that
// use it. Callers read err() of a success too (the core's Must does), so
// each error type's "none" is what they must get there.
#include "platform/result/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/crypto/mlkem768.h"
#include "platform/dns/error.h"
#include "platform/tls/error.h"

namespace tivane::platform {
namespace {

// Stands in for the core's error: a shared pointer, null for none.
using SharedError = std::shared_ptr<const std::string>;

TEST(Result, ErrOfASuccessIsTheErrorTypesNone) {
  Result<int, SharedError> shared = 1;
  tls::Result<int> tls = 2;
  crypto::mlkem768::Result<int> kem = 3;
  EXPECT_EQ(shared.err(), nullptr);
  EXPECT_TRUE(tls.err().ok());
  EXPECT_EQ(kem.err(), crypto::mlkem768::Status::kOk);
  EXPECT_EQ(*shared + *tls + kem.value(), 6);
}

TEST(Result, AFailureHasItsErrorAndNoValue) {
  Result<int, SharedError> shared = std::make_shared<const std::string>("refused");
  tls::Result<int> tls = tls::Error(tls::Code::kDecode, "short hello");
  dns::Result<int> dns = dns::Error(dns::Errc::kTruncated, "in the answer");
  crypto::mlkem768::Result<int> kem = crypto::mlkem768::Status::kWrongSize;

  EXPECT_EQ(*shared.err(), "refused");
  EXPECT_EQ(tls.err().message(), "short hello");
  EXPECT_EQ(dns.err().code(), dns::Errc::kTruncated);
  EXPECT_EQ(kem.err(), crypto::mlkem768::Status::kWrongSize);
  for (bool ok : {shared.ok(), tls.ok(), dns.ok(), kem.ok(), static_cast<bool>(dns)})
    EXPECT_FALSE(ok);
  EXPECT_THROW((void)shared.value(), std::bad_optional_access);
  EXPECT_THROW((void)*tls, std::bad_optional_access);
  EXPECT_THROW((void)std::move(dns).value(), std::bad_optional_access);
}

}  // namespace
}  // namespace tivane::platform
