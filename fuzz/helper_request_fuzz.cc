// Request decoding: no crash, and an accepted line obeys its command's rules.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/protocol/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto r = tivane::helper::decodeRequest(line);
  auto* req = std::get_if<tivane::helper::Request>(&r);
  // A refused line yields the variant's other alternative, which is a normal outcome, so only
  // accepted lines reach the checks.
  if (!req) return 0;
  if (req->allow.size() > tivane::helper::kMaxAllowEntries) std::abort();
  // hasAllow is tested apart from the list's size, so the rule also covers an empty allow.
  if (req->cmd != "start" && (req->ownerPid != 0 || req->hasAllow)) std::abort();
  if (req->cmd == "start" && (req->params.empty() || req->ownerPid <= 0 || req->expiresAt <= 0)) std::abort();
  return 0;
}
