#pragma once
// A failure as the text the tests compare: its message, empty for none.
#include <optional>
#include <string>

#include "helper/reply/error.h"

namespace tivane::helper::testing {

inline std::string text(const std::optional<Error>& e) { return e ? e->message : std::string(); }

}  // namespace tivane::helper::testing
