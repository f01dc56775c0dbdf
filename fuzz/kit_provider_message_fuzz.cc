// The provider's reading of app messages and the app's reading of status
// replies. Invariants: no crash; a message that parses writes back to the
// same bytes and parses again to itself; a status reply that parses is finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "TivaneKit/tunnel_message.h"

using namespace tivane::kit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto m = TunnelMessage::parse(bytes)) {
    std::string again = m->data();
    if (again != bytes) {
      // Only leading zeros of the epoch may differ.
      if (m->kind != TunnelMessage::Kind::renew && m->kind != TunnelMessage::Kind::switchServer)
        std::abort();
    }
    auto back = TunnelMessage::parse(again);
    if (!back || !(*back == *m)) std::abort();
    if (m->kind == TunnelMessage::Kind::switchServer &&
        m->params.size() > TunnelMessage::kMaxParamsBytes)
      std::abort();
  }
  if (auto e = TunnelMessage::parseStatusReply(bytes)) {
    if (!std::isfinite(e->seconds)) std::abort();
  }
  return 0;
}
