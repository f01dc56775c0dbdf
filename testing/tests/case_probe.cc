// A test program for testing/tests/test_main_test.py: one case passes, one hangs
// when asked to, so that the main's watchdog can be seen ending it by name; a
// role answers instead of the cases when the environment names it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_role.h"

TEST(ProbeQuick, Passes) { EXPECT_EQ(2 + 2, 4); }

TEST(ProbeStuck, HangsWhenAsked) {
  if (std::getenv("TIVANE_PROBE_HANG") == nullptr) GTEST_SKIP() << "not asked to hang";
  // What a root fixture leaves when its case hangs: a namespace named with
  // the pid and a process in it; and one whose name has the pid's digits only
  // as the start of a longer number. DIR gets the pid and the process's.
  if (const char* dir = std::getenv("TIVANE_PROBE_NETNS")) {
    const std::string pid = std::to_string(getpid()), d = dir;
    const std::string mine = "tvprobe-" + pid, other = "tvprobe-" + pid + "7";
    const std::string sh = "echo " + pid + " > " + d + "/pid && ip netns add " + mine +
                           " && ip netns add " + other + " && { ip netns exec " + mine +
                           " sleep 300 </dev/null >/dev/null 2>&1 & echo $! > " + d + "/sleeper; }";
    ASSERT_EQ(std::system(sh.c_str()), 0);
  }
  for (;;) pause();
}

namespace {
const bool kEchoRole = tivane::testing::AddRole("echo", [] {
  const char* v = std::getenv("TIVANE_PROBE_ECHO");
  std::printf("role echo: %s\n", v != nullptr ? v : "");
  return 7;
});
}  // namespace
