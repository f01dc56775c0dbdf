#pragma once

// The system's VPN framework as the system-extension tunnel back-end sees
// it: saved tunnel-provider configurations, the provider session of each,
// and the extension manager that activates the provider. Linux has no such
// framework; the product never constructs this back-end, and tests drive it
// through fakes of these interfaces.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/async/executor.h"
#include "platform/async/task.h"

namespace tivane::kit {

enum class VPNStatus {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5
};

using ProviderValue = std::variant<std::string, int64_t, bool, double>;
using ProviderConfiguration = std::map<std::string, ProviderValue>;
using StartOptions = std::map<std::string, ProviderValue>;

struct TunnelProviderProtocol {
  std::string providerBundleIdentifier;
  std::string serverAddress;
  ProviderConfiguration providerConfiguration;
  bool disconnectOnSleep = false;
  friend bool operator==(const TunnelProviderProtocol&, const TunnelProviderProtocol&) = default;
};

// A VPN connection; `isProviderSession` tells a tunnel-provider session
// from a plain connection.
class VPNConnection {
 public:
  virtual ~VPNConnection() = default;
  virtual bool isProviderSession() const = 0;
  virtual VPNStatus status() const = 0;
  // False when the system refuses to start.
  virtual bool startTunnel(const StartOptions& options) = 0;
  virtual void stopTunnel() = 0;
  struct Sent {
    bool accepted = false;             // the system took the message
    std::optional<std::string> reply;  // the provider's reply bytes, if any
  };
  virtual platform::async::Task<Sent> sendProviderMessage(std::string data) = 0;
  // Calls `changed` at each status change, from any thread; the id removes it.
  virtual uint64_t observeStatus(std::function<void()> changed) = 0;
  virtual void removeObserver(uint64_t id) = 0;
};

class VPNManager {
 public:
  virtual ~VPNManager() = default;
  std::optional<TunnelProviderProtocol> protocolConfiguration;
  std::string localizedDescription;
  bool enabled = false;
  virtual std::shared_ptr<VPNConnection> connection() = 0;
};

// The system's VPN preferences. Loading throws the system's error.
class VPNPreferences {
 public:
  virtual ~VPNPreferences() = default;
  virtual platform::async::Task<std::vector<std::shared_ptr<VPNManager>>> loadAll() = 0;
  virtual std::shared_ptr<VPNManager> makeManager() = 0;
  // False when the user refused or the app has no permission.
  virtual platform::async::Task<bool> save(std::shared_ptr<VPNManager> manager) = 0;
  virtual platform::async::Task<bool> reload(std::shared_ptr<VPNManager> manager) = 0;
};

// What the system answers to an activation request, on the main executor.
class ActivationDelegate {
 public:
  enum class Replacement { cancel = 0, replace = 1 };
  enum class Finished { completed = 0, willCompleteAfterReboot = 1 };
  virtual ~ActivationDelegate() = default;
  virtual Replacement actionForReplacingExtension() = 0;
  virtual void needsUserApproval() = 0;
  virtual void didFinish(Finished result) = 0;
  virtual void didFail() = 0;
};

class ExtensionManager {
 public:
  virtual ~ExtensionManager() = default;
  virtual void submitActivation(const std::string& identifier,
                                std::shared_ptr<ActivationDelegate> delegate) = 0;
};

// Activates the provider's system extension; one request waits at a time.
// Everything it touches runs on the main executor.
class SystemExtensionActivator {
 public:
  enum class Result { activated, needsApproval, failed };

  SystemExtensionActivator(platform::async::Executor& main,
                           std::shared_ptr<ExtensionManager> manager);
  platform::async::Task<Result> activate(std::string identifier);

 private:
  struct Waiter;
  class Delegate;
  void deliver(Result r);

  platform::async::Executor& main_;
  std::shared_ptr<ExtensionManager> manager_;
  std::shared_ptr<Waiter> waiting_;  // main executor only
};

}  // namespace tivane::kit
