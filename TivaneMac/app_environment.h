#pragma once

// The composition root: the one place that picks the concrete services
// (secret store, the helper's tunnel controller with its timings, the helper
// installer, the HTTP session, the settings file) and builds the one model
// over them with the language and appearance hooks wired.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TivaneKit/api_client.h"
#include "TivaneKit/credential_vault.h"
#include "TivaneKit/endpoint_directory.h"
#include "TivaneKit/helper_tunnel_controller.h"
#include "TivaneKit/http_session.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/settings_store.h"
#include "platform/async/offload.h"

namespace tivane::ui {

class QtExecutor;

// Where the built model finds the peers it talks to; the defaults are the
// product's. Tests point them at a service and a helper of their own.
struct AppPeers {
  std::string rootKey = kit::kDirectoryRootKey;
  // A service base instead of the release one, with the CA its certificate
  // is issued under.
  std::optional<std::string> serviceBase;
  std::optional<std::string> caFile;
  std::optional<std::string> helperSocket;
};

struct AppEnvironment {
  // Everything the model holds, owned for the life of the process; the
  // model goes first.
  struct Built {
    std::unique_ptr<platform::async::OffloadPool> pool;
    std::unique_ptr<kit::SecureStore> store;
    std::shared_ptr<kit::HelperTunnelController> tunnel;
    std::unique_ptr<kit::HttpSession> session;
    std::unique_ptr<kit::SettingsStore> defaults;
    // The signed directory of API origins and the stored recovery code.
    std::unique_ptr<kit::EndpointDirectory> directory;
    std::unique_ptr<kit::HelperSetup> helper;
    std::unique_ptr<kit::AppModel> model;
    ~Built() { model.reset(); }
  };
  static kit::HelperTunnelController::Options tunnelOptions();
  // The threads of the helper's requests and the helper-setup checks: it
  // grows while every thread is busy, so that a status question never
  // queues behind a slow "start" or a setup check waiting for a password.
  static std::unique_ptr<platform::async::OffloadPool> helperPool();
  static std::string keychainService(const kit::ServiceConfiguration& c);
  // $XDG_CONFIG_HOME/tivane/settings.json, else ~/.config/tivane/settings.json.
  static std::filesystem::path settingsFile(const std::map<std::string, std::string>& environment);
  // $XDG_DATA_HOME/TivaneVPN, else ~/.local/share/TivaneVPN: the
  // directory's cache and the recovery code live there.
  static std::filesystem::path dataFolder(const std::map<std::string, std::string>& environment);
  // The release base and its secondary endpoint on port 8443.
  static kit::ServiceDeployment deployment();
  // "ThirdPartyNotices.txt" among the bundle's resources (beside a program
  // run outside a bundle), when it is there.
  static std::optional<std::filesystem::path> thirdPartyNotices(
      const std::filesystem::path& executable);
  // The folder that holds Contents/ when the program runs from a bundle, else its own folder.
  static std::string bundleFolder(const std::filesystem::path& executable);
  using Peers = AppPeers;
  static std::unique_ptr<Built> makeModel(QtExecutor& executor,
                                          const std::map<std::string, std::string>& environment,
                                          const std::vector<std::string>& arguments,
                                          const Peers& peers = {});
};

std::map<std::string, std::string> processEnvironment();

}  // namespace tivane::ui
