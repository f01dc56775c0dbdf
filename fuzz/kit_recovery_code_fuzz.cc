// The recovery-code parser over any input text. Invariants: no crash, and no
// input is ever accepted (the fuzzer cannot sign under a key it lacks).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TivaneKit/recovery_code.h"

using namespace tivane::kit;

namespace {
// A P-256 key made for this target only; its private half was discarded.
constexpr const char* kRoot =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEL6Q/XAK5Cguai3P5jLnUZbGRBmOrc/ONn7YYl5oLyAVhysMAVBPNDtBfJiJarlhah41J6pu1Nscdg6zMI4uWRA==";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    RecoveryCode::parse(text, kRoot);
    std::abort();
  } catch (const RecoveryCode::Refusal& r) {
    if (r.kind() != RecoveryCode::Refusal::Kind::invalid) std::abort();
  }
  (void)decodeBase64Url(text);
  return 0;
}
