// The update manifest: the answer's JSON decoded as the client does, then
// opened. Invariants: no crash, and nothing is ever accepted (the fuzzer
// cannot sign under the key it lacks).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TivaneKit/update_manifest.h"

using namespace tivane::kit;

namespace {
// A P-256 key made for this target only; its private half was discarded.
constexpr const char* kKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEL6Q/XAK5Cguai3P5jLnUZbGRBmOrc/ONn7YYl5oLyAVhysMAVBPNDtBfJiJarlhah41J6pu1Nscdg6zMI4uWRA==";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<SignedManifest> m;
  try {
    m = decodeJson<SignedManifest>(text);
  } catch (const DecodeError&) {
    return 0;
  }
  if (UpdateManifest::open(m, "macos", Date::fromUnix(1772366400), {{"u1", kKey}})) std::abort();
  return 0;
}
