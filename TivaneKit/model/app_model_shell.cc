// The members the app shell calls. The reads over the account are whole;
// the connection operations are stand-ins that do the least the windows
// need until the connection side brings the real ones: they keep the
// published state consistent and never start a tunnel themselves.

#include <algorithm>

#include "TivaneKit/model/app_model.h"

namespace tivane::kit {

namespace {
using CPhase = ConnectionStatus::Phase;
}

std::vector<Location> AppModel::locations() const {
  return account_ ? account_->supportedLocations() : std::vector<Location>{};
}

std::optional<Location> AppModel::connectedLocation() const {
  if (connection_.phase != CPhase::connecting && connection_.phase != CPhase::connected)
    return std::nullopt;
  if (!connection_.locationId) return std::nullopt;
  for (auto& l : locations()) {
    if (l.id == *connection_.locationId) return l;
  }
  return std::nullopt;
}

std::optional<Location> AppModel::selectedLocation() const {
  const auto all = locations();
  if (all.empty()) return std::nullopt;
  if (selectedLocationId_) {
    for (auto& l : all) {
      if (l.id == *selectedLocationId_) return l;
    }
  }
  if (auto c = connectedLocation()) return c;
  if (hooks.automaticLocation) {
    if (auto pick = hooks.automaticLocation(selectedLocationId_)) {
      for (auto& l : all) {
        if (l.id == *pick) return l;
      }
    }
  }
  return std::nullopt;
}

// Stand-in: no measurements yet.
std::optional<Latency> AppModel::serverLatency() const { return std::nullopt; }
std::optional<Latency> AppModel::rowLatency(const Location&) const { return std::nullopt; }
std::optional<std::string> AppModel::autoDetail() const { return std::nullopt; }
bool AppModel::canTestLatency() const { return false; }
void AppModel::testLatency() {}

bool AppModel::showsSwitchToAuto() const {
  if (!connection_.switchToAutoFrom() || !locationChosen_) return false;
  const bool phaseFits = connection_.phase == CPhase::connecting ||
                         (connection_.phase == CPhase::disconnected && connection_.isError);
  if (!phaseFits) return false;
  const auto all = locations();
  return std::any_of(all.begin(), all.end(), [&](const Location& l) {
    return l.available && l.id != *connection_.switchToAutoFrom();
  });
}

std::optional<std::string> AppModel::tunnelInterface() const {
  if (connection_.phase != CPhase::connected) return std::nullopt;
  return std::string("utun0");
}

void AppModel::latencyViewAppeared() { ++shellLatencyViewers_; }
void AppModel::latencyViewDisappeared() {
  shellLatencyViewers_ = std::max(0, shellLatencyViewers_ - 1);
}

void AppModel::setHelperPrompt(std::optional<HelperPrompt> p) {
  if (p == shellHelperPrompt_) return;
  shellHelperPrompt_ = p;
  announce();
}

// Stand-in: asks for the helper when it is missing and otherwise only says
// that this build cannot connect yet.
async::Task<void> AppModel::connect() {
  Life life = life_;
  if (connection_.phase != CPhase::disconnected) co_return;
  std::optional<HelperPrompt> wanted;
  if (helperSetup) {
    HelperSetupState s = co_await helperSetup->state();
    if (life.expired()) co_return;
    if (s == HelperSetupState::install) wanted = HelperPrompt::install;
    if (s == HelperSetupState::update) wanted = HelperPrompt::update;
  }
  if (!wanted) {
    TunnelAvailability a = co_await tunnel_.availability();
    if (life.expired()) co_return;
    if (a == TunnelAvailability::helperMissing) wanted = HelperPrompt::install;
  }
  if (wanted) {
    setHelperPrompt(wanted);
    co_return;
  }
  ConnectionStatus c = connection_;
  c.setMessage("Connecting is not available in this build yet.");
  c.isError = true;
  setConnection(std::move(c));
}

async::Task<void> AppModel::switchToAuto() {
  setLocationChosen(false);
  pickFastestLocation();
  co_await connect();
}

async::Task<void> AppModel::chooseAuto() {
  if (connection_.phase == CPhase::connecting || connection_.phase == CPhase::disconnecting)
    co_return;
  setLocationChosen(false);
  pickFastestLocation();
  co_return;
}

async::Task<bool> AppModel::chooseLocation(std::string id) {
  const auto all = locations();
  if (std::none_of(all.begin(), all.end(), [&](const Location& l) { return l.id == id; }))
    co_return false;
  if (connection_.phase != CPhase::disconnected) co_return connection_.locationId == id;
  setSelectedLocationId(id);
  setLocationChosen(true);
  co_return true;
}

async::Task<void> AppModel::installHelper() {
  Life life = life_;
  setHelperPrompt(std::nullopt);
  if (!helperSetup || connection_.phase != CPhase::disconnected) co_return;
  try {
    co_await helperSetup->install();
  } catch (...) {
    if (life.expired()) co_return;
    TivaneError e = TivaneError::from(std::current_exception());
    if (e.kind() == TivaneError::Kind::local && e.localFailure() == LocalFailure::cancelled)
      co_return;
    ConnectionStatus c = connection_;
    c.setMessage("The connection helper could not be set up.");
    c.isError = true;
    setConnection(std::move(c));
    co_return;
  }
  if (life.expired()) co_return;
  co_await connect();
}

async::Task<void> AppModel::uninstall() {
  if (!helperSetup) throw TivaneError::local(LocalFailure::helperSetupFailed);
  co_await disconnect(std::nullopt);
  co_await helperSetup->uninstall();
}

// Stand-ins of the system events: a sleep ends the connection, the rest
// only reach the tunnel controller.
async::Task<void> AppModel::systemWillSleep() {
  if (connection_.phase != CPhase::connecting && connection_.phase != CPhase::connected) co_return;
  co_await disconnect(std::nullopt);
}

void AppModel::systemDidWake() {}

void AppModel::networkChanged(bool) { tunnel_.networkDidChange(); }

void AppModel::setScreenVisible(bool visible) {
  if (shellScreenVisible_ == visible) return;
  shellScreenVisible_ = visible;
  tunnel_.setScreenVisible(visible);
}

void AppModel::quitWhileIdle(bool systemShutdown) {
  if (systemShutdown) return;
  cancelReconnectWait();
  defaults_.remove(settings_keys::reconnectLocation);
}

async::Task<void> AppModel::prepareToQuit(bool) { co_await disconnect(std::nullopt); }

}  // namespace tivane::kit
