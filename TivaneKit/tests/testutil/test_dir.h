#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace tivane::kit::testing {

// An empty folder named after the running test and this process. Each call
// gets its own: a test that holds two models must not have the second one
// empty the folder the first is still writing its settings into.
// The folders go when the test program ends, once no model writes there.
inline std::filesystem::path freshTestDir(const std::string& prefix) {
  struct Made {
    std::mutex mu;
    std::vector<std::filesystem::path> dirs;
    const pid_t owner = getpid();  // not a forked child's to remove
    ~Made() {
      if (getpid() != owner) return;
      for (const auto& d : dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    }
  };
  static Made made;
  static std::atomic<unsigned> calls{0};
  auto dir = std::filesystem::temp_directory_path() /
             (prefix + std::to_string(getpid()) + "-" + std::to_string(calls++) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::lock_guard lock(made.mu);
  made.dirs.push_back(dir);
  return dir;
}

}  // namespace tivane::kit::testing
