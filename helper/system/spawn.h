#pragma once
// Runs a program by its absolute path, never through a shell, with a fixed
// two-variable environment, feeding it input and collecting what it prints.
#include <string>
#include <string_view>
#include <vector>

namespace tivane::helper {

inline constexpr std::size_t kMaxToolOutput = 1 << 20;  // more is cut

struct Ran {
  std::string out, err;
  std::string error;  // empty when it exited with status 0
};

Ran runProgram(const std::vector<std::string>& args, std::string_view input);

}  // namespace tivane::helper
