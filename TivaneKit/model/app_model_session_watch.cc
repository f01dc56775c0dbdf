// What the model does about the machine around it: the system proxy while
// connected, sleep and wake, changes of the network path and whether a
// window of the app is on screen.

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model.h"

namespace tivane::kit {

namespace {
constexpr const char* kAfterWake = "Reconnecting after your computer woke up…";
constexpr const char* kNoInternet =
    "No internet connection. Tivane VPN connects again when it is back.";
constexpr const char* kReconnecting = "Connection lost. Reconnecting…";
constexpr double kAfterWakeSeconds = 3;
constexpr double kNetworkGap = 10;
constexpr double kAccountFreshSeconds = 5;
}  // namespace

// Sleep and wake.

async::Task<void> AppModel::systemWillSleep() { return systemWillSleepRun(life_); }

// Takes the connection down before sleep in one of two ways. With a kept location, traffic is held
// and a reconnect is planned; without one, it ends disconnected with a message. Idle phases need
// neither.
async::Task<void> AppModel::systemWillSleepRun(Life life) {
  using Phase = ConnectionStatus::Phase;
  if (connection_.phase != Phase::connected && connection_.phase != Phase::connecting) co_return;
  watch_.awake = false;
  // A connection with no kept location yet offers its current one, which decides the branch below.
  if (!lifecycle_.keepConnected) conn_.setKeepConnected(connection_.locationId);
  conn_.cancelReconnectWait();
  reliability().sleep();
  // A copy, because the teardown suspends and the kept location may change meanwhile.
  const std::optional<std::string> kept = lifecycle_.keepConnected;
  if (!kept) {
    Diagnostics::note("sleep: disconnecting");
    ConnectionStatus status;
    status.setMessage(ErrorMessages::message(TivaneError::local(LocalFailure::sleep)));
    async::Task<void> t = conn_.tearDown(std::move(status), {.always = true});
    co_await std::move(t);
    if (life.expired()) co_return;
    // The wake may have come during the teardown, when systemDidWake could find a phase it does
    // not act on, so it is run again here.
    if (watch_.awake) systemDidWake();
    co_return;
  }
  Diagnostics::note("sleep: holding traffic");
  const std::string text = L10n::tr(kAfterWake);
  ConnectionStatus status;
  status.phase = Phase::connecting;
  status.locationId = kept;
  status.setMessage(text);
  async::Task<void> t = conn_.tearDown(std::move(status), {.always = true, .holding = true});
  co_await std::move(t);
  if (life.expired()) co_return;
  // If the user picked another location or disconnected during the teardown, that newer state
  // stands and no reconnect is planned.
  if (lifecycle_.keepConnected != kept || connection_.phase != Phase::connecting) co_return;
  lifecycle_.reconnectTries = 0;
  conn_.scheduleReconnect(text, kAfterWakeSeconds, std::nullopt);
  if (watch_.awake) systemDidWake();
}

// Restarts the series from its first try, but only from rest or from a wait. A connecting phase
// with no wait pending is work in progress, such as the teardown for sleep, which repeats this
// call itself when it finishes.
void AppModel::systemDidWake() {
  using Phase = ConnectionStatus::Phase;
  reliability().wake();
  watch_.awake = true;
  if (!lifecycle_.keepConnected) return;
  const bool waiting = lifecycle_.reconnectAt.has_value() || lifecycle_.waitingForNetwork;
  if (!(connection_.phase == Phase::disconnected ||
        (connection_.phase == Phase::connecting && waiting)))
    return;
  lifecycle_.reconnectTries = 0;
  conn_.scheduleReconnect(L10n::tr(kAfterWake), kAfterWakeSeconds, std::nullopt);
}

// Network path.

void AppModel::networkChanged(bool available) {
  // Repeated offline reports stop here. Repeated online ones go on, since one network may have
  // replaced another.
  if (!available && !lifecycle_.online) return;
  lifecycle_.online = available;
  tunnel_.networkDidChange();
  if (available) {
    scheduleNetworkAsk(networkDelays.afterNetworkChange);
    const Date now = clock();
    // The account is reloaded quietly unless a refresh is running or the last check is under 5
    // seconds old, so a burst of path changes does not cause a burst of requests.
    if (phase_ == Phase::signedIn && accountUpdatesEnabled && !accountPart_.isRefreshing() &&
        (!account_ ||
         now.seconds - accountPart_.accountCheckedAt().seconds >= kAccountFreshSeconds)) {
      spawnTracked(loadAccount({.quiet = true}));
    }
    if (lifecycle_.waitingForNetwork) {
      lifecycle_.waitingForNetwork = false;
      // The time spent offline does not count towards the new series.
      lifecycle_.reconnectSince = clock();
      lifecycle_.networkFailures = 0;
      const Date at = clock();
      // Keeps 10 seconds between attempts. With the last one at 100 and now at 104, the next is
      // due at 110 and armed for 6 seconds; with now at 130 it is due at once.
      const Date due{std::max(lifecycle_.lastReconnectAttempt.seconds + kNetworkGap, at.seconds)};
      lifecycle_.reconnectAt = due;
      auto status = connection_;
      status.setMessage(L10n::tr(kReconnecting));
      setConnection(std::move(status));
      conn_.armReconnect(due.seconds - at.seconds);
      return;
    }
    if (lifecycle_.reconnectAt) {
      const Date at = clock();
      const Date candidate{
          std::max(lifecycle_.lastReconnectAttempt.seconds + kNetworkGap, at.seconds)};
      // A network change may only bring the attempt forward. With the last one at 100, now at 105
      // and a due time of 160, it moves to 110; a due time of 107 stays.
      if (candidate.seconds < lifecycle_.reconnectAt->seconds) {
        lifecycle_.reconnectAt = candidate;
        conn_.armReconnect(candidate.seconds - at.seconds);
      }
    }
    return;
  }
  // Endpoint failures and the lease's network were noted on the network just lost, so they are
  // dropped with it.
  if (lifecycle_.endpointFailures.network) {
    lifecycle_.endpointFailures.network.reset();
    lifecycle_.endpointFailures.failed.clear();
  }
  lifecycle_.leaseNetwork.reset();
  // Only a planned reconnect is turned into a wait for the network; other phases keep their
  // status.
  if (!lifecycle_.reconnectAt) return;
  conn_.cancelReconnectWait();
  lifecycle_.waitingForNetwork = true;
  auto status = connection_;
  status.setMessage(L10n::tr(kNoInternet));
  setConnection(std::move(status));
  Diagnostics::note("reconnecting: waiting for a network");
}

// Windows on screen.

void AppModel::setScreenVisible(bool visible) {
  // Only real changes reach the tunnel. A window that appears while connected also starts the
  // proxy watch again.
  if (visible == watch_.screenVisible) return;
  watch_.screenVisible = visible;
  tunnel_.setScreenVisible(visible);
  if (visible && connection_.phase == ConnectionStatus::Phase::connected) watch_.watchProxy();
}

std::optional<std::string> AppModel::tunnelInterface() const {
  if (connection_.phase != ConnectionStatus::Phase::connected) return std::nullopt;
  return tunnel_.interfaceName();
}

}  // namespace tivane::kit
