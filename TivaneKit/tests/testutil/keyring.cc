/*
 * Gives a test a Secret Service of its own, away from the user's. The constructor makes a folder
 * and points the XDG variables at it; start() then runs a bus, publishes its address and runs the
 * keyring daemon on it. Both children learn where to go from the process environment, so each
 * variable must be set before the fork that needs it. The destructor stops the children, restores
 * the variables and deletes the folder.
 */
#include "testutil/keyring.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "testutil/nginx.h"
#include "testutil/openssl_signer.h"

namespace tivane::kit::testing {

namespace {
const char* const kVariables[] = {"XDG_DATA_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};
}

bool PrivateKeyring::available() {
  // Looks at fixed paths rather than PATH, since start() runs both daemons by these same absolute
  // names.
  return access("/usr/bin/gnome-keyring-daemon", X_OK) == 0 &&
         access("/usr/bin/dbus-daemon", X_OK) == 0 && access("/usr/bin/secret-tool", X_OK) == 0;
}

PrivateKeyring::PrivateKeyring() {
  char tmpl[] = "/tmp/tivane-kit-keyring-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  for (const char* d : {"data", "run", "home"}) std::filesystem::create_directories(dir_ / d);
  // Only variables that were set are saved. One missing from saved_ is unset again by the
  // destructor, not left as an empty text.
  for (const char* name : kVariables) {
    if (const char* v = std::getenv(name)) saved_[name] = v;
  }
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
}

PrivateKeyring::~PrivateKeyring() {
  // libsecret keeps its proxy of the service for the process: drop it with
  // this bus. Its session connection would raise SIGTERM once the bus goes,
  // at the next turn of a GLib loop (a Qt test's): it is told not to.
  if (bus_ > 0) {
    if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(c, FALSE);
      g_object_unref(c);
    }
  }
  secret_service_disconnect();
  // The keyring goes first, while its bus is still there; dropping the folder waits until both
  // have ended.
  stopChild(keyring_, SIGTERM);
  stopChild(bus_, SIGTERM);
  for (const char* name : kVariables) {
    auto it = saved_.find(name);
    if (it != saved_.end()) {
      setenv(name, it->second.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string PrivateKeyring::start() {
  if (dir_.empty()) return "no folder for the keyring";
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  bus_ = fork();
  if (bus_ == 0) {
    // The pipe becomes the daemon's standard output, which --print-address=1 names as the place
    // for the address.
    dup2(out[1], 1);
    close(out[0]);
    execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must give up its own write end, or the read below would never see end of file if
  // the daemon died without printing.
  close(out[1]);
  std::string address;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  close(out[0]);
  if (address.empty()) return "dbus-daemon gave no address";
  // Set before the second fork, so the keyring daemon and the gdbus calls inherit this bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  int in[2];
  if (pipe(in) != 0) return "pipe failed";
  keyring_ = fork();
  if (keyring_ == 0) {
    // --unlock takes the password from standard input. The child also closes its copy of the write
    // end, as otherwise it would hold its own input open.
    dup2(in[0], 0);
    close(in[1]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl("/usr/bin/gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
          "--components=secrets", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  const bool sent = write(in[1], "pw", 2) == 2;
  // Closing marks the end of the password, which is sent without a newline.
  close(in[1]);
  if (!sent) return "the keyring's password did not go out";
  // GetNameOwner fails until the daemon has claimed its name. The pauses add up to 100 x 50 ms, or
  // 5 s, with the time of the gdbus calls on top.
  for (int i = 0; i < 100; ++i) {
    if (system(
            "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
            "--method org.freedesktop.DBus.GetNameOwner org.freedesktop.secrets >/dev/null 2>&1") ==
        0)
      return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "gnome-keyring-daemon did not come up";
}

void PrivateKeyring::lock() {
  // runCommand records a test failure if gdbus exits with an error, so a lock that was not carried
  // out does not pass unnoticed.
  runCommand(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method "
      "org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
      ">/dev/null 2>&1");
}

}  // namespace tivane::kit::testing
