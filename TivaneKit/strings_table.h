#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tivane::kit {

// A string table in the platform's "strings" text form:
//   /* comment */  "key" = "value";  // comment
// with the escapes \" \\ \n \t \r \0 and \Uhhhh. A table that does not parse
// as a whole gives none (the caller then uses an empty table).
inline constexpr size_t kMaxStringsTableBytes = 1 << 20;
inline constexpr size_t kMaxStringsTableEntries = 4096;

struct StringsTableError {
  size_t offset = 0;
  std::string reason;
};

std::optional<std::map<std::string, std::string, std::less<>>> parseStringsTable(std::string_view text,
                                                                               StringsTableError* error = nullptr);

}  // namespace tivane::kit
