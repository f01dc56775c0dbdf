#pragma once

// The app's one model: the state every view reads and the operations every
// user action and back-end report ends in. It makes the parts (account,
// connection, updates, session watch) and joins them; a view of one concern
// takes that part, the shell keeps the model. It is the app's main actor: all
// of its members run on the main executor, and the tasks it starts run
// there too. Tasks and callbacks that may outlive it hold only a weak token
// and drop their results once it is gone; a connection's late results are
// dropped by `generation`.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TivaneKit/api_client.h"
#include "TivaneKit/credential_vault.h"
#include "TivaneKit/endpoint_directory.h"
#include "TivaneKit/endpoint_failures.h"
#include "TivaneKit/helper_setup.h"
#include "TivaneKit/latency_reports.h"
#include "TivaneKit/lease_renewer.h"
#include "TivaneKit/location_ranking.h"
#include "TivaneKit/model/connection_lifecycle.h"
#include "TivaneKit/model/connection_status.h"
#include "TivaneKit/model/model_account.h"
#include "TivaneKit/model/model_connection.h"
#include "TivaneKit/model/model_shared.h"
#include "TivaneKit/model/model_updates.h"
#include "TivaneKit/model/session_watch.h"
#include "TivaneKit/model/settings_store.h"
#include "TivaneKit/recovery_messages.h"
#include "TivaneKit/service_configuration.h"
#include "TivaneKit/system_proxy.h"
#include "TivaneKit/tunnel_controller.h"
#include "TivaneKit/update_download.h"
#include "platform/async/offload.h"
#include "platform/async/task.h"

namespace tivane::kit {

namespace async = tivane::platform::async;

enum class AppearanceChoice { system, light, dark };
std::string_view text(AppearanceChoice c);
// "light" and "dark" give those; anything else (none included) is system.
AppearanceChoice appearanceFromSaved(const std::optional<SettingsValue>& saved);

struct SettingsMigration {
  static constexpr const char* loginItemDefaultAppliedKey = "tivane.loginItemDefaultApplied";
  // Moves the legacy keys; harmless to run again.
  static void run(SettingsStore& defaults);
};

// The account as cached between launches, tagged with its user.
struct CachedAccount {
  std::string userId;
  Account account;
  static CachedAccount decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
};

class AppModel final : private ModelShared {
 public:
  using Phase = AppPhase;
  static constexpr size_t kMaxDeviceNameCharacters = 80;
  static constexpr size_t kMaxLocationIdLength = 200;

  struct Collaborators {
    async::Executor& executor;
    ServiceConfiguration configuration;
    SecureStore& store;
    TunnelController& tunnel;
    std::string platform;
    std::string deviceName;
    std::optional<std::string> hardwareHint;
    HttpSession& session;
    SettingsStore& defaults;
    APIClient::Options apiOptions;
  };

  explicit AppModel(Collaborators c);
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // The parts, made with the model and kept for its life. A view that
  // shows one concern takes its part; the shell keeps the model.
  ModelAccount& accountPart() { return accountPart_; }
  const ModelAccount& accountPart() const { return accountPart_; }
  ModelConnection& connectionPart() { return conn_; }
  const ModelConnection& connectionPart() const { return conn_; }
  ModelUpdates& updatesPart() { return updates_; }
  const ModelUpdates& updatesPart() const { return updates_; }
  SessionWatch& watchPart() { return watch_; }
  const SessionWatch& watchPart() const { return watch_; }

  // Published state: one change signal for all of it.
  std::function<void()> changed;

  // Reads.
  Phase phase() const override { return phase_; }
  const std::optional<Account>& account() const override { return account_; }
  const std::optional<std::string>& notice() const override { return notice_; }
  const ConnectionStatus& connection() const override { return connection_; }
  const std::optional<std::string>& selectedLocationId() const { return selectedLocationId_; }
  bool locationChosen() const { return locationChosen_; }
  bool blockAds() const { return blockAds_; }
  const std::vector<BlockedDay>& protection() const { return protection_; }
  const std::optional<NetworkInfo>& network() const { return network_; }
  const std::map<std::string, std::string>& exitIps() const { return exitIps_; }
  const NetworkHistory::History& networkHistory() const { return networkHistory_; }
  const std::optional<std::string>& languageChoice() const { return languageChoice_; }
  AppearanceChoice appearanceChoice() const { return appearanceChoice_; }
  const std::string& deviceName() const { return deviceName_; }
  const std::string& currentNetworkID() const { return currentNetworkID_; }
  APIClient& api() override { return *api_; }
  async::Executor& executor() override { return executor_; }
  CredentialVault& vault() override { return vault_; }

  // Assignments with their observers.
  void setAccount(std::optional<Account> a) override;
  void setConnection(ConnectionStatus c) override;
  void setSelectedLocationId(std::optional<std::string> id) override;
  void setLocationChosen(bool chosen) override;
  void setNotice(std::optional<std::string> n) override;
  void setLanguage(const std::string& code);
  void setAppearance(AppearanceChoice c);

  // Adjustable seams.
  std::function<Date()> clock;
  std::function<void(const std::optional<std::string>&)> applyLanguage;
  std::function<void(AppearanceChoice)> applyAppearance;
  std::function<double(double)> retryJitter;
  double accountUpdateInterval = 30;
  bool accountUpdatesEnabled = true;
  std::vector<double> accountRetryDelays{5, 10, 20, 30};
  ModelHooks hooks;

  // Start-up.
  async::Task<void> start();

  // Network info and protection figures.
  void connectViewAppeared();
  void connectViewDisappeared();
  async::Task<void> askNetwork();
  void scheduleNetworkAsk(double after);
  std::optional<std::string> exitIp(const std::optional<std::string>& locationId) const;
  async::Task<void> refreshProtection();
  bool networkUpdates = true;
  struct NetworkDelays {
    double afterDisconnect = 3;
    double afterNetworkChange = 2;
  } networkDelays;
  // The network question; the default asks GET /network.
  std::function<async::Task<std::optional<NetworkInfo>>(std::string token)> fetchNetwork;
  bool networkStale() const { return networkStale_; }
  int64_t disconnectedEpoch() const { return disconnectedEpoch_; }
  bool networkScheduled() const { return networkTask_.has_value(); }

  // Update checks and installation (the updates part's settings).
  bool updateChecks = true;
  std::string installedVersion;
  // Blocking; run on the model's file thread and stopped when it goes.
  std::shared_ptr<UpdateDownloading> updateDownloader;
  UpdateFiles updateFiles = UpdateFiles::standard();

  // Feedback.
  async::Task<void> sendFeedback(std::string text);
  FeedbackReport feedbackReport(const std::string& message);
  // The app's short version and the running system, as feedback names them.
  std::string appVersion;
  OSVersion systemVersion;

  // Recovery codes (app_model_pages.cc). The directory that stores them and
  // the router's sources; without one every code is refused as invalid.
  EndpointDirectory* recoveryDirectory = nullptr;
  // Hands the text, as entered, to the directory and makes the router use
  // the code's origins. Throws RecoveryCode::Refusal or the storage error.
  async::Task<void> addRecoveryCode(std::string text);

  // Blocking switch: stores it and moves a running tunnel to the new value.
  async::Task<void> setBlockAds(bool on);
  static constexpr RoutingMode routingMode = ModelConnection::routingMode;

  // The connection part's settings: the lease renewer's waits and the
  // reconnect's wait; the defaults sleep on the executor's clock and throw
  // once their task is cancelled.
  std::function<async::Task<void>(double)> renewalSleep;
  std::function<async::Task<void>(double)> reconnectSleep;
  RetryJitter renewalJitter;
  std::optional<Latency> serverLatency;

  // Helper installation. The installer of the privileged helper; none in
  // builds without one.
  HelperSetup* helperSetup = nullptr;
  // The install or update prompt that the shell shows.
  const std::optional<HelperPrompt>& helperPrompt() const { return lifecycle_.helperPrompt; }
  async::Task<void> installHelper();
  void dismissHelperPrompt();
  bool canUninstall() const { return helperSetup != nullptr; }
  async::Task<void> uninstall();

  // Quitting, as the shell's quit asks for it.
  void quitWhileIdle(bool systemShutdown) { conn_.quitWhileIdle(systemShutdown); }
  async::Task<void> prepareToQuit(bool systemShutdown) {
    return conn_.prepareToQuit(systemShutdown);
  }

  // The connection's telemetry recorder, which the shell also feeds.
  ReliabilityRecorder& reliability() { return conn_.reliability(); }

  // System-proxy watch (the watch part's settings): runs while connected on "macos".
  ProxyIntervals proxyIntervals;
  std::function<std::optional<SystemProxySettings>()> readSystemProxy = [] {
    return SystemProxySettings::current();
  };
  // Off: no watch at all (a loop on virtual time would never run dry).
  bool proxyUpdates = true;
  ProxyAppLookup proxyApps;

  // Sleep, wake, network path and window visibility.
  async::Task<void> systemWillSleep();
  void systemDidWake();
  void networkChanged(bool available);
  void setScreenVisible(bool visible);
  std::optional<std::string> tunnelInterface() const;

  // Latency rounds (the watch part's settings). One endpoint's figure; the
  // default measures over the physical interface.
  using MeasureLatency = SessionWatch::MeasureLatency;
  MeasureLatency measureLatency;
  LatencyIntervals latencyIntervals;
  bool latencyUpdates = true;
  LatencyReportBuffer latencyReports;

  // The support report attached to feedback. Never throws.
  async::Task<SupportReport> supportReport();
  // The machine's architecture as uname names it.
  std::function<std::string()> machineArch;
  static std::string unameMachine();

 private:
  using Life = std::weak_ptr<int>;

  void announce() override {
    if (changed) changed();
  }
  // What the parts reach of each other, through the model that joins them.
  const std::optional<std::string>& thisDeviceId() const override {
    return accountPart_.thisDeviceId();
  }
  uint64_t generation() const override { return lifecycle_.generation; }
  const std::map<std::string, Latency>& latencies() const override { return lifecycle_.latencies; }
  void setLatencies(std::map<std::string, Latency> l) override {
    lifecycle_.latencies = std::move(l);
  }
  const std::optional<std::pair<std::string, int>>& serverEndpoint() const override {
    return lifecycle_.serverEndpoint;
  }
  void keepLatencies(const std::map<std::string, Latency>& measured) override {
    conn_.keepLatencies(measured);
  }
  void pickFastestLocation() override;
  async::Task<void> loadAccount(AccountLoad how) override { return accountPart_.loadAccount(how); }
  async::Task<void> signOut() override { return accountPart_.signOut(); }
  async::Task<std::pair<std::string, DeviceIdentity>> enrolledDevice(
      SavedSession session) override {
    return accountPart_.enrolledDevice(std::move(session));
  }
  Life life() const override { return life_; }
  SettingsStore& settingsStore() override { return defaults_; }
  const ServiceConfiguration& configuration() const override { return configuration_; }
  const std::string& platformName() const override { return platform_; }
  async::OffloadPool& filePool() override { return *files_; }
  Date now() const override { return clock(); }
  std::optional<std::string> sessionToken() override;
  void showSignedOut() override {
    phase_ = Phase::signedOut;
    announce();
  }
  void restartLatencyRounds() override { watch_.restartLatency({}); }
  async::OffloadPool& keyringPool() override { return *keyring_; }
  void setPhase(Phase p) override { phase_ = p; }
  void sessionBegan() override;
  void sessionEnded() override;
  async::Task<void> followOfferedLocations(Life life) override;
  void restoreSettings();
  void connectionPhaseChanged(ConnectionStatus::Phase from);
  static async::Task<void> scheduledAsk(AppModel* self, Life life, double after);
  static async::Task<void> askTask(AppModel* self, Life life);
  void installTunnelCallbacks();
  std::optional<SavedSession> savedSession() override;
  TunnelController& tunnel() override { return tunnel_; }
  std::optional<Account> cachedAccount(const std::string& userId);
  void saveAccountCache(const Account& a, const std::string& userId);
  bool resumeAfterLaunch();
  void forgetNetwork();
  // Loads the session into the vault's cache, first forgetting a failed
  // read (a new need: one more unlock prompt).
  async::Task<void> loadSession() override { return accountPart_.loadSession(); }
  async::Task<void> deviceRemoved() override { return accountPart_.deviceRemoved(); }
  async::Task<void> disconnectQuietly() override { return conn_.disconnectQuietly(); }
  void stopKeepingConnected() override { conn_.stopKeepingConnected(); }
  // The bodies of the operations above; each leaves once `life` is gone.
  async::Task<void> startRun(Life life);
  async::Task<void> askNetworkRun(Life life);
  async::Task<void> refreshProtectionRun(Life life);
  async::Task<void> setBlockAdsRun(Life life, bool on);
  async::Task<void> sendFeedbackRun(Life life, std::string text);
  async::Task<void> systemWillSleepRun(Life life);
  async::Task<void> installHelperRun(Life life);
  // Cancels `cancel` when the model goes, so that no wait outlasts it.
  void track(const std::shared_ptr<async::CancelState>& cancel) override;
  // Spawns `task` on the model's executor, cancelled with the model.
  std::shared_ptr<async::CancelState> spawnTracked(async::Task<void> task) override;

  static async::Task<void> unexpectedStopTask(AppModel* self, Life life);

  async::Executor& executor_;
  // Checked by everything that may run after the model is gone.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  // The tasks of operations under way, cancelled by the destructor.
  static constexpr size_t kMaxInFlight = 256;
  std::vector<std::weak_ptr<async::CancelState>> inFlight_;

  Phase phase_ = Phase::loading;
  std::optional<Account> account_;
  ConnectionStatus connection_;
  std::optional<std::string> notice_;
  std::optional<std::string> selectedLocationId_;
  bool blockAds_ = true;
  std::vector<BlockedDay> protection_;
  std::optional<NetworkInfo> network_;
  std::map<std::string, std::string> exitIps_;
  std::optional<Date> networkAnsweredAt_;
  bool networkStale_ = false;
  bool networkAsking_ = false;
  int connectViewers_ = 0;
  int64_t disconnectedEpoch_ = 0;
  std::optional<std::shared_ptr<async::CancelState>> networkTask_;
  NetworkHistory::History networkHistory_;
  std::string currentNetworkID_;
  bool locationChosen_ = false;
  std::optional<std::string> languageChoice_;
  AppearanceChoice appearanceChoice_ = AppearanceChoice::system;
  ModelAccount accountPart_{*this,
                            {accountUpdateInterval, accountUpdatesEnabled, accountRetryDelays,
                             retryJitter, deviceName_, hardwareHint_, hooks.revoked}};
  ModelUpdates updates_{*this, {updateChecks, installedVersion, updateDownloader, updateFiles}};
  ModelConnection conn_{*this,
                        {hooks, clock, retryJitter, renewalSleep, reconnectSleep, renewalJitter,
                         helperSetup, appVersion, selectedLocationId_, locationChosen_, blockAds_,
                         serverLatency, currentNetworkID_, networkHistory_, exitIps_}};
  // The part's state, for the model's calls that end in the connection.
  ConnectionLifecycle& lifecycle_ = conn_.lifecycle();
  SessionWatch watch_{
      *this,
      {proxyIntervals, readSystemProxy, proxyUpdates, proxyApps},
      {measureLatency, latencyIntervals, latencyUpdates, serverLatency, latencyReports}};

  ServiceConfiguration configuration_;
  std::string platform_;
  std::unique_ptr<APIClient> api_;
  CredentialVault vault_;
  TunnelController& tunnel_;
  std::string deviceName_;
  std::optional<std::string> hardwareHint_;
  SettingsStore& defaults_;
  // The secure store's one thread; joined before the vault goes.
  std::unique_ptr<async::OffloadPool> keyring_ = std::make_unique<async::OffloadPool>(1);
  // Hashing, deleting and downloading, off the main executor. Last, so that
  // it joins its thread before anything the work refers to goes.
  std::unique_ptr<async::OffloadPool> files_ = std::make_unique<async::OffloadPool>(2);
};

}  // namespace tivane::kit
