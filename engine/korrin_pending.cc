// TEMPORARY: stands in for korrin.cc while the core lacks the VLESS outbound's
// settings or the DNS client's name servers (see CMakeLists.txt); goes once
// both are merged.

#include "engine/korrin.h"

namespace tivane::engine {

korrin::Result<korrin::core::Config> KorrinConfig(std::string_view, const Params&) {
  return korrin::MakeError("this build of the core has no VLESS outbound or DNS client");
}

}  // namespace tivane::engine
