/*
 * Looks up settings in the process environment and turns them into values, directories and file
 * paths. A key becomes a flag with two spellings, and the path functions build that flag anew on
 * each call, so they see the environment as it is then. Code that keeps a setting can register a
 * re-reader in one process-wide list, which a reload copies under the lock and runs outside it.
 */
#include "common/platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <shared_mutex>
#include <vector>

#include "common/common.h"
#include "common/errors/errors.h"
#include "platform/sync/sync.h"

namespace korrin::common::platform {

// Outer white space goes first, then dots become underscores and letters upper case: "
// korrin.tun.fd " gives "KORRIN_TUN_FD". The casts matter because the ctype functions are
// undefined for negative char values.
std::string NormalizeEnvName(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c == '.') c = '_';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

EnvFlag NewEnvFlag(std::string_view name) { return {std::string(name), NormalizeEnvName(name)}; }

std::string EnvFlag::GetValue(const std::function<std::string()>& def) const {
  if (const char* v = std::getenv(name.c_str())) return v;
  if (!alt_name.empty()) {
    if (const char* v = std::getenv(alt_name.c_str())) return v;
  }
  return def ? def() : std::string();
}

int EnvFlag::GetValueAsInt(int def) const {
  bool set = false;
  std::string s = GetValue([&set] {
    set = true;
    return std::string();
  });
  if (set) return def;  // the default function ran: neither name is set
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be a number: "12x" stops before the end and gives the default, as does
  // "+5", since from_chars takes no plus sign. "-1" is accepted.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return def;
  return v;
}

namespace {
struct ReloadList {
  tivane::platform::sync::SharedMutex mu;
  std::vector<std::function<error()>> fns GUARDED_BY(mu);
};
// Built on first use, so a registration made during static initialisation elsewhere finds a live
// list.
ReloadList& Reloads() {
  static ReloadList r;
  return r;
}
}  // namespace

void RegisterEnvReload(std::function<error()> reread) {
  // An empty function would throw when called, so it is not stored.
  if (!reread) return;
  {
    ReloadList& r = Reloads();
    tivane::platform::sync::WriterLock lock(r.mu);
    r.fns.push_back(reread);
  }
  // Runs after the lock is released, so a re-reader may itself register another one.
  Must(reread());
}

error ReloadEnvSettings() {
  std::vector<std::function<error()>> fns;
  {
    ReloadList& r = Reloads();
    tivane::platform::sync::ReaderLock lock(r.mu);
    // The copy lets the re-readers run unlocked, in order of registration; a failing one does not
    // stop those after it.
    fns = r.fns;
  }
  std::string joined;
  for (auto& f : fns) {
    if (error e = f()) {
      if (!joined.empty()) joined += '\n';
      joined += e->Error();
    }
  }
  if (joined.empty()) return nullptr;
  return MakeError(joined);
}

std::string GetExecutableDir() {
  std::string path(PATH_MAX, '\0');  // on the heap, not in a fiber's frame
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return {};
  // readlink writes no terminator and returns the length, so the string is cut to it.
  // "/opt/korrin/core" then yields "/opt/korrin", and "/core" yields "/".
  path.resize(static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {
std::string Join(const std::string& dir, std::string_view file) {
  // With no directory the name stays as given, so a relative one is resolved against the working
  // directory.
  if (dir.empty()) return std::string(file);
  if (dir.back() == '/') return dir + std::string(file);
  return dir + "/" + std::string(file);
}
}  // namespace

std::string GetConfDirPath() { return NewEnvFlag("korrin.location.confdir").GetValue(nullptr); }

std::string GetAssetLocation(std::string_view file) {
  std::string base = NewEnvFlag("korrin.location.asset").GetValue(GetExecutableDir);
  std::vector<std::string> candidates{Join(base, file)};
  for (const char* d : kAssetDirs) candidates.push_back(Join(d, file));
  for (const auto& c : candidates) {
    struct stat st;
    // One that cannot be examined for another reason (a denied permission) counts as found.
    if (::stat(c.c_str(), &st) == 0 || errno != ENOENT) return c;
  }
  // Nothing was found, so the path under the configured location is the answer.
  return candidates.front();
}

std::string GetCertLocation(std::string_view file) {
  return Join(NewEnvFlag("korrin.location.cert").GetValue(GetExecutableDir), file);
}

}  // namespace korrin::common::platform
