#pragma once

// Installing, updating and removing the privileged helper with the
// administrator's consent. The layout names every file involved and checks
// the installed copies; the setup runs the bundle's scripts as root through
// an administrator runner (pkexec, or directly when already root).
//
// The scripts are never run from where the user can write them: their bytes
// are read once, checked against digests fixed at build time and handed to
// the root shell on its standard input.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TivaneKit/error.h"
#include "platform/async/offload.h"
#include "platform/async/task.h"
#include "platform/sync/mutex.h"

namespace tivane::kit {

enum class HelperSetupState { ready, notInApplications, install, update };
enum class HelperPrompt { install, update };
std::string_view text(
    HelperSetupState s);  // "ready", "not_in_applications", "not_installed", "outdated"

struct HelperInstallLayout {
  static constexpr const char* kLabel = "com.tivanevpn.helper";
  static constexpr const char* kEngineName = "com.tivanevpn.engine";
  // The root-owned prefix that the app is installed to on this system.
  static constexpr const char* kApplicationPath = "/opt/Tivane VPN.app";
  static constexpr const char* kInstaller = "Contents/Resources/Installer";

  std::string bundle;  // the running app's bundle folder
  std::string root = "/";
  uint32_t ownerUID = 0;

  std::string installedApp() const;
  // Bundle copy, installed copy.
  std::vector<std::pair<std::string, std::string>> files() const;
  std::string script(const std::string& name) const;
  HelperSetupState state() const;
  bool appProtected() const;
  static bool isProtected(const std::string& path, uint32_t owner);
};

// Runs a script's text as root: `/bin/sh -s -- ARGS` with the text on its
// standard input. Answers the exit status; kDismissed when the user closed
// the password prompt.
class AdminRunner {
 public:
  static constexpr int kDismissed = -128;
  virtual ~AdminRunner() = default;
  virtual std::optional<int> run(const std::string& scriptText,
                                 const std::vector<std::string>& arguments,
                                 const std::string& prompt) = 0;
};

// pkexec, or the shell itself when this process is root already.
class PkexecRunner final : public AdminRunner {
 public:
  std::optional<int> run(const std::string& scriptText, const std::vector<std::string>& arguments,
                         const std::string& prompt) override;
};

// Digests (lower-case SHA-256 hex) of the scripts the setup may run, by name.
using ScriptDigests = std::map<std::string, std::string>;

class HelperSetup {
 public:
  virtual ~HelperSetup() = default;
  virtual platform::async::Task<HelperSetupState> state() = 0;
  virtual platform::async::Task<void> install() = 0;
  virtual platform::async::Task<void> uninstall() = 0;
  virtual void invalidate() = 0;
};

class PrivilegedHelperSetup final : public HelperSetup {
 public:
  static constexpr const char* kInstallScript = "install-helper.sh";
  static constexpr const char* kUninstallScript = "uninstall.sh";

  PrivilegedHelperSetup(HelperInstallLayout layout, ScriptDigests digests,
                        platform::async::OffloadPool& pool,
                        std::shared_ptr<AdminRunner> runner = std::make_shared<PkexecRunner>());

  platform::async::Task<HelperSetupState> state() override;
  platform::async::Task<void> install() override;
  platform::async::Task<void> uninstall() override;
  void invalidate() override;

  // The text the root shell reads: the bundle's path as a quoted assignment,
  // then the script. Arguments outside [a-z0-9-] are dropped.
  static std::string shellSource(const std::string& bundle, const std::string& script);
  static std::vector<std::string> keptArguments(const std::vector<std::string>& arguments);
  static std::string shellQuoted(const std::string& text);

 private:
  platform::async::Task<void> runAsAdministrator(std::string script,
                                                 std::vector<std::string> arguments,
                                                 std::string prompt);
  void setKnownReady(bool v);

  HelperInstallLayout layout_;
  ScriptDigests digests_;
  platform::async::OffloadPool& pool_;
  std::shared_ptr<AdminRunner> runner_;
  platform::sync::ThreadMutex mu_;
  bool knownReady_ GUARDED_BY(mu_) = false;
};

// Moves a file or folder to the user's freedesktop trash; false when it could not.
bool moveToTrash(const std::string& path);

}  // namespace tivane::kit
