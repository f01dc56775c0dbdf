// Every header of the app's own code is reached by the program, not only by
// tests: a twin that the program never runs and its tests keep green proves
// nothing. A header counts as reached when some source outside tests,
// benchmarks and tools includes it, other than its own .cc, and that source
// is reached itself: a reached header, or a .cc whose own header is reached
// or that has none (the program's entry, the model's parts).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool testOnly(const std::string& relative) {
  return relative.find("/tests/") != std::string::npos || relative.rfind("bench/", 0) == 0 ||
         relative.rfind("fuzz/", 0) == 0 || relative.rfind("tools/", 0) == 0;
}

TEST(ProgramHeadersTest, EveryAppHeaderIsIncludedByTheProgram) {
  const fs::path root = TIVANE_SOURCE_DIR;
  const std::vector<std::string> app = {"TivaneKit", "TivaneUI", "TivaneMac"};
  // Known and reported: each waits for its own change, none may join.
  const std::set<std::string> known = {
      // The system-extension back-end, for a build that ships one, and
      // what only it uses.
      "TivaneKit/system_tunnel_controller.h",
      "TivaneKit/system_extension.h",
      "TivaneKit/tunnel_message.h",
  };
  const std::regex include(R"re(#include\s+"([^"]+)")re");
  std::map<std::string, std::set<std::string>> includers;
  for (const char* top : {"TivaneKit", "TivaneUI", "TivaneMac", "bench", "fuzz", "tools"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      const std::string s = text.str();
      const std::string self = fs::relative(e.path(), root).string();
      for (std::sregex_iterator m(s.begin(), s.end(), include), end; m != end; ++m)
        includers[(*m)[1].str()].insert(self);
    }
  }
  std::vector<std::string> headers;
  for (const auto& top : app) {
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      if (!e.is_regular_file() || e.path().extension() != ".h") continue;
      const std::string header = fs::relative(e.path(), root).string();
      if (!testOnly(header)) headers.push_back(header);
    }
  }
  auto stem = [](const std::string& file) { return file.substr(0, file.rfind('.')); };
  // Reached headers grow until nothing more is: a header that only an
  // unreached one includes is not reached either.
  std::set<std::string> reached;
  auto counts = [&](const std::string& user, const std::string& header) {
    if (testOnly(user) || stem(user) == stem(header)) return false;
    if (user.ends_with(".h")) return reached.contains(user);
    const std::string own = stem(user) + ".h";
    return !fs::exists(root / own) || reached.contains(own);
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& header : headers) {
      if (reached.contains(header)) continue;
      for (const auto& user : includers[header]) {
        if (!counts(user, header)) continue;
        reached.insert(header);
        grew = true;
        break;
      }
    }
  }
  std::vector<std::string> unreached;
  for (const auto& header : headers) {
    const bool isReached = reached.contains(header);
    if (!isReached && !known.contains(header)) unreached.push_back(header);
    if (isReached && known.contains(header))
      ADD_FAILURE() << header << " is reached now: drop it from the list";
  }
  EXPECT_EQ(unreached, std::vector<std::string>{}) << "headers only tests include";
}

}  // namespace
