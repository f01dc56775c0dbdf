#pragma once

// Files and folders a test program makes in the temporary folder, removed
// when it ends normally, and only by the process that made them: a forked
// child that exits must not take them from its parent. Removed after every
// static object made later than the first of them, so a model that still
// writes there at exit has gone first.

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace tivane::testing {

inline void RemoveAtExit(std::filesystem::path path) {
  struct Made {
    std::mutex mu;
    std::vector<std::filesystem::path> paths;
    const pid_t owner = getpid();
    ~Made() {
      if (getpid() != owner) return;
      for (const auto& p : paths) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    }
  };
  static Made made;
  std::lock_guard lock(made.mu);
  made.paths.push_back(std::move(path));
}

}  // namespace tivane::testing
