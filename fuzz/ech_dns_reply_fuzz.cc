// DNS replies from outside, as an ECH lookup reads them: the ech parameter
// of the name's own HTTPS record, or a clear error.
#include <cstdint>
#include <cstdlib>

#include "transport/internet/tls/ech.h"

using namespace korrin::transport::internet::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = ech_internal::ECHFromReply(std::span<const uint8_t>(data, size), "hidden.example.");
  if (!got.ok() && got.err()->Error().empty()) std::abort();
  // The inline form of a list: Base64 that decodes must encode back the same.
  std::string text(reinterpret_cast<const char*>(data), size);
  auto [decoded, why] = ech_internal::DecodeStdBase64(text);
  if (why.empty() && ech_internal::EncodeStdBase64(decoded) != text) std::abort();
  return 0;
}
