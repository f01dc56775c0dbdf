// The string-table parser. Invariant: a table that parses has at most the
// entry bound, and parsing never reads past the input (ASan).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TivaneKit/strings_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tivane::kit::StringsTableError error;
  auto t = tivane::kit::parseStringsTable(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (t && t->size() > tivane::kit::kMaxStringsTableEntries) std::abort();
  if (!t && error.offset > size) std::abort();
  return 0;
}
