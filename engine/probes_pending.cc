// TEMPORARY weak defaults (see probes_pending.h); the real ones win at link
// time once they exist.

#include "engine/probes_pending.h"

namespace tivane::engine {

__attribute__((weak)) korrin::error countLookups(const std::shared_ptr<korrin::core::Instance>&,
                                                 const Params&) {
  return nullptr;
}
__attribute__((weak)) std::string TakeBlocked() { return "ads=0 trackers=0 malicious=0"; }
__attribute__((weak)) std::string ProbeHealth(int endpoint, int) {
  return R"({"epoch":0,"endpoint":)" + std::to_string(endpoint) + R"(,"status":"not_running"})";
}
__attribute__((weak)) void ResetHealthQuality() {}

}  // namespace tivane::engine
