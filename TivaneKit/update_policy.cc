/*
 * Reads the app's own version, compares version texts and decides whether to offer an update.
 * Comparison splits each text at its dots into numbers; newer and prompt both rest on it, so they
 * agree on what counts as newer. Nothing here keeps state: the installed version, the postponed
 * version and the time are all passed in.
 */
#include "TivaneKit/update_policy.h"

#include <charconv>
#include <vector>

namespace tivane::kit {
namespace {

// A missing record, a missing key and a value that is not a string all give an empty text.
std::string infoText(const AppBundle& b, const char* key) {
  if (!b.info || !b.info->is_object()) return {};
  auto it = b.info->find(key);
  if (it == b.info->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A piece that is not a signed 64-bit decimal counts as 0.
int64_t piece(std::string_view p) {
  std::string_view digits = p;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // from_chars takes a leading minus but not a plus. The scan above has already turned "+-5" into
  // 0, so dropping the plus can't expose a second sign.
  if (p[0] == '+') p.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) return 0;
  return v;
}

std::vector<int64_t> pieces(std::string_view s) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) dot = s.size();
    // Empty pieces are dropped, so "1..2" splits like "1.2".
    if (dot > start) out.push_back(piece(s.substr(start, dot - start)));
    start = dot + 1;
  }
  return out;
}

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

AppBundle AppBundle::main() {
  return {Json{{"CFBundleShortVersionString", TIVANE_APP_VERSION}, {"CFBundleVersion", TIVANE_APP_BUILD}}};
}

std::string AppVersion::shortVersion(const AppBundle& b) { return infoText(b, "CFBundleShortVersionString"); }
std::string AppVersion::build(const AppBundle& b) { return infoText(b, "CFBundleVersion"); }

std::string AppVersion::withBuild(const AppBundle& b) {
  std::string s = shortVersion(b), n = build(b);
  // The build appears only beside a version, as in "0.1.0 (1)"; without a version the result is
  // empty.
  if (!s.empty() && !n.empty()) return s + " (" + n + ")";
  return s;
}

std::string AppVersion::title(const AppBundle& b) {
  std::string s = shortVersion(b);
  return s.empty() ? "Tivane VPN" : "Tivane VPN " + s;
}

bool AvailableUpdate::checkable() const { return size && *size >= 1 && sha256 && hex64(*sha256); }

bool UpdatePolicy::usable(const AppVersionInfo& info) {
  // compare never fails and reads a malformed piece as 0, so the form has to be checked here.
  if (!digitGroups(info.latest, 5)) return false;
  if (info.minimum && !digitGroups(*info.minimum, 5)) return false;
  return info.url.rfind("/", 0) == 0 || info.url.rfind("https://", 0) == 0;
}

int UpdatePolicy::compare(std::string_view a, std::string_view b) {
  std::vector<int64_t> x = pieces(a), y = pieces(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    // A missing piece counts as 0, so "1.2" equals "1.2.0". Pieces compare as numbers, which puts
    // "1.10" above "1.9".
    int64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q ? 1 : -1;
  }
  return 0;
}

std::optional<AppVersionInfo> UpdatePolicy::newer(std::string_view installed, const std::optional<AppVersionInfo>& info) {
  if (info && compare(info->latest, installed) > 0) return info;
  return std::nullopt;
}

UpdatePolicy::Prompt UpdatePolicy::prompt(std::string_view installed, const std::optional<AppVersionInfo>& info,
                                          const std::optional<std::string>& laterVersion, Date laterUntil, Date now) {
  if (!info) return Prompt::none;
  // This stands before the postponement check, so a required update can't be put off.
  if (info->minimum && compare(installed, *info->minimum) < 0) return Prompt::required;
  if (compare(info->latest, installed) <= 0) return Prompt::none;
  // A postponement holds only for the exact version text it was made for; a different latest
  // version is offered at once.
  if (!laterVersion || *laterVersion != info->latest) return Prompt::optional;
  return now.seconds < laterUntil.seconds ? Prompt::none : Prompt::optional;
}

}  // namespace tivane::kit
