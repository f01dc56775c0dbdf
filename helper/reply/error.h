#pragma once
// The one failure of the helper's operations: the reply code the app is to
// be given, empty where the caller decides it, and the detail for the log,
// which never reaches the app.
#include <ostream>
#include <string>
#include <utility>

#include "platform/result/result.h"

namespace tivane::helper {

struct Error {
  Error() = default;
  explicit Error(std::string c, std::string m = {}) : code(std::move(c)), message(std::move(m)) {}
  std::string code;
  std::string message;
  bool operator==(const Error&) const = default;
};

// What an operation gives: its value, or the Error that kept it from one.
template <class T>
using Result = platform::Result<T, Error>;

// The value of an operation that has nothing to give but its success.
struct Done {};

inline std::ostream& operator<<(std::ostream& o, const Error& e) {
  return o << e.code << ": " << e.message;
}

}  // namespace tivane::helper
