// Recovery over a fuzzed session.json: whatever the file holds, the only
// commands it can make the helper run are single host-route deletions, and
// pfctl only in its fixed forms.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/pf/anchor.h"
#include "helper/supervisor/recovery.h"
#include "helper/tests/testutil/fake_system.h"

using namespace tivane::helper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = decodeRecord(text);
  if (!rec) return 0;
  for (bool undo : {false, true}) {
    testing::FakeSystem sys;
    sys.record = *rec;
    sys.processes[static_cast<pid_t>(rec->owner)] = rec->ownerStart;
    recoverCrash(sys, undo);
    for (const auto& args : sys.runs)
      if (!isServerRouteRemoval(args)) std::abort();
    for (const auto& args : sys.pfctls) {
      bool fixed = args == pfctl::flushAnchor() || args == pfctl::loadAnchor() ||
                   (args.size() == 3 && args[1] == "-X" && validToken(args[2]));
      if (!fixed) std::abort();
    }
  }
  return 0;
}
