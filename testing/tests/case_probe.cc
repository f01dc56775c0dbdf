// A test program for testing/tests/test_main_test.py: one case passes, one hangs
// when asked to, so that the main's watchdog can be seen ending it by name; a
// role answers instead of the cases when the environment names it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "test_role.h"

TEST(ProbeQuick, Passes) { EXPECT_EQ(2 + 2, 4); }

TEST(ProbeStuck, HangsWhenAsked) {
  if (std::getenv("TIVANE_PROBE_HANG") == nullptr) GTEST_SKIP() << "not asked to hang";
  for (;;) pause();
}

namespace {
const bool kEchoRole = tivane::testing::AddRole("echo", [] {
  const char* v = std::getenv("TIVANE_PROBE_ECHO");
  std::printf("role echo: %s\n", v != nullptr ? v : "");
  return 7;
});
}  // namespace
