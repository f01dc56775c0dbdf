#pragma once

// What the parts of the model (account, connection, session watch,
// updates) reach of the whole: its loop and life, the change signal, the
// service and the stores. A part holds this and its own state, nothing of
// the other parts; the model is the one place that joins them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "TivaneKit/account.h"
#include "TivaneKit/api_client.h"
#include "TivaneKit/credential_vault.h"
#include "TivaneKit/date.h"
#include "TivaneKit/latency.h"
#include "TivaneKit/model/connection_status.h"
#include "TivaneKit/model/settings_store.h"
#include "TivaneKit/service_configuration.h"
#include "TivaneKit/tunnel_controller.h"
#include "platform/async/offload.h"
#include "platform/async/task.h"

namespace tivane::kit {

// How an account load treats what it finds.
struct AccountLoad {
  // Right after a sign-in: a stale device enrolment is forgotten.
  bool freshSignIn = false;
  // A refresh in the background: transport and server failures show nothing.
  bool quiet = false;
};

class ModelShared {
 public:
  // Expires with the model: everything that may run after it checks.
  using Life = std::weak_ptr<int>;

  virtual platform::async::Executor& executor() = 0;
  virtual Life life() const = 0;
  // Tells the views that published state changed.
  virtual void announce() = 0;
  // Cancels `cancel` when the model goes, so that no wait outlasts it.
  virtual void track(const std::shared_ptr<platform::async::CancelState>& cancel) = 0;
  virtual const std::optional<std::string>& notice() const = 0;
  virtual void setNotice(std::optional<std::string> n) = 0;
  virtual const ConnectionStatus& connection() const = 0;
  // Every change of the connection's status, so that its observer follows
  // each change of phase (proxy watch, network refresh, disconnected epoch).
  virtual void setConnection(ConnectionStatus c) = 0;
  // The model's clock.
  virtual Date now() const = 0;
  // Spawns `task` on the loop, cancelled with the model.
  virtual std::shared_ptr<platform::async::CancelState> spawnTracked(
      platform::async::Task<void> task) = 0;
  // The saved session's token, if one is loaded.
  virtual std::optional<std::string> sessionToken() = 0;
  // The session loaded into the vault's cache, never a read of the store.
  virtual std::optional<SavedSession> savedSession() = 0;
  // Loads the session into that cache, off the loop.
  virtual platform::async::Task<void> loadSession() = 0;
  // The session is gone: the model shows the signed-out phase.
  virtual void showSignedOut() = 0;

  // The account side, as the connection calls it.
  virtual platform::async::Task<void> loadAccount(AccountLoad how) = 0;
  virtual platform::async::Task<void> signOut() = 0;
  // The service no longer knows this device: the session ends.
  virtual platform::async::Task<void> deviceRemoved() = 0;
  // This Mac's device id and key for the session's user, enrolled once.
  virtual platform::async::Task<std::pair<std::string, DeviceIdentity>> enrolledDevice(
      SavedSession session) = 0;
  virtual const std::optional<std::string>& thisDeviceId() const = 0;
  // The location the user picked, and whether it was picked rather than Auto's.
  virtual void setSelectedLocationId(std::optional<std::string> id) = 0;
  virtual void setLocationChosen(bool chosen) = 0;

  // The account and the connection's run, as the connection side keeps them.
  virtual const std::optional<Account>& account() const = 0;
  virtual uint64_t generation() const = 0;
  virtual const std::optional<std::pair<std::string, int>>& serverEndpoint() const = 0;
  virtual const std::map<std::string, Latency>& latencies() const = 0;
  // A round's figures: kept for the rows, for this network, and for Auto's pick.
  virtual void setLatencies(std::map<std::string, Latency> l) = 0;
  virtual void keepLatencies(const std::map<std::string, Latency>& measured) = 0;
  virtual void pickFastestLocation() = 0;
  // The latency rounds start again: the gateway changed or went.
  virtual void restartLatencyRounds() = 0;

  // The sign-in phase; whoever sets it announces.
  virtual AppPhase phase() const = 0;
  virtual void setPhase(AppPhase p) = 0;
  // Publishes the account and caches it for the session's user.
  virtual void setAccount(std::optional<Account> a) = 0;
  // A new session: no notice, and a fresh status unless a connection runs.
  virtual void sessionBegan() = 0;
  // The session ended: the account, its cached copy and the network's figures go.
  virtual void sessionEnded() = 0;
  // Ends any connection without a message and returns its lease.
  virtual platform::async::Task<void> disconnectQuietly() = 0;
  // No reconnect to a kept location, now or at the next launch.
  virtual void stopKeepingConnected() = 0;
  // A loaded account's locations: the selection kept among them, then Auto's pick.
  virtual platform::async::Task<void> followOfferedLocations(Life life) = 0;

  // The service, the tunnel and the stores.
  virtual APIClient& api() = 0;
  virtual TunnelController& tunnel() = 0;
  virtual SettingsStore& settingsStore() = 0;
  virtual const ServiceConfiguration& configuration() const = 0;
  virtual const std::string& platformName() const = 0;
  // Hashing, deleting and downloading, off the loop.
  virtual platform::async::OffloadPool& filePool() = 0;
  virtual CredentialVault& vault() = 0;
  // The secure store's one thread: a locked keyring's prompt never stalls the loop.
  virtual platform::async::OffloadPool& keyringPool() = 0;

 protected:
  ~ModelShared() = default;
};

// The keys of the model's settings.
namespace settings_keys {
inline constexpr const char* location = "tivane.location";
inline constexpr const char* locationChosen = "tivane.locationChosen";
inline constexpr const char* reconnectLocation = "tivane.reconnectLocation";
inline constexpr const char* accountCache = "tivane.accountCache";
inline constexpr const char* language = "tivane.language";
inline constexpr const char* appearance = "tivane.appearance";
inline constexpr const char* blockAds = "tivane.blockAds";
inline constexpr const char* protection = "tivane.protection";
inline constexpr const char* network = "tivane.network";
inline constexpr const char* exitIps = "tivane.exitIps";
inline constexpr const char* networkHistory = "tivane.networkHistory";
inline constexpr const char* updateLaterVersion = "tivane.updateLaterVersion";
inline constexpr const char* updateLaterUntil = "tivane.updateLaterUntil";
}  // namespace settings_keys

}  // namespace tivane::kit
