/*
 * Turns opening at login on and off by writing or deleting one autostart file, and reads the state
 * back from that file on each call, so nothing is cached. A Place carries the executable, the
 * folder and the log; without an executable, enabled reads false and both setters return before
 * touching the disk. applyDefaultOnce builds on status and setEnabled, and remembers in the
 * settings that it has run.
 */
#include "TivaneUI/login_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/model/app_model.h"

namespace tivane::ui {
namespace fs = std::filesystem;

const std::string& LoginItem::defaultAppliedKey() {
  static const std::string key = kit::SettingsMigration::loginItemDefaultAppliedKey;
  return key;
}

LoginItem::Place LoginItem::Place::standard() {
  Place p;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Only absolute values count: an XDG_CONFIG_HOME of "config" is passed over and HOME is tried.
  if (xdg && *xdg == '/')
    p.autostart = fs::path(xdg) / "autostart";
  else if (home && *home == '/')
    p.autostart = fs::path(home) / ".config" / "autostart";
  std::error_code ec;
  // The error_code overload does not throw; a failed read leaves executable unset, which switches
  // the feature off.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Installed: the executable sits in a bin folder (the build tree has none).
  if (!ec && self.parent_path().filename() == "bin") p.executable = self;
  p.log = [](const std::string& line) { kit::Diagnostics::note(line); };
  return p;
}

std::string LoginItem::entry(const fs::path& executable) {
  // Exec arguments are quoted, and inside quotes ", `, $ and \ are escaped.
  std::string quoted = "\"";
  for (char c : executable.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // In a desktop file a backslash is itself escaped once more.
  std::string exec;
  // This pass must follow the quoting, as it also doubles the backslashes added there: a$b becomes
  // a\$b and then a\\$b, and one backslash in the path ends up as four.
  for (char c : quoted) {
    if (c == '\\') exec += '\\';
    exec += c;
  }
  return "[Desktop Entry]\nType=Application\nName=Tivane VPN\nExec=" + exec +
         "\nX-GNOME-Autostart-enabled=true\n";
}

LoginItem::Status LoginItem::status(const Place& p) {
  struct stat st {};
  const fs::path f = p.autostart / kEntryName;
  // lstat does not follow links, so a link under this name, even a dangling one, reads as
  // disabledByUser and not as absent; applyDefaultOnce then leaves it alone.
  if (::lstat(f.c_str(), &st) != 0) return Status::notRegistered;
  if (!S_ISREG(st.st_mode)) return Status::disabledByUser;
  std::ifstream in(f);
  std::string line;
  bool hidden = false, off = false;
  while (std::getline(in, line)) {
    if (line == "Hidden=true") hidden = true;
    if (line == "X-GNOME-Autostart-enabled=false") off = true;
  }
  return hidden || off ? Status::disabledByUser : Status::enabled;
}

bool LoginItem::enabled(const Place& p) { return p.executable && status(p) == Status::enabled; }

void LoginItem::setEnabled(const Place& p, bool on) {
  if (!p.executable) return;
  const fs::path f = p.autostart / kEntryName;
  int err = 0;
  if (on) {
    std::error_code ec;
    fs::create_directories(p.autostart, ec);
    // The text goes to a sibling file first, since rename replaces the entry in one step only
    // within a filesystem. A failed write leaves the old entry as it was.
    const fs::path tmp = p.autostart / (std::string(kEntryName) + ".tmp");
    const std::string text = entry(*p.executable);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      err = errno;
    } else {
      const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (!wrote) err = errno ? errno : EIO;
      // A failing close counts as a failed write, but the first error is the one kept for the log.
      if (::close(fd) != 0 && !err) err = errno;
      if (!err && ::rename(tmp.c_str(), f.c_str()) != 0) err = errno;
      if (err) ::unlink(tmp.c_str());
    }
  } else if (::unlink(f.c_str()) != 0 && errno != ENOENT) {
    err = errno;
  }
  if (err && p.log)
    p.log(std::string("login item ") + (on ? "on" : "off") + " failed: " + std::to_string(err));
}

void LoginItem::applyDefaultOnce(const Place& p, kit::SettingsStore& defaults) {
  if (!p.executable) return;
  kit::SettingsMigration::run(defaults);
  if (defaults.boolean(defaultAppliedKey()).value_or(false)) return;
  // Stored first: the default is tried once per user, whatever happens.
  defaults.set(defaultAppliedKey(), true);
  // An entry that exists, enabled or disabled, is kept as it is.
  if (status(p) == Status::notRegistered) setEnabled(p, true);
}

}  // namespace tivane::ui
