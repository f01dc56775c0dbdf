#pragma once

// A fixture parameter that runs a curve test once on each field code: the
// 64-bit one skips on a CPU without BMI2 and ADX, and the code the process
// had comes back after each case.

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/curve25519_field.h"

namespace tivane::platform::crypto::testing {

using curve25519::FieldCode;

class FieldCodeTest : public ::testing::TestWithParam<FieldCode> {
 protected:
  void SetUp() override {
    if (!curve25519::FieldCodeSupported(GetParam())) GTEST_SKIP() << "no BMI2 and ADX on this CPU";
    curve25519::SetFieldCode(GetParam());
    ASSERT_EQ(curve25519::ActiveFieldCode(), GetParam());
  }
  void TearDown() override { curve25519::SetFieldCode(before_); }

 private:
  FieldCode before_ = curve25519::ActiveFieldCode();
};

inline std::string FieldCodeName(const ::testing::TestParamInfo<FieldCode>& info) {
  return info.param == FieldCode::kAdx ? "Adx" : "Portable";
}

#define TIVANE_EACH_FIELD_CODE(suite)                                              \
  INSTANTIATE_TEST_SUITE_P(                                                        \
      Each, suite,                                                                 \
      ::testing::Values(::tivane::platform::crypto::testing::FieldCode::kPortable, \
                        ::tivane::platform::crypto::testing::FieldCode::kAdx),     \
      ::tivane::platform::crypto::testing::FieldCodeName)

}  // namespace tivane::platform::crypto::testing
