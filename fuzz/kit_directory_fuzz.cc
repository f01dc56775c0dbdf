// Verification of the signed endpoint directory. Invariants: no crash, and no
// document that the fuzzer makes is ever accepted (it cannot forge the
// signature under a key it does not hold).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "TivaneKit/endpoint_directory.h"

using namespace tivane::kit;

namespace {
// A P-256 key made for this target only; its private half was discarded.
constexpr const char* kRoot =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEL6Q/XAK5Cguai3P5jLnUZbGRBmOrc/ONn7YYl5oLyAVhysMAVBPNDtBfJiJarlhah41J6pu1Nscdg6zMI4uWRA==";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first half is the previous document, the rest the new one.
  const size_t cut = size / 2;
  std::span<const uint8_t> previous(data, cut), document(data + cut, size - cut);
  for (bool allowExpired : {false, true}) {
    try {
      DirectoryVerification::verify(document, kRoot, 1772366400, std::nullopt, allowExpired);
      std::abort();
    } catch (const std::exception&) {
    }
    try {
      DirectoryVerification::verify(document, kRoot, 1772366400, previous, allowExpired);
      std::abort();
    } catch (const std::exception&) {
    }
  }
  return 0;
}
