#pragma once
// A failure as the text the tests compare: its message, empty for none.
#include <optional>
#include <string>

#include "helper/reply/error.h"

namespace tivane::helper::testing {

inline std::string text(const std::optional<Error>& e) { return e ? e->message : std::string(); }
template <class T>
std::string text(const Result<T>& r) {
  return r.ok() ? std::string() : r.err().message;
}

// A tool's output, empty when it failed.
inline std::string output(const Result<std::string>& r) { return r.ok() ? *r : std::string(); }

}  // namespace tivane::helper::testing
