#pragma once

// Reads the "domain:NAME" / "full:NAME" rule lists that the real-list tests use.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korrin::common::strmatcher::testing {

struct ListRule {
  bool domain;
  std::string name;
};

inline std::vector<ListRule> ReadRuleList(const std::filesystem::path& path) {
  std::vector<ListRule> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("domain:")) out.push_back({true, line.substr(7)});
    if (line.starts_with("full:")) out.push_back({false, line.substr(5)});
  }
  return out;
}

// The shared full list when the checkout sits beside it, else the small copy.
inline std::filesystem::path RuleListPath(const std::string& shared_name,
                                          const std::string& copy_name) {
  std::filesystem::path root = TIVANE_SOURCE_DIR;
  std::filesystem::path shared = root / ".." / "shared" / "data" / "rules" / shared_name;
  if (std::filesystem::exists(shared)) return shared;
  return root / "korrin-core" / "tests" / "common" / "strmatcher" / "testdata" / copy_name;
}

}  // namespace korrin::common::strmatcher::testing
