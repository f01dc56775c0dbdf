#pragma once

// Runs a program by absolute path with an argument list (never through a
// shell), standard input from the given bytes (else /dev/null), and collects
// its standard output.

#include <optional>
#include <string>
#include <vector>

namespace tivane::kit {

struct ProcessResult {
  int status = -1;     // exit status; -1 when it did not exit normally
  std::string output;  // standard output, at most kMaxOutput bytes
};

struct ProcessRunner {
  static constexpr size_t kMaxOutput = 1 << 20;
  // `env` entries "NAME=value" replace the environment when given.
  static std::optional<ProcessResult> run(
      const std::vector<std::string>& argv,
      const std::optional<std::vector<std::string>>& env = std::nullopt,
      const std::optional<std::string>& input = std::nullopt);
};

}  // namespace tivane::kit
