#pragma once

// The second tunnel back-end: a packet-tunnel provider run by the system's
// VPN framework instead of the helper and the engine. The product never
// constructs it on this system (there is no such framework); it is kept
// behind the same interface and tested against fakes of the framework.
//
// Every member runs on one executor (the app's main one): the status
// observation is posted there too, so the fields need no lock.

#include <memory>
#include <optional>
#include <string>

#include "TivaneKit/system_extension.h"
#include "TivaneKit/tunnel_controller.h"
#include "TivaneKit/tunnel_message.h"

namespace tivane::kit {

class SystemTunnelController final : public TunnelController {
 public:
  static constexpr int kStartChecks = 60;
  static constexpr double kStartPause = 0.5;
  static constexpr int kStopChecks = 20;
  static constexpr double kStopPause = 0.25;
  static constexpr double kVerifyTime = 40;
  static constexpr const char* kEntitlement = "com.apple.developer.networking.networkextension";
  static constexpr const char* kServerAddress = "Tivane VPN";

  struct System {
    std::shared_ptr<VPNPreferences> preferences;
    std::shared_ptr<SystemExtensionActivator> activator;
    // Bundle identifiers of the extensions under Contents/Library/SystemExtensions.
    std::function<std::vector<std::string>()> embeddedExtensions;
    std::function<bool(const std::string&)> hasEntitlement;
  };

  SystemTunnelController(platform::async::Executor& main, System system,
                         std::string providerBundleIdentifier,
                         ProviderConfiguration extraConfiguration);
  ~SystemTunnelController() override;

  const std::string& providerBundleIdentifier() const { return provider_; }

  Task<void> verifyConnection() override;
  Task<std::optional<std::string>> networkScope() override;
  Task<std::optional<std::string>> networkId() override;
  bool tunnelRenewsLease() const override { return false; }
  Task<TunnelAvailability> availability() override;
  Task<void> start(std::string params, Date expiry, LeaseTarget target,
                   std::optional<std::string> server) override;
  Task<void> renew(Date expiry) override;
  Task<void> switchServer(std::string params, Date expiry) override;
  Task<void> stop() override;
  Task<void> hold() override;
  Task<void> releaseLeftoverHold() override;
  void setUnexpectedStopHandler(StopHandler handler) override {
    unexpectedStop_ = std::move(handler);
  }
  Task<std::optional<Date>> adoptRunningTunnel() override;
  Task<std::optional<std::vector<BlockedDay>>> blockedTotals() override;
  Task<std::optional<TunnelHealthCheck>> health() override;

  // The provider configuration for a lease target.
  static ProviderConfiguration providerConfiguration(const ProviderConfiguration& extra,
                                                     const LeaseTarget& target);
  static StartOptions startOptions(const std::string& params, Date expiry,
                                   const std::optional<std::string>& server);
  bool expectingStop() const { return expectingStop_; }

 private:
  Task<std::shared_ptr<VPNManager>> preparedManager(LeaseTarget target);
  Task<void> send(TunnelMessage message);
  void observe(std::shared_ptr<VPNConnection> connection);
  std::shared_ptr<VPNManager> ours(const std::vector<std::shared_ptr<VPNManager>>& managers) const;
  void statusChanged(const std::shared_ptr<VPNConnection>& connection);

  platform::async::Executor& main_;
  System system_;
  std::string provider_;
  ProviderConfiguration extra_;
  std::shared_ptr<VPNManager> manager_;
  std::shared_ptr<VPNConnection> observed_;
  uint64_t observer_ = 0;
  bool expectingStop_ = true;
  StopHandler unexpectedStop_;
  // Lets the status observation tell whether the controller is still there.
  std::shared_ptr<SystemTunnelController*> self_ = std::make_shared<SystemTunnelController*>(this);
};

}  // namespace tivane::kit
