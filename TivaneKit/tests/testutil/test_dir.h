#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/removed_at_exit.h"

namespace tivane::kit::testing {

// An empty folder named after the running test and this process. Each call
// gets its own: a test that holds two models must not have the second one
// empty the folder the first is still writing its settings into.
// The folders go when the test program ends, once no model writes there.
inline std::filesystem::path freshTestDir(const std::string& prefix) {
  static std::atomic<unsigned> calls{0};
  auto dir = std::filesystem::temp_directory_path() /
             (prefix + std::to_string(getpid()) + "-" + std::to_string(calls++) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  tivane::testing::RemoveAtExit(dir);
  return dir;
}

}  // namespace tivane::kit::testing
