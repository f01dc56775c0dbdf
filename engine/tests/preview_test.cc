#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/engine.h"
#include "testutil/params_text.h"

namespace tivane::engine {
namespace {

std::string goldenPath(const std::string& name) {
  return std::string(TIVANE_SOURCE_DIR) + "/engine/tests/testdata/preview/" + name + ".json";
}

std::string withoutSID(std::string text) {
  return text.replace(text.find("SID=a1b2"), 8, "SID=");
}

// TIVANE_UPDATE_GOLDEN=1 rewrites the files from the current output.
TEST(RenderConfig, MatchesGoldenFiles) {
  struct Case {
    const char* golden;
    std::string text;
    const char* tun;
  };
  const Case cases[] = {
      {"all", testutil::ParamsText("all"), "utun7"},
      {"all-block", testutil::ParamsText("all", "BLOCK=ads\n"), "tun"},
      // IFINDEX 1 is the loopback interface on every Linux machine.
      {"smart-ifindex-block", testutil::ParamsText("smart", "BLOCK=ads\nIFINDEX=1\n"), "utun7"},
      {"smart-three-dns-empty-sid", withoutSID(testutil::ParamsText("smart", "", "443", "1.1.1.1,1.0.0.1,8.8.8.8")),
       "utun7"},
  };
  const bool update = std::getenv("TIVANE_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    auto out = RenderConfig(c.text, c.tun);
    ASSERT_TRUE(out.ok()) << c.golden << ": " << out.err()->Error();
    // Every call gives the same bytes.
    auto again = RenderConfig(c.text, c.tun);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*out, *again) << c.golden;
    if (update) {
      std::ofstream(goldenPath(c.golden)) << *out << "\n";
      continue;
    }
    std::ifstream f(goldenPath(c.golden));
    ASSERT_TRUE(f) << goldenPath(c.golden);
    std::stringstream want;
    want << f.rdbuf();
    EXPECT_EQ(*out + "\n", want.str()) << c.golden;
  }
}

TEST(RenderConfig, RefusalsCarryTheirMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::string tun;
    const char* message;
  };
  const Case cases[] = {
      {"bad parameter text", "MODE=all\n", "utun7", "unsafe connection settings refused"},
      {"IFINDEX names no interface", testutil::ParamsText("smart", "IFINDEX=16777216\n"), "utun7",
       "network interface not found"},
      {"TUN name with a dot", testutil::ParamsText("all"), "utun.7", "unsafe connection settings refused"},
      {"TUN name of 32", testutil::ParamsText("all"), std::string(32, 'a'), "unsafe connection settings refused"},
      {"TUN name starting with a space", testutil::ParamsText("all"), " utun", "unsafe connection settings refused"},
  };
  for (const auto& c : cases) {
    auto out = RenderConfig(c.text, c.tun);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.err()->Error(), c.message) << c.name;
  }
  EXPECT_TRUE(RenderConfig(testutil::ParamsText("all"), std::string(31, 'a')).ok());
}

}  // namespace
}  // namespace tivane::engine
