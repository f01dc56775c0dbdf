#pragma once

// The app's one model: the state every view reads and the operations every
// user action and back-end report ends in. It is the app's main actor: all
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
  static constexpr double kSignInCheckLifetime = ModelAccount::kSignInCheckLifetime;
  static constexpr double kBrowserSignInLimit = ModelAccount::kBrowserSignInLimit;
  // An offline poll never spins: at least this long between polls.
  static constexpr double kBrowserMinimumPause = ModelAccount::kBrowserMinimumPause;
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

  // Published state: one change signal for all of it.
  std::function<void()> changed;

  // Reads.
  Phase phase() const override { return phase_; }
  const std::optional<Account>& account() const override { return account_; }
  bool isRefreshing() const { return accountPart_.isRefreshing(); }
  const std::optional<std::string>& accountUnavailable() const {
    return accountPart_.accountUnavailable();
  }
  const std::optional<std::string>& thisDeviceId() const override {
    return accountPart_.thisDeviceId();
  }
  const std::optional<std::string>& signedOutReason() const {
    return accountPart_.signedOutReason();
  }
  const std::optional<std::string>& notice() const override { return notice_; }
  const ConnectionStatus& connection() const override { return connection_; }
  const std::optional<std::string>& selectedLocationId() const { return selectedLocationId_; }
  bool locationChosen() const { return locationChosen_; }
  const std::optional<std::string>& keepConnected() const { return lifecycle_.keepConnected; }
  bool blockAds() const { return blockAds_; }
  const std::vector<BlockedDay>& protection() const { return protection_; }
  const std::optional<NetworkInfo>& network() const { return network_; }
  const std::map<std::string, std::string>& exitIps() const { return exitIps_; }
  const NetworkHistory::History& networkHistory() const { return networkHistory_; }
  const std::optional<std::string>& languageChoice() const { return languageChoice_; }
  AppearanceChoice appearanceChoice() const { return appearanceChoice_; }
  const std::string& deviceName() const { return deviceName_; }
  const std::string& currentNetworkID() const { return currentNetworkID_; }
  TunnelIntent tunnelIntent() const { return lifecycle_.tunnelIntent; }
  uint64_t generation() const override { return lifecycle_.generation; }
  const std::string& feedbackDraftText() const { return accountPart_.feedbackDraftText(); }
  // The loaded account's user, else the saved session's.
  std::optional<User> user() { return accountPart_.user(); }
  APIClient& api() override { return *api_; }
  async::Executor& executor() override { return executor_; }
  CredentialVault& vault() override { return vault_; }

  // Assignments with their observers.
  void setAccount(std::optional<Account> a) override;
  void setConnection(ConnectionStatus c) override;
  void setSelectedLocationId(std::optional<std::string> id) override;
  void setKeepConnected(std::optional<std::string> id) { conn_.setKeepConnected(std::move(id)); }
  void setLocationChosen(bool chosen) override;
  void setNotice(std::optional<std::string> n) override;
  void setLanguage(const std::string& code);
  void setAppearance(AppearanceChoice c);
  void setFeedbackDraft(std::string text, std::optional<std::string> owner) {
    accountPart_.setFeedbackDraft(std::move(text), std::move(owner));
  }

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
  async::Task<void> refresh();

  // Account.
  async::Task<void> loadAccount(AccountLoad how = {}) override {
    return accountPart_.load(life_, how);
  }
  void accountViewAppeared() { accountPart_.viewAppeared(); }
  void accountViewDisappeared() { accountPart_.viewDisappeared(); }
  void pickFastestLocation() override;
  bool accountRetryRunning() const { return accountPart_.retryRunning(); }

  // Account changes and sign-out.
  async::Task<void> signOut() override { return accountPart_.signOut(life_); }
  async::Task<void> removeDevice(Device device) {
    return accountPart_.removeDevice(life_, std::move(device));
  }
  async::Task<void> changeName(std::string name) {
    return accountPart_.changeName(life_, std::move(name));
  }
  static void checkPasswordChange(const std::string& newPassword, const std::string& confirm) {
    ModelAccount::checkPasswordChange(newPassword, confirm);
  }
  async::Task<void> changePassword(PasswordProof proof, std::string newPassword,
                                   std::string confirm) {
    return accountPart_.changePassword(life_, std::move(proof), std::move(newPassword),
                                       std::move(confirm));
  }
  async::Task<int64_t> requestPasswordCode() { return accountPart_.requestPasswordCode(life_); }

  // Sign-in.
  static std::string validEmail(const std::string& address) {
    return ModelAccount::validEmail(address);
  }
  static void checkNewPassword(const std::string& password) {
    ModelAccount::checkNewPassword(password);
  }
  async::Task<SignInMethod> startSignIn(std::string email) {
    return accountPart_.startSignIn(life_, std::move(email));
  }
  async::Task<int64_t> startPasswordReset(std::string email) {
    return accountPart_.startPasswordReset(life_, std::move(email));
  }
  void prepareSignInCheck() { accountPart_.prepareSignInCheck(); }
  async::Task<void> signIn(std::string email, std::string password) {
    return accountPart_.signIn(life_, std::move(email), std::move(password));
  }
  async::Task<bool> verifyCode(std::string email, std::string code, std::string password,
                               bool reset) {
    return accountPart_.verifyCode(life_, std::move(email), std::move(code), std::move(password),
                                   reset);
  }
  async::Task<BrowserSignIn> startBrowserSignIn() { return accountPart_.startBrowserSignIn(life_); }
  async::Task<void> finishBrowserSignIn(BrowserSignIn start) {
    return accountPart_.finishBrowserSignIn(life_, std::move(start));
  }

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

  // Update checks.
  bool updateChecks = true;
  std::string installedVersion;
  const std::optional<AvailableUpdate>& availableUpdate() const { return updates_.available(); }
  const std::optional<AvailableUpdate>& newerVersion() const { return updates_.newer(); }
  bool checkingForUpdate() const { return updates_.checking(); }
  bool updateChecksRunning() const { return updates_.running(); }
  async::Task<void> checkForUpdate() { return updates_.check(life_); }
  async::Task<void> checkForUpdateNow() { return updates_.checkNow(life_); }
  void postponeUpdate() { updates_.postpone(); }

  // Update installation: the verified image's path, or none.
  const UpdateDownloadState& updateDownload() const { return updates_.download(); }
  bool updateDownloadHidden() const { return updates_.downloadHidden(); }
  bool updateInFlight() const { return updates_.inFlight(); }
  async::Task<std::optional<std::filesystem::path>> installUpdate() {
    return updates_.install(life_);
  }
  void hideUpdateDownload() { updates_.hideDownload(); }
  // Whether an update image has this size and SHA-256, read on the model's
  // file thread: hours of disk image are no job for the main loop.
  async::Task<bool> updateImageMatches(std::filesystem::path file, int64_t size,
                                       std::string sha256) {
    return onFileThread<bool>(
        [files = updateFiles, file = std::move(file), size, sha256 = std::move(sha256)] {
          return files.matches(file, size, sha256);
        });
  }
  void showUpdateDownload() { updates_.showDownload(); }
  // Blocking; run on the model's file thread and stopped when it goes.
  std::shared_ptr<UpdateDownloading> updateDownloader;
  UpdateFiles updateFiles = UpdateFiles::standard();

  // Feedback.
  std::string feedbackDraft() { return accountPart_.feedbackDraft(); }
  void setFeedbackDraft(std::string text) { accountPart_.setFeedbackDraft(std::move(text)); }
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
  // What the connect pipeline keeps of the running connection.
  void setConnectedTunnel(std::optional<VlessSettings> vless,
                          std::optional<std::pair<std::string, int>> endpoint) {
    conn_.setConnectedTunnel(std::move(vless), std::move(endpoint));
  }
  void setGeneration(uint64_t g) { lifecycle_.generation = g; }
  static constexpr RoutingMode routingMode = ModelConnection::routingMode;

  // The connect pipeline's helpers.
  static constexpr size_t kMaxDirectAddresses = ModelConnection::kMaxDirectAddresses;
  static std::optional<std::array<int, 4>> dottedQuad(std::string_view text) {
    return ModelConnection::dottedQuad(text);
  }
  static bool isDirectAddress(std::string_view text) {
    return ModelConnection::isDirectAddress(text);
  }
  std::vector<std::string> directAddresses() const { return conn_.directAddresses(); }
  using TearDownOptions = ModelConnection::TearDownOptions;
  async::Task<void> tearDown(ConnectionStatus showing, TearDownOptions how) {
    return conn_.tearDown(std::move(showing), how);
  }
  async::Task<void> disconnect(std::optional<TivaneError> reason) {
    return conn_.disconnect(std::move(reason));
  }
  void cancelReconnectWait() { conn_.cancelReconnectWait(); }
  const std::optional<Date>& reconnectAt() const { return lifecycle_.reconnectAt; }
  bool waitingForNetwork() const { return lifecycle_.waitingForNetwork; }
  void armReconnect(Date at, std::shared_ptr<async::CancelState> task) {
    conn_.armReconnect(at, std::move(task));
  }
  using ProbeTarget = SessionWatch::ProbeTarget;
  using MeasureLatency = SessionWatch::MeasureLatency;
  static constexpr size_t kMaxProbesInFlight = SessionWatch::kMaxProbesInFlight;
  static async::Task<std::map<std::string, Latency>> measureProbes(
      MeasureLatency measure, std::vector<ProbeTarget> probes,
      size_t maxInFlight = kMaxProbesInFlight) {
    return SessionWatch::measureProbes(std::move(measure), std::move(probes), maxInFlight);
  }
  // This Mac's device id and key for the session's user, enrolled once.
  async::Task<std::pair<std::string, DeviceIdentity>> enrolledDevice(
      SavedSession session) override {
    return accountPart_.enrolledDevice(std::move(session));
  }

  // --- Connection lifecycle: connecting, failures, location choice, drops,
  // reconnects, holding and quitting.
  // The lease renewer's waits and the reconnect's wait; the defaults sleep
  // on the executor's clock and throw once their task is cancelled.
  std::function<async::Task<void>(double)> renewalSleep;
  std::function<async::Task<void>(double)> reconnectSleep;
  RetryJitter renewalJitter;
  // The installer of the privileged helper; none in builds without one.
  HelperSetup* helperSetup = nullptr;
  const std::optional<HelperPrompt>& helperPrompt() const { return lifecycle_.helperPrompt; }
  void setHelperPrompt(std::optional<HelperPrompt> p) { conn_.setHelperPrompt(p); }
  bool online() const { return lifecycle_.online; }
  void setOnline(bool on) { lifecycle_.online = on; }
  int reconnectTries() const { return lifecycle_.reconnectTries; }
  Date reconnectSince() const { return lifecycle_.reconnectSince; }
  Date lastReconnectAttempt() const { return lifecycle_.lastReconnectAttempt; }
  const std::optional<std::string>& autoMoveFrom() const { return lifecycle_.autoMoveFrom; }
  const std::optional<std::string>& leaseNetwork() const { return lifecycle_.leaseNetwork; }
  void setLeaseNetwork(std::optional<std::string> n) { lifecycle_.leaseNetwork = std::move(n); }
  EndpointFailures& endpointFailures() { return lifecycle_.endpointFailures; }
  bool deliveryDegraded() const { return lifecycle_.deliveryDegraded; }
  bool hasRenewer() const { return lifecycle_.renewer != nullptr; }
  const std::shared_ptr<LeaseRenewer>& renewer() const { return lifecycle_.renewer; }
  using LastFailure = ModelConnection::LastFailure;
  const LastFailure& lastFailure() const { return lifecycle_.lastFailure; }
  const std::map<std::string, Latency>& latencies() const override { return lifecycle_.latencies; }
  void setLatencies(std::map<std::string, Latency> l) override {
    lifecycle_.latencies = std::move(l);
  }
  const std::optional<std::pair<std::string, int>>& serverEndpoint() const override {
    return lifecycle_.serverEndpoint;
  }
  const std::optional<VlessSettings>& connectedVless() const { return lifecycle_.connectedVless; }

  // Connect commands.
  async::Task<void> toggleConnection() { return conn_.toggleConnection(); }
  async::Task<void> connect() { return conn_.connect(std::nullopt); }
  async::Task<void> connect(std::optional<std::string> avoiding) {
    return conn_.connect(std::move(avoiding));
  }
  async::Task<void> chooseAuto() { return conn_.chooseAuto(); }
  async::Task<bool> chooseLocation(std::string id) { return conn_.chooseLocation(std::move(id)); }
  bool showsSwitchToAuto() const { return conn_.showsSwitchToAuto(); }
  async::Task<void> switchToAuto() { return conn_.switchToAuto(); }
  async::Task<std::optional<TivaneError>> open(Location location, SavedSession session,
                                               std::optional<std::string> retrying,
                                               std::set<std::string> tried, int endpointAttempts,
                                               std::optional<std::string> note) {
    return conn_.open(std::move(location), std::move(session), std::move(retrying),
                      std::move(tried), endpointAttempts, std::move(note));
  }

  // Location choice.
  std::vector<Location> locations() const { return conn_.locations(); }
  std::optional<Location> autoLocation() const { return conn_.autoLocation(); }
  std::optional<Location> automaticLocation(const std::set<std::string>& excluding,
                                            const std::optional<std::string>& current) const {
    return conn_.automaticLocation(excluding, current);
  }
  std::optional<Location> autoTarget() const { return conn_.autoTarget(); }
  std::optional<Location> connectedLocation() const { return conn_.connectedLocation(); }
  std::optional<std::string> autoDetail() const { return conn_.autoDetail(); }
  std::optional<Location> selectedLocation() const { return conn_.selectedLocation(); }
  void record(NetworkHistory::Outcome outcome,
              const std::optional<NetworkHistory::Attempt>& attempt) {
    conn_.record(outcome, attempt);
  }
  void keepLatencies(const std::map<std::string, Latency>& measured) override {
    conn_.keepLatencies(measured);
  }
  std::optional<Latency> serverLatency;

  // Tunnel reports and reconnect scheduling.
  async::Task<bool> rejectEndpoint(std::optional<std::string> server) {
    return conn_.rejectEndpoint(std::move(server));
  }
  async::Task<void> healthReported(std::string word) {
    return conn_.healthReported(std::move(word));
  }
  async::Task<void> connectionLost(TivaneError error) {
    return conn_.connectionLost(std::move(error));
  }
  void tunnelHealthChanged(std::optional<TunnelHealth> health) {
    conn_.tunnelHealthChanged(health);
  }
  void scheduleReconnect(const std::string& message, std::optional<double> after,
                         std::optional<std::string> switchToAutoFrom) {
    conn_.scheduleReconnect(message, after, std::move(switchToAutoFrom));
  }
  void armReconnect(double seconds) { conn_.armReconnect(seconds); }
  async::Task<void> reconnectIfDue() { return conn_.reconnectIfDue(); }

  // The connect pipeline's helpers.
  async::Task<std::vector<std::string>> exclusionsForNetwork() {
    return conn_.exclusionsForNetwork();
  }
  void rememberExitIp(const Lease& lease, const std::string& location,
                      std::optional<uint64_t> run) {
    conn_.rememberExitIp(lease, location, run);
  }

  // Renewal and server moves.
  void startRenewing(Lease first, std::string token, std::string deviceId, LeaseTarget target,
                     DeviceIdentity identity, uint64_t run) {
    conn_.startRenewing(std::move(first), std::move(token), std::move(deviceId), std::move(target),
                        std::move(identity), run);
  }
  async::Task<bool> autoWouldMove() { return conn_.autoWouldMove(); }
  async::Task<void> followServer(LeaseResponse response, uint64_t run) {
    return conn_.followServer(std::move(response), run);
  }
  void leaseRenewed(Date expiry, uint64_t run) { conn_.leaseRenewed(expiry, run); }
  void showConnectedNote() { conn_.showConnectedNote(); }
  const RecoveryMessages::ConnectedNotes& notes() const { return lifecycle_.notes; }
  bool moved() const { return lifecycle_.moved; }

  // Holding and quitting.
  async::Task<void> holdTunnel() { return conn_.holdTunnel(); }
  void quitWhileIdle(bool systemShutdown) { conn_.quitWhileIdle(systemShutdown); }
  async::Task<void> prepareToQuit(bool systemShutdown) {
    return conn_.prepareToQuit(systemShutdown);
  }

  // Telemetry of the connection's life.
  ReliabilityRecorder& reliability() { return conn_.reliability(); }
  void noteLocationSwitch() { conn_.noteLocationSwitch(); }
  void noteHelperRefused(HelperSetupState state) { conn_.noteHelperRefused(state); }
  void noteHelperSetup(const TivaneError& error) { conn_.noteHelperSetup(error); }
  void noteFailed(const TivaneError& error, ReliabilityStage stage,
                  const std::optional<std::string>& server) {
    conn_.noteFailed(error, stage, server);
  }
  void noteDrop(const TivaneError& error) { conn_.noteDrop(error); }
  void noteHelperStopped(HelperSetupState state) { conn_.noteHelperStopped(state); }
  void sendReliabilityIfDue() { conn_.sendReliabilityIfDue(); }
  // --- end of the connection lifecycle's public members.

  // System-proxy watch: runs while connected on "macos".
  const std::optional<ProxyBypass>& proxyBypass() const { return watch_.proxyBypass(); }
  // The warning line about a proxy that routes around the tunnel, or none.
  std::optional<std::string> proxyNote() const {
    if (!watch_.proxyBypass()) return std::nullopt;
    return SystemProxy::note(watch_.proxyBypass()->app);
  }
  bool proxyWatchRunning() const { return watch_.proxyWatchRunning(); }
  using ProxyIntervals = kit::ProxyIntervals;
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
  bool awake() const { return watch_.awake; }
  bool screenVisible() const { return watch_.screenVisible; }

  // Latency rounds.
  void latencyViewAppeared() { watch_.latencyViewAppeared(); }
  void latencyViewDisappeared() { watch_.latencyViewDisappeared(); }
  std::optional<Latency> rowLatency(const Location& location) const {
    return watch_.rowLatency(location);
  }
  bool canTestLatency() const { return watch_.canTestLatency(); }
  void testLatency() { watch_.testLatency(); }
  void restartLatency(LatencyRound how = {}) { watch_.restartLatency(how); }
  const LatencyTestGate& latencyTest() const { return watch_.latencyTest(); }
  bool latencyRunning() const { return watch_.latencyRunning(); }
  int latencyViewers() const { return watch_.latencyViewers(); }
  // One endpoint's figure; the default measures over the physical interface.
  MeasureLatency measureLatency;
  using LatencyIntervals = kit::LatencyIntervals;
  LatencyIntervals latencyIntervals;
  bool latencyUpdates = true;
  LatencyReportBuffer latencyReports;

  // Helper installation.
  async::Task<void> installHelper();
  void dismissHelperPrompt();
  bool canUninstall() const { return helperSetup != nullptr; }
  async::Task<void> uninstall();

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
  template <class T>
  async::Task<T> onFileThread(std::function<T()> fn) {
    async::Offload<T> job = async::offload(*files_, std::move(fn));
    T r = co_await job;
    co_return r;
  }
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

  // --- The connection part.
  ModelConnection conn_{*this,
                        {hooks, clock, retryJitter, renewalSleep, reconnectSleep, renewalJitter,
                         helperSetup, appVersion, selectedLocationId_, locationChosen_, blockAds_,
                         serverLatency, currentNetworkID_, networkHistory_, exitIps_}};
  // The part's state, for the model's calls that end in the connection.
  ConnectionLifecycle& lifecycle_ = conn_.lifecycle();
  // --- end of the connection part.

  // ---- Session ----
  async::Task<void> systemWillSleepRun(Life life);
  async::Task<void> installHelperRun(Life life);
  SessionWatch watch_{
      *this,
      {proxyIntervals, readSystemProxy, proxyUpdates, proxyApps},
      {measureLatency, latencyIntervals, latencyUpdates, serverLatency, latencyReports}};
  // ---- end of session ----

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
