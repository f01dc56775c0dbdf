#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TivaneKit/helper_tunnel_controller.h"

// The app and the helper link nothing of each other, so the app's table of
// the helper's reply codes is checked against the helper's own list, read as
// text from its header: a code renamed or added on one side fails here.
namespace tivane::kit {
namespace {

std::vector<std::string> helperCodes() {
  std::ifstream in(std::string(TIVANE_SOURCE_DIR) + "/helper/reply/codes.h");
  std::stringstream text;
  text << in.rdbuf();
  static const std::regex line(R"re(\bk\w+\[\] = "([A-Z_]+)")re");
  std::vector<std::string> codes;
  const std::string s = text.str();
  for (std::sregex_iterator it(s.begin(), s.end(), line), end; it != end; ++it)
    codes.push_back((*it)[1]);
  return codes;
}

// The codes the app does not tell apart: each ends as a failed tunnel.
const std::set<std::string> kGeneric = {"BAD_REQUEST", "NETWORK_SETUP_FAILED", "ENGINE_FAILED"};

TEST(HelperReplyCodes, TheAppsTableAndTheHelpersListAgree) {
  const auto codes = helperCodes();
  ASSERT_GE(codes.size(), 2u) << "no codes read from helper/reply/codes.h";
  const std::set<std::string> known(codes.begin(), codes.end());
  EXPECT_EQ(known.size(), codes.size()) << "a code is listed twice in the helper";

  for (const auto& [code, failure] : HelperTunnelController::failureCodes())
    EXPECT_TRUE(known.count(code))
        << code << " is in the app's table but the helper never replies with it";

  for (const auto& code : codes) {
    const bool generic =
        TivaneError::local(LocalFailure::tunnelFailed) == HelperTunnelController::failure(code);
    EXPECT_EQ(generic, kGeneric.count(code) == 1)
        << code
        << (generic ? ": the helper replies with it and the app has no case for it"
                    : ": the app tells it apart but lists it as generic");
  }
  for (const auto& code : kGeneric) EXPECT_TRUE(known.count(code)) << code;
}

}  // namespace
}  // namespace tivane::kit
