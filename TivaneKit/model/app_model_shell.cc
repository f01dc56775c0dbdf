// The members the app shell calls that the session side has yet to bring:
// stand-ins that do the least the windows need and keep the published
// state consistent.

#include <algorithm>

#include "TivaneKit/model/app_model.h"

namespace tivane::kit {

namespace {
using CPhase = ConnectionStatus::Phase;
}

// Stand-in: no measurements yet.
std::optional<Latency> AppModel::rowLatency(const Location&) const { return std::nullopt; }
bool AppModel::canTestLatency() const { return false; }
void AppModel::testLatency() {}

std::optional<std::string> AppModel::tunnelInterface() const {
  if (connection_.phase != CPhase::connected) return std::nullopt;
  return std::string("utun0");
}

void AppModel::latencyViewAppeared() { ++shellLatencyViewers_; }
void AppModel::latencyViewDisappeared() {
  shellLatencyViewers_ = std::max(0, shellLatencyViewers_ - 1);
}

void AppModel::dismissHelperPrompt() {
  if (!helperPrompt_) return;
  helperPrompt_.reset();
  announce();
}

async::Task<void> AppModel::installHelper() {
  Life life = life_;
  dismissHelperPrompt();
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

}  // namespace tivane::kit
