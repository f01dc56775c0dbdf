/*
 * Chooses the field arithmetic the curves run on: a CPUID test sets the default, kept in one
 * shared atomic that can be switched at run time.
 */
#include "platform/crypto/curve25519_field.h"

#include <cpuid.h>

#include <atomic>

namespace tivane::platform::crypto::curve25519 {
namespace {

std::atomic<FieldCode>& Active() {
  // Initialized on the first call, which C++ makes thread-safe.
  static std::atomic<FieldCode> code{FieldCodeSupported(FieldCode::kAdx) ? FieldCode::kAdx
                                                                         : FieldCode::kPortable};
  return code;
}

}  // namespace

bool FieldCodeSupported(FieldCode code) {
  switch (code) {
    case FieldCode::kPortable:
      return true;
    case FieldCode::kAdx: {
      // Leaf 7's EBX: bit 8 BMI2, bit 19 ADX (clang's cpu_supports has no "adx").
      unsigned a = 0, b = 0, c = 0, d = 0;
      // Zero means the CPU has no leaf 7, hence neither extension.
      if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
      return (b & (1u << 8)) != 0 && (b & (1u << 19)) != 0;
    }
  }
  return false;
}

// Relaxed order is enough, as the value publishes no other data.
FieldCode ActiveFieldCode() { return Active().load(std::memory_order_relaxed); }

void SetFieldCode(FieldCode code) {
  if (FieldCodeSupported(code)) Active().store(code, std::memory_order_relaxed);
}

}  // namespace tivane::platform::crypto::curve25519
