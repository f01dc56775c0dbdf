#pragma once

// The connection's life as a part of the model: connecting, failures,
// location choice, drops, reconnects, renewal, holding and quitting, and
// the telemetry of all of it (model_connection*.cc). Its state is the
// ConnectionLifecycle; the model's calls that end in the connection (the
// launch, sleep and wake, the helper) reach it through the model.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TivaneKit/helper_setup.h"
#include "TivaneKit/latency.h"
#include "TivaneKit/lease_renewer.h"
#include "TivaneKit/location_ranking.h"
#include "TivaneKit/model/connection_lifecycle.h"
#include "TivaneKit/model/model_shared.h"
#include "TivaneKit/model/session_watch.h"
#include "TivaneKit/network_history.h"
#include "TivaneKit/reliability.h"
#include "TivaneKit/support_report.h"
#include "TivaneKit/tunnel_controller.h"
#include "platform/async/task.h"

namespace tivane::kit {

// What the model needs of the connection lifecycle and of telemetry, which
// are built apart from it (the connection part installs most of them).
// Every member has a harmless default so that a model without a connection
// side still signs in, loads and signs out.
struct ModelHooks {
  template <class T>
  using Task = platform::async::Task<T>;
  // Ends any connection without a message and returns its lease.
  std::function<Task<void>()> disconnect;
  // Arms the reconnect to `keepConnected` after `after` seconds.
  std::function<void(const std::string& message, double after)> scheduleReconnect;
  // Auto's pick among the supported locations; none leaves the selection.
  std::function<std::optional<std::string>(const std::optional<std::string>& current)>
      automaticLocation;
  // The tunnel reported an unexpected stop or a new health.
  std::function<Task<void>(TivaneError)> connectionLost;
  std::function<void(std::optional<TunnelHealth>)> tunnelHealthChanged;
  // Marks a server failed on this network; answers whether it was marked.
  std::function<Task<bool>(std::optional<std::string>)> rejectEndpoint;
  // Hands a health word ("degraded", "failed") to the connection side.
  std::function<Task<void>(std::string)> healthReported;
  // The tunnel reports degraded delivery (kept by the connection side).
  std::function<bool()> deliveryDegraded;
  // Telemetry.
  std::function<void()> sendReliabilityIfDue;
  std::function<void()> revoked;
  // The support report that goes with feedback; the default carries the
  // app's version and the time alone.
  std::function<Task<SupportReport>()> supportReport;
  // Stops the latency measurement and starts it again while a view shows it.
  std::function<void(LatencyRound)> restartLatency;
  // Telemetry of a disconnect the user asked for.
  std::function<void()> userDisconnected;
};

class ModelConnection {
 public:
  // The model's values the connection reads and keeps, set by its owner;
  // read at each use.
  struct Setup {
    ModelHooks& hooks;
    // Copied where a recorder or a renewer keeps a clock of its own.
    const std::function<Date()>& clock;
    const std::function<double(double)>& retryJitter;
    // The lease renewer's waits and the reconnect's wait; none sleeps on
    // the executor's clock.
    const std::function<platform::async::Task<void>(double)>& renewalSleep;
    const std::function<platform::async::Task<void>(double)>& reconnectSleep;
    const RetryJitter& renewalJitter;
    // The installer of the privileged helper; none in builds without one.
    HelperSetup* const& helperSetup;
    const std::string& appVersion;
    const std::optional<std::string>& selectedLocationId;
    const bool& locationChosen;
    const bool& blockAds;
    // The connected gateway's last figure.
    std::optional<Latency>& serverLatency;
    std::string& currentNetworkID;
    NetworkHistory::History& networkHistory;
    std::map<std::string, std::string>& exitIps;
  };
  ModelConnection(ModelShared& model, Setup setup) : model_(model), setup_(setup) {}
  ModelConnection(const ModelConnection&) = delete;
  ModelConnection& operator=(const ModelConnection&) = delete;

  template <class T>
  using Task = platform::async::Task<T>;
  using LastFailure = ConnectFailureNote;
  static constexpr RoutingMode routingMode = RoutingMode::smart;

  ConnectionLifecycle& lifecycle() { return lifecycle_; }
  const ConnectionLifecycle& lifecycle() const { return lifecycle_; }
  // Fills the model's hooks with this part's calls.
  void installHooks();
  // Stores the location to reconnect to after a relaunch, or forgets it.
  void setKeepConnected(std::optional<std::string> id);
  void setHelperPrompt(std::optional<HelperPrompt> p);
  // What the connect pipeline keeps of the running connection.
  void setConnectedTunnel(std::optional<VlessSettings> vless,
                          std::optional<std::pair<std::string, int>> endpoint);

  // The service's literal addresses and the locations' probe addresses
  // that must stay reachable outside the tunnel, at most 16, first kept.
  static constexpr size_t kMaxDirectAddresses = 16;
  // The four parts of a dotted-quad IPv4 text (no leading zeros), or none.
  static std::optional<std::array<int, 4>> dottedQuad(std::string_view text);
  // A dotted-quad unicast address, fit for the helper's allow list.
  static bool isDirectAddress(std::string_view text);
  std::vector<std::string> directAddresses() const;

  // How a tear-down ends the connection in use.
  struct TearDownOptions {
    // Shows `showing` even when nothing was running.
    bool always = false;
    // A reconnect follows: the lease is not returned.
    bool recovering = false;
    // The tunnel is only held, so that no traffic leaves outside it.
    bool holding = false;
  };
  // Ends the connection in use: the old run's late results are dropped, the
  // tunnel stopped or only held, `showing` shown, the lease returned unless
  // recovering.
  Task<void> tearDown(ConnectionStatus showing, TearDownOptions how);
  // The user's disconnect; a reason is shown as an error.
  Task<void> disconnect(std::optional<TivaneError> reason);
  // Ends any connection without a message and returns its lease.
  Task<void> disconnectQuietly();
  // No reconnect to a kept location, now or at the next launch.
  void stopKeepingConnected();
  void cancelReconnectWait();
  // Arms a pending reconnect (the reconnect logic's side).
  void armReconnect(Date at, std::shared_ptr<platform::async::CancelState> task) {
    lifecycle_.reconnectAt = at;
    lifecycle_.reconnectTask = std::move(task);
  }

  // Connect commands.
  Task<void> toggleConnection();
  Task<void> connect(std::optional<std::string> avoiding);
  Task<void> chooseAuto();
  Task<bool> chooseLocation(std::string id);
  bool showsSwitchToAuto() const;
  Task<void> switchToAuto();
  // The connect pipeline to one location: none once connected, else the
  // failure that ended it (local(cancelled) when it went stale).
  Task<std::optional<TivaneError>> open(Location location, SavedSession session,
                                        std::optional<std::string> retrying,
                                        std::set<std::string> tried, int endpointAttempts,
                                        std::optional<std::string> note);

  // Location choice.
  std::vector<Location> locations() const;
  std::optional<Location> autoLocation() const;
  std::optional<Location> automaticLocation(const std::set<std::string>& excluding,
                                            const std::optional<std::string>& current) const;
  std::optional<Location> autoTarget() const;
  std::optional<Location> connectedLocation() const;
  std::optional<std::string> autoDetail() const;
  std::optional<Location> selectedLocation() const;
  void record(NetworkHistory::Outcome outcome,
              const std::optional<NetworkHistory::Attempt>& attempt);
  void keepLatencies(const std::map<std::string, Latency>& measured);

  // Tunnel reports and reconnect scheduling.
  Task<bool> rejectEndpoint(std::optional<std::string> server);
  Task<void> healthReported(std::string word);
  Task<void> connectionLost(TivaneError error);
  void tunnelHealthChanged(std::optional<TunnelHealth> health);
  void scheduleReconnect(const std::string& message, std::optional<double> after,
                         std::optional<std::string> switchToAutoFrom);
  // Replaces the armed reconnect by one that tries after `seconds`.
  void armReconnect(double seconds);
  Task<void> reconnectIfDue();

  // The connect pipeline's helpers.
  Task<std::vector<std::string>> exclusionsForNetwork();
  void rememberExitIp(const Lease& lease, const std::string& location, std::optional<uint64_t> run);

  // Renewal and server moves. Every step captured for `run` leaves the
  // model alone once `generation` has moved on.
  void startRenewing(Lease first, std::string token, std::string deviceId, LeaseTarget target,
                     DeviceIdentity identity, uint64_t run);
  Task<bool> autoWouldMove();
  Task<void> followServer(LeaseResponse response, uint64_t run);
  void leaseRenewed(Date expiry, uint64_t run);
  void showConnectedNote();

  // Holding and quitting.
  Task<void> holdTunnel();
  void quitWhileIdle(bool systemShutdown);
  Task<void> prepareToQuit(bool systemShutdown);

  // Telemetry of the connection's life.
  ReliabilityRecorder& reliability();
  void noteLocationSwitch();
  void noteHelperRefused(HelperSetupState state);
  void noteHelperSetup(const TivaneError& error);
  void noteFailed(const TivaneError& error, ReliabilityStage stage,
                  const std::optional<std::string>& server);
  void noteDrop(const TivaneError& error);
  void noteHelperStopped(HelperSetupState state);
  void sendReliabilityIfDue();

 private:
  using Life = ModelShared::Life;
  struct ConnectAttempt;
  struct PipelineFailure;
  struct LeaseLedger;
  template <class T>
  struct PendingStep;
  struct StepFailure;
  class DefaultsBridge;
  static constexpr int kMaxEndpointRetries = 20;
  static Task<LeaseResponse> leaseStep(ModelConnection* self, Life life,
                                       std::shared_ptr<LeaseLedger> ledger, std::string token,
                                       std::string deviceId, LeaseTarget target,
                                       DeviceIdentity identity);
  static Task<void> giveBack(ModelConnection* self, Life life, std::shared_ptr<LeaseLedger> ledger,
                             std::string token, std::string deviceId);
  static Task<void> giveBackWhenDelivered(ModelConnection* self, Life life,
                                          std::shared_ptr<PendingStep<LeaseResponse>> lease,
                                          std::string token, std::string deviceId,
                                          uint64_t request);
  static Task<void> reconnectAfter(ModelConnection* self, Life life,
                                   std::function<Task<void>(double)> sleep, double seconds);
  Task<void> tearDownRun(Life life, ConnectionStatus showing, TearDownOptions how);
  Task<void> disconnectRun(Life life, std::optional<TivaneError> reason);
  void dropConnectionsSoon();
  Task<std::optional<TivaneError>> openRun(Life life, Location location, SavedSession session,
                                           std::optional<std::string> retrying,
                                           std::set<std::string> tried, int endpointAttempts,
                                           std::optional<std::string> note);
  Task<void> connectSteps(Life life, ConnectAttempt& a);
  Task<std::optional<TivaneError>> failedRun(Life life, ConnectAttempt& a, PipelineFailure f);
  Task<void> followNewerIntent(bool started);
  void giveBackLease(ConnectAttempt& a);
  Task<void> connectRun(Life life, std::optional<std::string> avoiding);
  Task<bool> helperReady(Life life);
  Task<bool> chooseLocationRun(Life life, std::string id);
  Task<void> switchToAutoRun(Life life);
  Task<void> toggleRun(Life life);
  Task<void> chooseAutoRun(Life life);
  Task<bool> rejectEndpointRun(Life life, std::optional<std::string> server);
  Task<void> healthReportedRun(Life life, std::string word);
  Task<void> connectionLostRun(Life life, TivaneError error);
  Task<void> reconnectIfDueRun(Life life);
  Task<void> holdTunnelRun(Life life);
  Task<void> prepareToQuitRun(Life life, bool systemShutdown);
  Task<std::vector<std::string>> exclusionsRun(Life life);
  Task<void> stopSeries(Life life, ConnectionStatus shown);
  Task<void> followServerRun(Life life, LeaseResponse response, uint64_t run);
  std::vector<AutoRank::Candidate> autoCandidates(const std::set<std::string>& excluding) const;
  std::optional<NetworkHistory::Network> historyHere() const;
  void saveHistory();
  // A give-back for `deviceId` that a newer lease request makes stale is
  // skipped; a lease request waits for give-backs already sent.
  void returnLeaseIfCurrent(std::string token, std::string deviceId, uint64_t request);
  uint64_t leaseRequestsOf(const std::string& deviceId);

  ModelShared& model_;
  const Setup setup_;
  ConnectionLifecycle lifecycle_;
  std::map<std::string, std::shared_ptr<LeaseLedger>> leaseLedgers_;
  std::shared_ptr<DefaultsBridge> reliabilityDefaults_;
  std::shared_ptr<ReliabilityRecorder> reliability_;
};

}  // namespace tivane::kit
