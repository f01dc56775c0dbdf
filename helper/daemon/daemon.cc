/*
 * Parses the daemon's command line from one table of flags, formats the log time stamp and
 * consumes the update-hold marker. The table drives both usage and parseFlags, so a new path flag
 * needs only a field in Flags and a row here. Parsing stops at the first error or help request.
 */
#include "helper/daemon/daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace tivane::helper {
namespace {

struct FlagDef {
  const char* name;
  const char* usage;
  // A pointer to member, so one loop can print the default of, or assign to, whichever field the
  // row names.
  std::string Flags::*path;  // null for the switch
};

const FlagDef kFlags[] = {
    {"socket", "the socket the app connects to", &Flags::socket},
    {"state", "root-only folder for the session record", &Flags::state},
    {"engine", "the engine binary", &Flags::engine},
    {"app", "the only app allowed to connect", &Flags::app},
    {"undo",
     "undo what a session left, pf's hold included (the uninstaller runs this after stopping the helper), then exit",
     nullptr},
};

}  // namespace

std::string usage() {
  std::string out = "Usage of com.tivanevpn.helper:\n";
  Flags defaults;
  for (const auto& f : kFlags) {
    out += "  -" + std::string(f.name) + (f.path ? " path" : "") + "\n    \t" + f.usage;
    if (f.path) out += " (default \"" + defaults.*f.path + "\")";
    out += "\n";
  }
  return out;
}

FlagResult parseFlags(const std::vector<std::string>& args) {
  FlagResult r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "-help") {
      r.help = true;
      return r;
    }
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') {
      r.error = "unexpected argument " + a;
      return r;
    }
    std::string name = a.substr(1), value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags)
      if (name == f.name) def = &f;
    if (!def) {
      r.error = "flag provided but not defined: -" + name;
      return r;
    }
    if (!def->path) {
      if (hasValue && value != "true" && value != "false") {
        r.error = "invalid boolean value \"" + value + "\" for -" + name;
        return r;
      }
      // Each row without a path lands here and sets undo; a second switch would need its own case.
      // A bare -undo means true, -undo=false clears it.
      r.flags.undo = !hasValue || value == "true";
      continue;
    }
    if (!hasValue) {
      if (i + 1 == args.size()) {
        r.error = "flag needs an argument: -" + name;
        return r;
      }
      // Takes the next argument whatever it looks like: "-socket -state" sets socket to "-state".
      // A repeated flag keeps its last value.
      value = args[++i];
    }
    r.flags.*def->path = value;
  }
  return r;
}

std::string logStamp(std::int64_t unixMicros) {
  std::time_t secs = static_cast<std::time_t>(unixMicros / 1'000'000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06lld ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(unixMicros % 1'000'000));
  return buf;
}

bool updateHoldRequested(const std::string& path, std::int64_t nowUnixMicros) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // Removed before its type and age are judged, so a stale marker is not found again by a later
  // call. lstat and unlink act on a symbolic link itself, not on its target.
  if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
  if (!S_ISREG(st.st_mode)) return false;
  std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
  std::int64_t age = nowUnixMicros - modified;
  // Both bounds are exclusive: an age of 119 s counts, 120 s does not, and neither does a marker
  // exactly 60 s ahead.
  return age > -kMarkerFuture * 1'000'000 && age < kMarkerPast * 1'000'000;
}

}  // namespace tivane::helper
