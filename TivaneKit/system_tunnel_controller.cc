/*
 * Drives a VPN tunnel through the system's preferences and provider session. start saves a
 * configuration for this provider, observes its connection, starts it and polls until it is
 * connected; renew, switchServer and verifyConnection then talk to the running provider through
 * send. These later calls work on manager_, which start or adoptRunningTunnel sets. expectingStop_
 * separates stops made here from drops: it is cleared just before a start and set before a stop,
 * and statusChanged reports a disconnect only while it is clear.
 */
#include "TivaneKit/system_tunnel_controller.h"

#include <algorithm>

#include "platform/async/offload.h"

namespace tivane::kit {

namespace async = platform::async;

SystemTunnelController::SystemTunnelController(async::Executor& main, System system,
                                               std::string provider, ProviderConfiguration extra)
    : main_(main),
      system_(std::move(system)),
      provider_(std::move(provider)),
      extra_(std::move(extra)) {}

// Emptying the shared self pointer makes a status notification that is already queued on the main
// executor do nothing, instead of calling into a destroyed controller.
SystemTunnelController::~SystemTunnelController() {
  *self_ = nullptr;
  if (observed_) observed_->removeObserver(observer_);
}

Task<std::optional<std::string>> SystemTunnelController::networkScope() { co_return std::nullopt; }
Task<std::optional<std::string>> SystemTunnelController::networkId() { co_return std::nullopt; }
Task<void> SystemTunnelController::releaseLeftoverHold() { co_return; }
Task<std::optional<std::vector<BlockedDay>>> SystemTunnelController::blockedTotals() {
  co_return std::nullopt;
}
Task<std::optional<TunnelHealthCheck>> SystemTunnelController::health() { co_return std::nullopt; }

// The cheap local checks come first, so the system is asked to activate, which may prompt the
// user, only when the extension is embedded and the entitlement is present. An unset callback or
// activator counts as a missing component.
Task<TunnelAvailability> SystemTunnelController::availability() {
  auto embedded =
      system_.embeddedExtensions ? system_.embeddedExtensions() : std::vector<std::string>{};
  if (std::find(embedded.begin(), embedded.end(), provider_) == embedded.end()) {
    co_return TunnelAvailability::missingComponent;
  }
  if (!system_.hasEntitlement || !system_.hasEntitlement(kEntitlement))
    co_return TunnelAvailability::missingComponent;
  if (!system_.activator) co_return TunnelAvailability::missingComponent;
  auto activation = system_.activator->activate(provider_);
  SystemExtensionActivator::Result result = co_await std::move(activation);
  switch (result) {
    case SystemExtensionActivator::Result::activated:
      co_return TunnelAvailability::ready;
    case SystemExtensionActivator::Result::needsApproval:
      co_return TunnelAvailability::needsApproval;
    case SystemExtensionActivator::Result::failed:
      break;
  }
  co_return TunnelAvailability::missingComponent;
}

ProviderConfiguration SystemTunnelController::providerConfiguration(
    const ProviderConfiguration& extra, const LeaseTarget& target) {
  // Starts from a copy of the extra values; the target's id is written last and replaces an extra
  // value under the same key.
  ProviderConfiguration c = extra;
  const char* key = target.kind == LeaseTarget::Kind::location ? TunnelOptionKey::location
                                                               : TunnelOptionKey::gatewayId;
  c[key] = target.id;
  return c;
}

StartOptions SystemTunnelController::startOptions(const std::string& params, Date expiry,
                                                  const std::optional<std::string>& server) {
  StartOptions o{{TunnelOptionKey::params, params},
                 {TunnelOptionKey::expiry, epochSeconds(expiry)}};
  // The key is left out altogether when no server is given, rather than sent empty.
  if (server) o[TunnelOptionKey::server] = *server;
  return o;
}

// A configuration is recognised by its provider bundle identifier, and the first match wins. Null
// entries and configurations without a protocol are skipped.
std::shared_ptr<VPNManager> SystemTunnelController::ours(
    const std::vector<std::shared_ptr<VPNManager>>& all) const {
  for (const auto& m : all) {
    if (m && m->protocolConfiguration &&
        m->protocolConfiguration->providerBundleIdentifier == provider_)
      return m;
  }
  return nullptr;
}

// Reuses the saved configuration when there is one, so repeated starts do not pile up entries, and
// overwrites its protocol, name and enabled flag. An error thrown by loadAll passes through to the
// caller.
Task<std::shared_ptr<VPNManager>> SystemTunnelController::preparedManager(LeaseTarget target) {
  auto load = system_.preferences->loadAll();
  std::vector<std::shared_ptr<VPNManager>> all = co_await std::move(load);
  auto m = ours(all);
  if (!m) m = system_.preferences->makeManager();
  // The final true is disconnectOnSleep.
  m->protocolConfiguration = TunnelProviderProtocol{provider_, kServerAddress,
                                                    providerConfiguration(extra_, target), true};
  m->localizedDescription = kServerAddress;
  m->enabled = true;
  auto save = system_.preferences->save(m);
  bool saved = co_await std::move(save);
  bool reloaded = false;
  if (saved) {
    auto reload = system_.preferences->reload(m);
    reloaded = co_await std::move(reload);
  }
  // reloaded stays false when the save was refused, so this one test covers both a failed save and
  // a failed reload.
  if (!reloaded) throw TivaneError::local(LocalFailure::vpnPermissionDenied);
  co_return m;
}

void SystemTunnelController::observe(std::shared_ptr<VPNConnection> connection) {
  // At most one connection is observed; the old observer goes first, while observed_ and observer_
  // still belong together.
  if (observed_) observed_->removeObserver(observer_);
  observed_ = connection;
  if (!connection) return;
  // Weak pointers keep the callback from extending the life of the controller's pointer or of the
  // connection, which itself holds the callback.
  std::weak_ptr<SystemTunnelController*> weak = self_;
  std::weak_ptr<VPNConnection> conn = connection;
  async::Executor* main = &main_;
  // Notifications may come from any thread; they are handled on the main executor.
  observer_ = connection->observeStatus([weak, conn, main] {
    main->postFromThread([weak, conn] {
      auto self = weak.lock();
      auto c = conn.lock();
      if (self && *self && c) (*self)->statusChanged(c);
    });
  });
}

void SystemTunnelController::statusChanged(const std::shared_ptr<VPNConnection>& connection) {
  if (expectingStop_ || connection->status() != VPNStatus::disconnected) return;
  // Set before the callback runs, so a repeated disconnected notification is not reported a second
  // time until a new start clears the flag.
  expectingStop_ = true;
  if (unexpectedStop_) unexpectedStop_();
}

Task<void> SystemTunnelController::start(std::string params, Date expiry, LeaseTarget target,
                                         std::optional<std::string> server) {
  auto prepare = preparedManager(std::move(target));
  std::shared_ptr<VPNManager> m = co_await std::move(prepare);
  manager_ = m;
  auto connection = m->connection();
  observe(connection);
  if (!connection || !connection->isProviderSession())
    throw TivaneError::local(LocalFailure::tunnelFailed);
  // Cleared only once there is a usable session, so a disconnect from here on counts as
  // unexpected. The failure paths below set it again before they throw.
  expectingStop_ = false;
  if (!connection->startTunnel(startOptions(params, expiry, server))) {
    expectingStop_ = true;
    throw TivaneError::local(LocalFailure::tunnelFailed);
  }
  for (int i = 0; i < kStartChecks; ++i) {
    VPNStatus s = connection->status();
    if (s == VPNStatus::connected) co_return;
    // The other states, connecting among them, lead to a pause and another look, for at most
    // kStartChecks looks.
    if (s == VPNStatus::invalid || s == VPNStatus::disconnected) {
      expectingStop_ = true;
      throw TivaneError::local(LocalFailure::tunnelFailed);
    }
    auto pause = async::sleep(kStartPause);
    co_await pause;
    bool cancelled = co_await async::isCancelled();
    if (cancelled) throw TaskCancelled();
  }
  // The time for connecting is used up. The flag comes before stopTunnel so that the disconnect it
  // causes is not reported as a drop.
  expectingStop_ = true;
  connection->stopTunnel();
  throw TivaneError::local(LocalFailure::tunnelFailed);
}

// Needs a connected provider session. No manager, a plain connection, a refused message and a
// reply that is not a success all end in the same tunnelStopped error, so callers need to handle
// just one.
Task<void> SystemTunnelController::send(TunnelMessage message) {
  auto connection = manager_ ? manager_->connection() : nullptr;
  if (!connection || !connection->isProviderSession() ||
      connection->status() != VPNStatus::connected) {
    throw TivaneError::local(LocalFailure::tunnelStopped);
  }
  auto sending = connection->sendProviderMessage(message.data());
  VPNConnection::Sent sent = co_await std::move(sending);
  // The reply counts by its first two bytes; an invalid UTF-8 tail cannot change them.
  if (!sent.accepted || !TunnelMessage::isSuccess(sent.reply))
    throw TivaneError::local(LocalFailure::tunnelStopped);
}

Task<void> SystemTunnelController::renew(Date expiry) {
  auto sending = send(TunnelMessage::renew(expiry));
  co_await std::move(sending);
}

Task<void> SystemTunnelController::switchServer(std::string params, Date expiry) {
  auto sending = send(TunnelMessage::switchServer(std::move(params), expiry));
  co_await std::move(sending);
}

Task<void> SystemTunnelController::verifyConnection() {
  double deadline = main_.now() + kVerifyTime;
  while (main_.now() < deadline) {
    bool cancelled = co_await async::isCancelled();
    if (cancelled) throw TaskCancelled();
    bool ok = false;
    // A failed check is swallowed because the provider may not be ready yet; the status test below
    // decides whether another try makes sense.
    try {
      auto sending = send(TunnelMessage::verify());
      co_await std::move(sending);
      ok = true;
    } catch (const TivaneError&) {
    }
    if (ok) co_return;
    auto connection = manager_ ? manager_->connection() : nullptr;
    // Tells a lost tunnel from a slow one: once the connection is no longer connected the wait
    // ends with tunnelStopped, whereas a connected tunnel that keeps failing runs on to the
    // timeout.
    if (!connection || connection->status() != VPNStatus::connected) {
      throw TivaneError::local(LocalFailure::tunnelStopped);
    }
    auto pause = async::sleep(1);
    co_await pause;
    bool stopped = co_await async::isCancelled();
    if (stopped) throw TaskCancelled();
  }
  throw TivaneError::timeout();
}

Task<void> SystemTunnelController::stop() {
  // Set even when there is nothing to stop, so a disconnect already on its way is not reported as
  // unexpected.
  expectingStop_ = true;
  if (!manager_) co_return;
  auto connection = manager_->connection();
  if (!connection || connection->status() == VPNStatus::disconnected) co_return;
  connection->stopTunnel();
  // The pauses run to the end even when the caller is cancelled: a stop finishes.
  for (int i = 0; i < kStopChecks; ++i) {
    if (connection->status() == VPNStatus::disconnected) continue;
    double until = main_.now() + kStopPause;
    while (main_.now() < until) {
      auto pause = async::sleep(until - main_.now());
      co_await pause;
      bool cancelled = co_await async::isCancelled();
      if (cancelled) break;
    }
  }
}

// This back-end has no separate holding state; a hold is a plain stop.
Task<void> SystemTunnelController::hold() {
  auto stopping = stop();
  co_await std::move(stopping);
}

// Never takes over a tunnel: one left running from before is stopped, and the answer is none in
// every case. A failure to load the preferences also gives none instead of an error.
Task<std::optional<Date>> SystemTunnelController::adoptRunningTunnel() {
  std::vector<std::shared_ptr<VPNManager>> all;
  try {
    auto load = system_.preferences->loadAll();
    all = co_await std::move(load);
  } catch (...) {
    co_return std::nullopt;
  }
  auto m = ours(all);
  if (!m) co_return std::nullopt;
  // Has to be set before stop is called, because stop acts on manager_ and returns at once without
  // it.
  manager_ = m;
  auto connection = m->connection();
  if (connection) {
    VPNStatus s = connection->status();
    if (s == VPNStatus::connecting || s == VPNStatus::connected || s == VPNStatus::reasserting) {
      auto stopping = stop();
      co_await std::move(stopping);
    }
  }
  co_return std::nullopt;
}

}  // namespace tivane::kit
