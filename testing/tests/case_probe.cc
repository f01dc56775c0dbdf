// A test program for testing/tests/test_main_test.py: one case passes, one hangs
// when asked to, so that the main's watchdog can be seen ending it by name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

TEST(ProbeQuick, Passes) { EXPECT_EQ(2 + 2, 4); }

TEST(ProbeStuck, HangsWhenAsked) {
  if (std::getenv("TIVANE_PROBE_HANG") == nullptr) GTEST_SKIP() << "not asked to hang";
  for (;;) pause();
}
