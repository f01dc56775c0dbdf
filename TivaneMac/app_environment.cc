/*
 * Builds the app's object graph and works out the paths and options it needs. makeModel creates
 * the helper pool, key store, tunnel controller, HTTP session, settings and endpoint directory,
 * then the model over them, and finally attaches the recovery directory, helper setup and
 * appearance hook. The parts refer to each other by reference or raw pointer while Built owns
 * them, so they have to be kept together. The path functions take the environment as a map rather
 * than reading the process's own.
 */
#include "TivaneMac/app_environment.h"

#include <unistd.h>

#include "TivaneKit/device_identity.h"
#include "TivaneKit/helper_setup.h"
#include "TivaneKit/installer_digests.h"
#include "TivaneKit/l10n.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/qt_executor.h"
#include "TivaneUI/login_item.h"

extern char** environ;

namespace tivane::ui {

namespace fs = std::filesystem;

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> env;
  // Each entry is split at its first equals sign, so "A=b=c" gives A the value "b=c". For a
  // repeated name the first entry wins, because emplace does not overwrite.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string_view::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

kit::HelperTunnelController::Options AppEnvironment::tunnelOptions() {
  kit::HelperTunnelController::Options o;
  o.socketPath = kit::kHelperSocket;
  o.requireRootSocket = true;
  o.pollInterval = 2;
  o.hiddenPollInterval = 5;
  o.requestTimeout = 5;
  o.stopTimeout = 30;
  o.releaseRetry = 2;
  o.stablePollInterval = 10;
  o.settleTime = 600;
  return o;
}

std::unique_ptr<platform::async::OffloadPool> AppEnvironment::helperPool() {
  return std::make_unique<platform::async::OffloadPool>(2, 8);
}

std::string AppEnvironment::keychainService(const kit::ServiceConfiguration& c) {
  std::string s = kit::KeychainStore::defaultService;
  // An overridden service gets its own keychain entries, so its stored values don't mix with those
  // of the release service.
  if (c.isOverride) s += ".dev";
  return s;
}

namespace {
// A variable that is unset and one that is empty look the same to the callers, which then use
// their fallback.
std::string variable(const std::map<std::string, std::string>& environment, const char* key) {
  auto it = environment.find(key);
  return it == environment.end() ? std::string() : it->second;
}
fs::path home(const std::map<std::string, std::string>& environment) {
  const std::string h = variable(environment, "HOME");
  return h.empty() ? fs::path("/tmp") : fs::path(h);
}
}  // namespace

fs::path AppEnvironment::settingsFile(const std::map<std::string, std::string>& environment) {
  fs::path base = variable(environment, "XDG_CONFIG_HOME");
  // A relative XDG path is ignored, as the XDG rules ask. With HOME=/home/a and no usable
  // XDG_CONFIG_HOME the file is /home/a/.config/tivane/settings.json.
  if (base.empty() || !base.is_absolute()) base = home(environment) / ".config";
  return base / "tivane" / "settings.json";
}

fs::path AppEnvironment::dataFolder(const std::map<std::string, std::string>& environment) {
  fs::path base = variable(environment, "XDG_DATA_HOME");
  // The same rule as for the settings: only an absolute XDG_DATA_HOME counts, otherwise the folder
  // lies under .local/share in the home folder.
  if (base.empty() || !base.is_absolute()) base = home(environment) / ".local" / "share";
  return base / "TivaneVPN";
}

kit::ServiceDeployment AppEnvironment::deployment() {
  const std::string release = kit::ServiceConfiguration::releaseBase;
  return {kit::ServiceConfiguration::validatedBase(release),
          kit::ServiceConfiguration::validatedBase(release + ":8443")};
}

std::optional<fs::path> AppEnvironment::thirdPartyNotices(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  const bool bundled = dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents";
  // In an app bundle the program lies in Contents/MacOS and the notices in Contents/Resources; in
  // any other layout they lie beside the program.
  const fs::path file = (bundled ? dir.parent_path() / "Resources" : dir) / "ThirdPartyNotices.txt";
  std::error_code ec;
  // With the error code form, a file that can't be examined counts as absent instead of throwing.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string AppEnvironment::bundleFolder(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
    // Two levels above the program's folder: /Applications/X.app/Contents/MacOS/X gives
    // /Applications/X.app.
    return dir.parent_path().parent_path().string();
  }
  return dir.string();
}

std::unique_ptr<AppEnvironment::Built> AppEnvironment::makeModel(
    QtExecutor& executor, const std::map<std::string, std::string>& environment,
    const std::vector<std::string>& arguments, const Peers& peers) {
  auto b = std::make_unique<Built>();
  auto configuration = kit::ServiceConfiguration::current(environment, arguments);
  // A peer's base replaces whatever the environment and arguments chose. This must come before the
  // key store is made, since the store's service name depends on the configuration.
  if (peers.serviceBase) {
    configuration = {kit::ServiceConfiguration::validatedBase(*peers.serviceBase), true};
  }
  b->pool = helperPool();
  b->store =
      std::make_unique<kit::KeychainStore>(keychainService(configuration), std::nullopt, false);
  kit::HelperTunnelController::Options tunnel = tunnelOptions();
  // Only the socket path changes for a peer; the other tunnel options stay as tunnelOptions set
  // them.
  if (peers.helperSocket) tunnel.socketPath = *peers.helperSocket;
  b->tunnel = kit::HelperTunnelController::make(tunnel, executor, *b->pool);
  kit::HttpSessionOptions http;
  http.caFile = peers.caFile;
  b->session = std::make_unique<kit::HttpSession>(http);
  const fs::path settings = settingsFile(environment);
  std::error_code ec;
  // A failure here is ignored, so a folder that can't be created does not by itself stop the
  // start.
  fs::create_directories(settings.parent_path(), ec);
  b->defaults = std::make_unique<kit::SettingsStore>(settings);
  // The one directory: the router reads its origins and the recovery
  // code's, and the model stores codes in it.
  const kit::ServiceDeployment release = deployment();
  kit::EndpointDirectory::Config directory;
  directory.file = dataFolder(environment) / "api-directory.json";
  directory.rootKey = peers.rootKey;
  directory.builtIn = {release.releaseBase, release.secondary};
  b->directory = std::make_unique<kit::EndpointDirectory>(std::move(directory));
  kit::APIClient::Options api;
  api.deployment = release;
  // A plain pointer to the directory that b owns. The model gets the same one below, so codes it
  // stores are visible to the router.
  api.sources = b->directory.get();
  b->model = std::make_unique<kit::AppModel>(kit::AppModel::Collaborators{
      executor, configuration, *b->store, *b->tunnel, "macos", kit::DeviceName::current(),
      kit::HardwareHint::current(), *b->session, *b->defaults, std::move(api)});
  b->model->recoveryDirectory = b->directory.get();
  // Reliability reports read the open-at-login state when they need it.
  b->model->reliability().openAtLogin = [] {
    return LoginItem::enabled(LoginItem::Place::standard());
  };
  std::error_code exeError;
  const fs::path exe = fs::read_symlink("/proc/self/exe", exeError);
  kit::HelperInstallLayout layout;
  layout.bundle = bundleFolder(exe);
  // The root and owner are fixed here; only the bundle folder depends on where the program runs.
  layout.root = "/";
  layout.ownerUID = 0;
  b->helper =
      std::make_unique<kit::PrivilegedHelperSetup>(layout, kit::shippedScriptDigests(), *b->pool);
  // The model gets a plain pointer; b keeps ownership of the helper setup.
  b->model->helperSetup = b->helper.get();
  // The choice is read from the model, so this can't move above the model's construction.
  kit::L10n::setChosenLanguage(b->model->languageChoice());
  // The saved appearance holds from the first window on; later changes apply at once.
  auto apply = [](kit::AppearanceChoice c) {
    Appearance::apply(c == kit::AppearanceChoice::light  ? AppearanceChoice::light
                      : c == kit::AppearanceChoice::dark ? AppearanceChoice::dark
                                                         : AppearanceChoice::system);
  };
  b->model->applyAppearance = apply;
  apply(b->model->appearanceChoice());
  return b;
}

}  // namespace tivane::ui
