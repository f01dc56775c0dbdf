#pragma once

// The tunnel controller that drives the privileged helper over its socket.
// Every request is its own connection; requests that change the helper's
// session (start and move, stop and its background retries, hold, release of
// a leftover hold) take turns in arrival order, the others run beside them.
// While a tunnel is up a status monitor polls the helper, reports health
// changes and calls the unexpected-stop handler at most once per run.
//
// Lives on one executor; its fields sit under `mu_`, which is never held
// across a suspension, and handlers are called with it released. Its tasks
// hold it weakly and end when it is gone; the executor and the pool must
// outlive them.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TivaneKit/helper_socket.h"
#include "TivaneKit/tunnel_controller.h"
#include "platform/async/offload.h"
#include "platform/sync/mutex.h"

namespace tivane::kit {

class HelperTunnelController final : public TunnelController,
                                     public std::enable_shared_from_this<HelperTunnelController> {
 public:
  using Executor = tivane::platform::async::Executor;
  using OffloadPool = tivane::platform::async::OffloadPool;

  static constexpr size_t kMaxDirectAddresses = 16;
  static constexpr int kReleaseAttempts = 60;
  static constexpr double kVerifyWindow = 40;
  static constexpr double kVerifyPoll = 0.25;
  static constexpr double kFreshHealth = 90;

  struct Options {
    std::string socketPath = kHelperSocket;
    bool requireRootSocket = true;
    double pollInterval = 2;
    double hiddenPollInterval = 5;
    double requestTimeout = 5;
    double stopTimeout = 30;
    double releaseRetry = 2;
    double stablePollInterval = 10;
    double settleTime = 600;
    // The helper gives each connection 30 s; a start waits a little longer
    // so that a reply written at the helper's deadline is still read.
    double startTimeout = 35;
    std::function<Date()> now;  // the system clock when empty
    Calendar calendar;          // for the dates of blocked days
  };

  static std::shared_ptr<HelperTunnelController> make(Options options, Executor& executor, OffloadPool& pool);

  Task<void> verifyConnection() override;
  void setAutomaticRecovery(bool on) override;
  Task<std::optional<std::string>> networkScope() override;
  Task<std::optional<std::string>> networkId() override;
  bool endpointUnreachable() const override;
  bool tunnelRenewsLease() const override { return false; }
  Task<TunnelAvailability> availability() override;
  Task<void> start(std::string params, Date expiry, LeaseTarget target, std::optional<std::string> server) override;
  Task<void> renew(Date expiry) override;
  Task<void> switchServer(std::string params, Date expiry) override;
  Task<void> stop() override;
  Task<void> hold() override;
  void setDirectAddresses(std::vector<std::string> addresses) override;
  Task<void> releaseLeftoverHold() override;
  void setUnexpectedStopHandler(StopHandler handler) override;
  void setHealthHandler(HealthHandler handler) override;
  void networkDidChange() override;
  Task<std::optional<Date>> adoptRunningTunnel() override { co_return std::nullopt; }
  void setScreenVisible(bool visible) override;
  std::optional<std::string> interfaceName() const override;
  Task<std::optional<std::vector<BlockedDay>>> blockedTotals() override;
  Task<std::optional<TunnelHealthCheck>> health() override;

  // The app's error for a helper's refusal code.
  static TivaneError failure(const std::optional<std::string>& code);
  // The helper's codes that failure tells apart; any other is tunnelFailed.
  struct FailureCode {
    const char* code;
    LocalFailure failure;
  };
  static std::span<const FailureCode> failureCodes();
  // "utun" followed by one to four ASCII digits.
  static bool isTunnelInterface(std::string_view name);

  // For tests and diagnostics.
  bool monitorRunning() const;
  TunnelPace pace() const;

  struct Private;
  HelperTunnelController(Private, Options options, Executor& executor, OffloadPool& pool);

 private:
  using Handle = tivane::platform::async::TaskHandle<tivane::platform::async::Unit>;

  Date now() const;
  Task<HelperReply> send(HelperRequest request, std::optional<double> timeout = std::nullopt);
  // The same exchange from copies, touching no controller once it runs:
  // for callers that hold the controller weakly while it is out.
  static Task<HelperReply> exchange(OffloadPool& pool, std::string line, std::string path,
                                    bool rootOnly, double timeout);
  void prepareSessionChange();
  Task<void> startOrMove(std::string params, Date expiry);
  Task<bool> release(double timeout);
  void cancelReleasingLocked() REQUIRES(mu_);
  void stopMonitorLocked() REQUIRES(mu_);
  void startMonitor();
  void sendPace();
  bool fresh(const HelperReply& reply) const;
  std::optional<TunnelHealth> observed(const HelperReply& reply) const;
  HealthHandler observeHealth(std::optional<TunnelHealth> h);

  static Task<void> monitorLoop(std::weak_ptr<HelperTunnelController> weak, bool checkFirst);
  static Task<void> releaseLoop(std::weak_ptr<HelperTunnelController> weak);
  static Task<void> paceOnce(std::weak_ptr<HelperTunnelController> weak, bool visible);

  const Options options_;
  Executor& executor_;
  OffloadPool& pool_;
  RequestOrder order_;  // executor only

  mutable platform::sync::ThreadMutex mu_;
  TunnelPace pace_ GUARDED_BY(mu_);
  bool screenVisible_ GUARDED_BY(mu_) = true;
  HealthHandler healthHandler_ GUARDED_BY(mu_);
  std::optional<TunnelHealth> reportedHealth_ GUARDED_BY(mu_);
  StopHandler unexpectedStop_ GUARDED_BY(mu_);
  std::optional<Handle> monitor_ GUARDED_BY(mu_);
  std::optional<std::string> interface_ GUARDED_BY(mu_);
  bool unreachable_ GUARDED_BY(mu_) = false;
  bool automaticRecovery_ GUARDED_BY(mu_) = false;
  std::vector<std::string> directAddresses_ GUARDED_BY(mu_);  // bound kMaxDirectAddresses
  std::optional<Handle> releasing_ GUARDED_BY(mu_);
};

}  // namespace tivane::kit
