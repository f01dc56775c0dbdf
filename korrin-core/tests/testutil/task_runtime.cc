#include "testutil/task_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace korrin::testutil {
namespace {

class FiberTasks : public ::testing::Environment {
 public:
  void SetUp() override {
    rt_ = std::make_unique<common::task::ProgramRuntime>();
    // Parts of a core that a test starts inside a namespace keep their tasks
    // there, as on threads; the programs under test run in one namespace.
    common::task::FollowNamespaces(true);
  }
  void TearDown() override {
    common::task::FollowNamespaces(false);
    rt_.reset();
  }

 private:
  std::unique_ptr<common::task::ProgramRuntime> rt_;
};

[[maybe_unused]] ::testing::Environment* const kFiberTasks = []() -> ::testing::Environment* {
  const char* v = std::getenv("KORRIN_TASKS");
  if (v != nullptr && std::strcmp(v, "threads") == 0) return nullptr;
  return ::testing::AddGlobalTestEnvironment(new FiberTasks);
}();

}  // namespace
}  // namespace korrin::testutil
