/*
 * Checks the default session policy and how the per-connection buffer size follows its environment
 * setting, both through the policy and through the options for new pipes. The setting counts in
 * units of 1048576 bytes and is taken over by a reload, so a test changes the environment,
 * reloads, and then asks. The environment belongs to the whole process, which is why the fixture
 * clears it first and restores it afterwards.
 */
#include "features/policy/policy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "common/platform/platform.h"
#include "transport/pipe/policy_options.h"

namespace korrin::features::policy {
namespace {

using namespace std::chrono_literals;

TEST(Policy, SessionDefaultIsLevelZero) {
  Session s = SessionDefault();
  EXPECT_EQ(s.Timeouts.Handshake, 60s);
  EXPECT_EQ(s.Timeouts.ConnectionIdle, 300s);
  EXPECT_EQ(s.Timeouts.UplinkOnly, 1s);
  EXPECT_EQ(s.Timeouts.DownlinkOnly, 1s);
  EXPECT_FALSE(s.Stats.UserUplink || s.Stats.UserDownlink || s.Stats.UserOnline);
  // Compared with the function rather than a number, since the environment of the test run may set
  // another size.
  EXPECT_EQ(s.Buffer.PerConnection, DefaultBufferSize());
}

// Sets korrin.ray.buffer.size for one test (unset when null), reloads, and
// puts the old environment back afterwards.
class BufferSizeEnv : public ::testing::Test {
 protected:
  ~BufferSizeEnv() override {
    // Both names are cleared before the saved values return, so a variable that only the test had
    // set does not stay behind. The reload comes last, to pick up the restored values.
    for (const char* k : {"korrin.ray.buffer.size", "KORRIN_RAY_BUFFER_SIZE"}) {
      ::unsetenv(k);
    }
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    common::platform::ReloadEnvSettings();
  }
  void SetUp() override {
    for (const char* k : {"korrin.ray.buffer.size", "KORRIN_RAY_BUFFER_SIZE"}) {
      // The value is copied before unsetenv, which may invalidate the pointer that getenv
      // returned.
      if (const char* v = std::getenv(k)) saved_.emplace_back(k, v);
      ::unsetenv(k);
    }
  }
  void Set(const char* v) {
    if (v) {
      ::setenv("korrin.ray.buffer.size", v, 1);
    } else {
      ::unsetenv("korrin.ray.buffer.size");
    }
    common::platform::ReloadEnvSettings();  // the buffer size re-reader never fails
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(BufferSizeEnv, ReloadRereadsTheSetting) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* value;
    std::int32_t want;
  } cases[] = {
      {nullptr, 4096},  {"0", -1},
      {"2", 2097152},   {"abc", 4096},
      {"-17", 4096},    {"2047", 2047 * 1048576},
      {"2048", kMax},   {"99999999999", 4096},
      {"-1", -1048576},
  };
  // 2 gives 2 * 1048576 = 2097152, and 2047 gives 2146435072, which still fits. 2048 would give
  // 2147483648, one more than an int32 holds, so it is capped at the maximum. Unset, abc, -17 and
  // 99999999999 give 4096; 0 gives -1, while -1 is multiplied like the others.
  for (const auto& c : cases) {
    Set(c.value);
    EXPECT_EQ(DefaultBufferSize(), c.want) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(BufferPolicyFromContext(Context()).PerConnection, c.want);
  }
}

TEST_F(BufferSizeEnv, PipesTakeTheSizeWhenMade) {
  Set("0");
  std::vector<transport::pipe::Option> opts = transport::pipe::OptionsFromContext(Context());
  ASSERT_EQ(opts.size(), 1u);
  transport::pipe::PipeOption o;
  // A starting value that neither setting produces, so the check proves the option wrote the
  // limit.
  o.limit = 123;
  opts[0](o);
  EXPECT_EQ(o.limit, -1);

  Set("1");
  // The options are built again after the reload, as the size is taken when they are made.
  opts = transport::pipe::OptionsFromContext(Context());
  opts[0](o);
  EXPECT_EQ(o.limit, 1048576);
}

}  // namespace
}  // namespace korrin::features::policy
