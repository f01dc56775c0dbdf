#pragma once

// A private session bus and a gnome-keyring daemon on it, both children of
// this process, stopped by their pids; the keyring's files live in a folder
// of their own. XDG_DATA_HOME, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS
// point there for as long as the keyring lives, and are put back after.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace tivane::kit::testing {

class PrivateKeyring {
 public:
  // Whether gnome-keyring, dbus-daemon and secret-tool are installed.
  static bool available();
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Starts the bus and the daemon with an unlocked login keyring; an empty
  // text once it owns its name on the bus, else what went wrong.
  std::string start();
  // Locks the login keyring: its items can no longer be read or written.
  void lock();
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::string> saved_;
  pid_t bus_ = -1, keyring_ = -1;
};

}  // namespace tivane::kit::testing
