/*
 * Looks for the resource bundle folder in a fixed order of places and returns the first that is a
 * directory. resourceBundle() runs the search once and keeps the result.
 */
#include "TivaneKit/resources.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace tivane::kit {
namespace {

bool isBundle(const std::filesystem::path& p) {
  std::error_code ec;
  // The error code form gives false for a missing or unreadable path instead of throwing.
  return std::filesystem::is_directory(p, ec);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::optional<std::filesystem::path> findResourceBundle() {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, this place is skipped and the others are still tried.
  if (!ec) candidates.push_back(exe.parent_path() / kResourceBundleName);
  std::string dataHome = env("XDG_DATA_HOME");
  if (dataHome.empty() && !env("HOME").empty()) dataHome = env("HOME") + "/.local/share";
  if (!dataHome.empty()) candidates.push_back(std::filesystem::path(dataHome) / "tivane-vpn" / kResourceBundleName);
  std::string dirs = env("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  size_t start = 0;
  // The last entry sets `start` to size + 1, which ends the loop: "/a:/b" has size 5 and stops at
  // 6.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // Relative entries are invalid in XDG_DATA_DIRS.
    if (!dir.empty() && dir[0] == '/') candidates.push_back(std::filesystem::path(dir) / "tivane-vpn" / kResourceBundleName);
    start = end + 1;
  }
  for (const auto& c : candidates) {
    if (isBundle(c)) return c;
  }
  return std::nullopt;
}

const std::optional<std::filesystem::path>& resourceBundle() {
  // A failed search is kept too, so a bundle installed later is not noticed until restart.
  static const std::optional<std::filesystem::path> bundle = findResourceBundle();
  return bundle;
}

}  // namespace tivane::kit
