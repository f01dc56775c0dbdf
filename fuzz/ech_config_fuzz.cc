// ECH configuration lists and server key sets from outside: parse, select,
// and re-parse every config from its own bytes.
#include <cstdint>
#include <cstdlib>

#include "platform/tls/ech_config.h"

using namespace tivane::platform::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in(data, size);
  auto list = ParseEchConfigList(in);
  if (list.ok()) {
    if (list->empty()) std::abort();
    for (const auto& c : *list) {
      auto again = ParseEchConfig(ByteSpan(c.raw.data(), c.raw.size()));
      if (!again.ok() || again->raw != c.raw || again->public_name != c.public_name) std::abort();
    }
    if (auto choice = SelectEchConfig(*list)) {
      if (choice->config.public_key.size() != hpke::EncapsulatedKeySize(choice->suite.kem)) std::abort();
    }
  }
  auto keys = ParseEchKeySetList(in);
  (void)keys;
  return 0;
}
