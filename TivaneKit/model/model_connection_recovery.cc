// A connection in trouble: the tunnel's reports, a lost connection, the
// reconnect series with its waits and its give-up, holding traffic and
// quitting.

#include <algorithm>
#include <cmath>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/model_connection.h"
#include "TivaneKit/reliability_code.h"

namespace tivane::kit {

namespace async = platform::async;

namespace {

using CPhase = ConnectionStatus::Phase;

constexpr const char* kLost = "Connection lost. Reconnecting…";
// %1$@ takes the name of the location being left and %2$@ the one being tried next; the arguments
// must be passed in that order.
constexpr const char* kSwitching = "%1$@ is unavailable right now. Switching to %2$@…";
constexpr const char* kNoInternet =
    "No internet connection. Tivane VPN connects again when it is back.";
constexpr const char* kFinishSetup = "Click Connect to finish setting up Tivane VPN.";

// The waits between tries show this phase too, not just the tries themselves. reconnectIfDueRun
// gives up its turn when the phase is anything else, so a pending wait depends on it.
ConnectionStatus connecting(const std::optional<std::string>& location,
                            const std::string& message) {
  ConnectionStatus s;
  s.phase = CPhase::connecting;
  s.locationId = location;
  s.setMessage(message);
  return s;
}

bool isLocal(const TivaneError& e, LocalFailure f) {
  return e.kind() == TivaneError::Kind::local && e.localFailure() == f;
}

std::string waits(int n) { return std::to_string(n) + (n == 1 ? " wait" : " waits"); }

// What a later try may cure: what a retry can help, and a helper that did
// not answer.
bool worthAnotherTry(const TivaneError& e) {
  // Wider than the test in connectionLostRun, which asks retryCanHelp alone. This one judges a
  // failed try inside a running series.
  return ReconnectPolicy::retryCanHelp(e) || isLocal(e, LocalFailure::helperMissing);
}

}  // namespace

// The lambdas capture this without owning it, so the hooks must not be called once this object is
// gone.
void ModelConnection::installHooks() {
  setup_.hooks.disconnect = [this]() { return disconnect(std::nullopt); };
  setup_.hooks.scheduleReconnect = [this](const std::string& message, double after) {
    scheduleReconnect(message, after, std::nullopt);
  };
  setup_.hooks.automaticLocation =
      [this](const std::optional<std::string>& current) -> std::optional<std::string> {
    auto l = automaticLocation({}, current);
    if (!l) return std::nullopt;
    return l->id;
  };
  setup_.hooks.connectionLost = [this](TivaneError e) { return connectionLost(std::move(e)); };
  setup_.hooks.tunnelHealthChanged = [this](std::optional<TunnelHealth> h) {
    tunnelHealthChanged(h);
  };
  setup_.hooks.rejectEndpoint = [this](std::optional<std::string> server) {
    return rejectEndpoint(std::move(server));
  };
  setup_.hooks.healthReported = [this](std::string word) {
    return healthReported(std::move(word));
  };
  setup_.hooks.deliveryDegraded = [this] { return lifecycle_.deliveryDegraded; };
  setup_.hooks.sendReliabilityIfDue = [this] { sendReliabilityIfDue(); };
  setup_.hooks.revoked = [this] { reliability().revoked(); };
  setup_.hooks.userDisconnected = [this] { reliability().userDisconnected(); };
}

// The tunnel's reports.

async::Task<bool> ModelConnection::rejectEndpoint(std::optional<std::string> server) {
  // The life is passed by value so that it sits in the coroutine's own frame. It can then be
  // tested after a suspension even if this object was destroyed meanwhile.
  return rejectEndpointRun(model_.life(), std::move(server));
}

async::Task<bool> ModelConnection::rejectEndpointRun(Life life, std::optional<std::string> server) {
  // Generation and lease network are read before the suspension. stopSeries raises the generation,
  // so a report that was still waiting when a series ended returns false and marks nothing.
  const uint64_t run = lifecycle_.generation;
  const auto network = lifecycle_.leaseNetwork;
  async::Task<std::optional<std::string>> ask = model_.tunnel().networkScope();
  std::optional<std::string> scope = co_await std::move(ask);
  if (life.expired() || lifecycle_.generation != run) co_return false;
  // The failed endpoints belong to one network. A changed scope empties the list before the checks
  // below, so this happens even for a report that is then turned down.
  if (lifecycle_.endpointFailures.network != scope) {
    lifecycle_.endpointFailures.network = scope;
    lifecycle_.endpointFailures.failed.clear();
  }
  if (!lifecycle_.online) co_return false;
  // Two empty optionals compare equal, so both must be tested for a value first. Otherwise an
  // unknown network would count as a match.
  if (!scope || !network || scope != network) co_return false;
  if (!server) co_return false;
  lifecycle_.endpointFailures.reject(server, model_.now());
  // The location is marked as well as the endpoint, until now plus kMarkSeconds. These marks are
  // also tied to one network and cleared when it changes; a repeated rejection overwrites the old
  // deadline and so extends it.
  if (model_.connection().locationId) {
    if (lifecycle_.unreachable.network != scope) {
      lifecycle_.unreachable.network = scope;
      lifecycle_.unreachable.until.clear();
    }
    lifecycle_.unreachable.until[*model_.connection().locationId] =
        model_.now() + UnreachableLocations::kMarkSeconds;
  }
  co_return true;
}

async::Task<void> ModelConnection::healthReported(std::string word) {
  return healthReportedRun(model_.life(), std::move(word));
}

async::Task<void> ModelConnection::healthReportedRun(Life life, std::string word) {
  // Set ahead of the suspension and of the attempt check, so the flag is raised even when there is
  // no attempt to record against.
  if (word == "degraded" && model_.connection().phase == CPhase::connected)
    lifecycle_.deliveryDegraded = true;
  if (word != "degraded" && word != "failed") co_return;
  if (model_.connection().phase != CPhase::connected || !lifecycle_.attempt) co_return;
  // A copy, because lifecycle_.attempt can be replaced or cleared while the network scope is being
  // fetched.
  const NetworkHistory::Attempt noted = *lifecycle_.attempt;
  async::Task<std::optional<std::string>> ask = model_.tunnel().networkScope();
  std::optional<std::string> scope = co_await std::move(ask);
  if (life.expired()) co_return;
  auto key = NetworkHistory::key(scope);
  // The outcome counts only if the network is still the attempt's own and the current attempt has
  // the same network, location and start time. A late report is thus not charged to a newer
  // attempt.
  if (key != noted.network || !lifecycle_.attempt || lifecycle_.attempt->network != noted.network ||
      lifecycle_.attempt->location != noted.location || lifecycle_.attempt->at != noted.at)
    co_return;
  record(word == "degraded" ? NetworkHistory::Outcome::slow : NetworkHistory::Outcome::fail, noted);
}

async::Task<void> ModelConnection::connectionLost(TivaneError error) {
  return connectionLostRun(model_.life(), std::move(error));
}

// A loss ends in one of three ways: the device was removed, a reconnect series starts, or the
// connection closes with the error shown. The series needs both a location to keep and an error
// that a retry can help.
async::Task<void> ModelConnection::connectionLostRun(Life life, TivaneError error) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  noteDrop(error);
  if (error.kind() == TivaneError::Kind::api && error.code() == "DEVICE_REVOKED") {
    Diagnostics::note("connection lost: this device was removed");
    async::Task<void> removed = model_.deviceRemoved();
    co_await std::move(removed);
    co_return;
  }
  if (lifecycle_.keepConnected && ReconnectPolicy::retryCanHelp(error)) {
    Diagnostics::note("connection lost: " + Diagnostics::code(error) + ", reconnecting");
    std::string message = L10n::tr(kLost);
    lifecycle_.autoMoveFrom.reset();
    // The move is only announced here. The flag left in autoMoveFrom makes reconnectIfDueRun pick
    // again when the wait is over, so the location it takes can differ from the one named in this
    // message.
    if (isLocal(error, LocalFailure::locationDown) && !setup_.locationChosen) {
      if (auto lost = connectedLocation()) {
        if (auto next = automaticLocation({lost->id}, std::nullopt)) {
          lifecycle_.autoMoveFrom = lost->id;
          message = L10n::tr(kSwitching, {lost->displayName(), next->displayName()});
        }
      }
    }
    async::Task<void> down = tearDown(connecting(lifecycle_.keepConnected, message),
                                      {.always = true, .recovering = true, .holding = true});
    co_await std::move(down);
    if (life.expired()) co_return;
    // Zero tries tells scheduleReconnect that a new series begins, which restarts the give-up
    // clock and takes the first delay of the policy.
    lifecycle_.reconnectTries = 0;
    lifecycle_.networkFailures = 0;
    scheduleReconnect(message, std::nullopt, std::nullopt);
    co_return;
  }
  Diagnostics::note("connection lost: " + Diagnostics::code(error));
  async::Task<void> t = disconnect(error);
  co_await std::move(t);
}

// A try is counted when its wait is armed, not when it runs: the first wait uses delay(0) and
// leaves the count at 1, the next uses delay(1). A given after replaces both delay and jitter but
// still counts.
void ModelConnection::scheduleReconnect(const std::string& message, std::optional<double> after,
                                        std::optional<std::string> switchToAutoFrom) {
  if (!lifecycle_.keepConnected) return;
  const Date now = model_.now();
  if (lifecycle_.reconnectTries == 0) lifecycle_.reconnectSince = now;
  // Without a network no timer is armed and the count stays as it is. The caller's message gives
  // way to the no-internet text, and waitingForNetwork marks the series as paused.
  if (!lifecycle_.online) {
    cancelReconnectWait();
    lifecycle_.waitingForNetwork = true;
    model_.setConnection(connecting(lifecycle_.keepConnected, L10n::tr(kNoInternet)));
    return;
  }
  const double wait =
      after ? *after : setup_.retryJitter(ReconnectPolicy::delay(lifecycle_.reconnectTries));
  // Must be set before the wait is armed, since reconnectIfDueRun does nothing when reconnectAt is
  // empty.
  lifecycle_.reconnectAt = now + wait;
  ++lifecycle_.reconnectTries;
  ConnectionStatus next = connecting(lifecycle_.keepConnected, message);
  next.setSwitchToAutoFrom(std::move(switchToAutoFrom));
  model_.setConnection(std::move(next));
  armReconnect(wait);
}

// self is a bare pointer, so it may be touched only after the life check that follows the sleep.
async::Task<void> ModelConnection::reconnectAfter(ModelConnection* self, Life life,
                                                  std::function<async::Task<void>(double)> sleep,
                                                  double seconds) {
  try {
    if (sleep) {
      async::Task<void> t = sleep(seconds);
      co_await std::move(t);
    } else {
      co_await async::sleep(seconds);
    }
  } catch (...) {
    // A sleep that throws ends the wait without a try.
    co_return;
  }
  // Asked separately because a sleep may also return normally after the task was cancelled, and a
  // replaced wait must not start a try.
  bool cancelled = co_await async::isCancelled();
  if (cancelled || life.expired()) co_return;
  async::Task<void> t = self->reconnectIfDue();
  co_await std::move(t);
}

void ModelConnection::armReconnect(double seconds) {
  // One wait at a time: arming a new one cancels the one before.
  if (lifecycle_.reconnectTask) (*lifecycle_.reconnectTask)->cancel();
  auto cancel = std::make_shared<async::CancelState>();
  model_.track(cancel);
  // Stored before the spawn. If the task got to run first, reconnectIfDueRun would clear the
  // reference and this line would then put a finished one back.
  lifecycle_.reconnectTask = cancel;
  async::spawn(model_.executor(),
               reconnectAfter(this, model_.life(), setup_.reconnectSleep, seconds), cancel);
}

async::Task<void> ModelConnection::reconnectIfDue() { return reconnectIfDueRun(model_.life()); }

// Ends the series for good, the hold with it.
async::Task<void> ModelConnection::stopSeries(Life life, ConnectionStatus shown) {
  // All series state is cleared before the tunnel stop suspends, so code running meanwhile finds
  // no series to continue. The final status appears only once the stop has returned.
  cancelReconnectWait();
  setKeepConnected(std::nullopt);
  lifecycle_.reconnectTries = 0;
  lifecycle_.networkFailures = 0;
  lifecycle_.autoMoveFrom.reset();
  ++lifecycle_.generation;
  lifecycle_.tunnelIntent = TunnelIntent::stopped;
  async::Task<void> s = model_.tunnel().stop();
  co_await std::move(s);
  if (life.expired()) co_return;
  model_.setConnection(std::move(shown));
}

async::Task<void> ModelConnection::reconnectIfDueRun(Life life) {
  if (life.expired()) co_return;
  // 1.
  const std::optional<std::string> location = lifecycle_.keepConnected;
  // The wait can end after the series was stopped or the phase has moved on. reconnectAt works as
  // a ticket for one try: it is cleared below, so a second call for the same wait returns here.
  if (!location || !lifecycle_.reconnectAt || model_.connection().phase != CPhase::connecting)
    co_return;
  // 2.
  std::optional<SavedSession> session = model_.savedSession();
  if (!session) {
    async::Task<void> t = stopSeries(life, ConnectionStatus{});
    co_await std::move(t);
    if (life.expired()) co_return;
    model_.showSignedOut();
    co_return;
  }
  // 3. The try runs inside the armed task: drop the reference, do not cancel.
  lifecycle_.reconnectAt.reset();
  // If the reference stayed, the scheduleReconnect at the end of this run would reach armReconnect
  // and cancel the very task it is running in.
  lifecycle_.reconnectTask.reset();
  lifecycle_.lastReconnectAttempt = model_.now();
  reliability().attemptStarted(ReliabilityOrigin::auto_);
  // Asked after the suspensions in steps 4 and 6. False means that the series ended, changed
  // location, was armed again or went offline meanwhile, and this run must then leave the state
  // alone.
  auto unchanged = [&] {
    return !life.expired() && lifecycle_.keepConnected == location &&
           model_.connection().phase == CPhase::connecting && !lifecycle_.reconnectAt &&
           !lifecycle_.waitingForNetwork;
  };
  // 4.
  if (setup_.helperSetup) {
    async::Task<HelperSetupState> ask = setup_.helperSetup->state();
    HelperSetupState state = co_await std::move(ask);
    if (!unchanged()) co_return;
    // Waiting does not finish a setup, so any state but ready ends the series. Only
    // notInApplications is shown as an error; the others show a plain prompt to click Connect.
    if (state != HelperSetupState::ready) {
      ConnectionStatus shown;
      if (state == HelperSetupState::notInApplications) {
        shown.setMessage(
            ErrorMessages::message(TivaneError::local(LocalFailure::notInApplications)));
        shown.isError = true;
      } else {
        shown.setMessage(L10n::tr(kFinishSetup));
      }
      async::Task<void> t = stopSeries(life, std::move(shown));
      co_await std::move(t);
      if (life.expired()) co_return;
      Diagnostics::note("reconnecting stopped: the helper needs setting up");
      noteHelperStopped(state);
      co_return;
    }
  }
  // 5.
  const int tries = lifecycle_.reconnectTries;
  const std::string waitText = model_.connection().message().value_or(L10n::tr(kLost));
  // 6.
  if (!model_.account()) {
    // The result of the load is not looked at here. If the account is still missing and no place
    // is found, step 9 treats that as a network failure, which keeps its own wording.
    async::Task<void> load = model_.loadAccount({});
    co_await std::move(load);
    if (!unchanged()) co_return;
  }
  // 7.
  std::optional<Location> place;
  for (const auto& l : locations()) {
    if (l.id == *location) {
      place = l;
      break;
    }
  }
  // True when the location to keep is still the one that went down. The flag is cleared at once,
  // so it forces a move for a single try.
  const bool wasAutoMove = lifecycle_.autoMoveFrom == location;
  lifecycle_.autoMoveFrom.reset();
  std::optional<std::string> switchNote;
  // A location the user chose is never swapped. Otherwise a new pick is sought when the old one
  // has left the list, is unavailable or was just lost; if there is no pick, the try goes on with
  // whatever place holds.
  if (!setup_.locationChosen && (!place || !place->available || wasAutoMove)) {
    if (auto pick = automaticLocation({*location}, std::nullopt)) {
      const std::string fromName =
          place ? place->displayName() : Formatting::locationName(*location);
      switchNote = L10n::tr(kSwitching, {fromName, pick->displayName()});
      place = pick;
      model_.setSelectedLocationId(pick->id);
    }
  }
  // 8, 9.
  TivaneError failure = TivaneError::network();
  if (place) {
    // Without a switch the text of the wait is passed on, so the message need not change when the
    // try starts.
    async::Task<std::optional<TivaneError>> opened =
        openRun(life, *place, *session,
                switchNote ? switchNote : std::optional<std::string>(waitText), {}, 0, switchNote);
    std::optional<TivaneError> result = co_await std::move(opened);
    if (life.expired()) co_return;
    // A cancelled open schedules nothing and reports nothing.
    if (result && isLocal(*result, LocalFailure::cancelled)) co_return;
    if (!result) {
      Diagnostics::note("reconnected after " + waits(tries));
      lifecycle_.networkFailures = 0;
      co_return;
    }
    failure = *result;
  } else {
    // With an account loaded, the missing place is a matter of choosing one; without an account
    // the cause is taken to be the network. lastFailure is overwritten so that the tests below do
    // not read the result of an earlier try.
    failure =
        model_.account() ? TivaneError::local(LocalFailure::chooseGateway) : TivaneError::network();
    lifecycle_.lastFailure = LastFailure{!model_.account(), std::nullopt};
  }
  // 10.
  if (!lifecycle_.keepConnected || model_.connection().phase != CPhase::connecting) co_return;
  const bool curable = worthAnotherTry(failure);
  // Measured from the first wait of the series and checked only after a failed try, so a try begun
  // just before the limit still runs to its end.
  const bool tooLong = model_.now() - lifecycle_.reconnectSince >= ReconnectPolicy::giveUpAfter;
  if (!curable || tooLong) {
    Diagnostics::note("reconnecting stopped after " + waits(tries) + ": " +
                      Diagnostics::code(failure));
    // Comes before stopSeries, which replaces the connection status that the location is read
    // from.
    reliability().gaveUp(std::nullopt, ReliabilityCode::of(failure),
                         model_.connection().locationId);
    ConnectionStatus shown;
    shown.setMessage(lifecycle_.lastFailure.blocked ? *lifecycle_.lastFailure.blocked
                                                    : ErrorMessages::message(failure));
    shown.isError = true;
    // Automatic choice is offered only where the user picked the location and the failure is a
    // blocked one or has a no-server code.
    if (place && setup_.locationChosen &&
        (lifecycle_.lastFailure.blocked ||
         (failure.kind() == TivaneError::Kind::api &&
          RecoveryMessages::noServerCodes().count(failure.code()))))
      shown.setSwitchToAutoFrom(place->id);
    async::Task<void> t = stopSeries(life, std::move(shown));
    co_await std::move(t);
    if (life.expired()) co_return;
    // A 401 signs the user out, but only after the series and the tunnel have been stopped.
    if (failure.kind() == TivaneError::Kind::api && failure.status() == 401) {
      async::Task<void> out = model_.signOut();
      co_await std::move(out);
    }
    co_return;
  }
  // Counts network failures and timeouts in a row; any other failure sets the count back to zero.
  if (failure.kind() == TivaneError::Kind::network ||
      failure.kind() == TivaneError::Kind::timeout) {
    ++lifecycle_.networkFailures;
  } else {
    lifecycle_.networkFailures = 0;
  }
  std::optional<std::string> serviceText;
  if (!lifecycle_.lastFailure.blocked && setup_.locationChosen &&
      failure.kind() == TivaneError::Kind::api &&
      RecoveryMessages::noServerCodes().count(failure.code()))
    serviceText = ErrorMessages::message(failure);
  // The most specific text wins: a blocked message, then a no-server failure, then the fixed
  // lines. While online, the first and second network failure in a row show reconnecting, or
  // accountUnreachable if lastFailure.accountService is set; the third shows wifiSignIn.
  RecoveryMessages::WaitLine line = RecoveryMessages::Fixed::reconnecting;
  bool offersAuto = false;
  if (lifecycle_.lastFailure.blocked) {
    line = RecoveryMessages::Announcement{*lifecycle_.lastFailure.blocked};
    offersAuto = true;
  } else if (serviceText) {
    line = RecoveryMessages::Failure{*serviceText};
    offersAuto = true;
  } else if (!lifecycle_.online ||
             (lifecycle_.networkFailures < 3 && !lifecycle_.lastFailure.accountService)) {
    line = RecoveryMessages::Fixed::reconnecting;
  } else if (lifecycle_.networkFailures < 3) {
    line = RecoveryMessages::Fixed::accountUnreachable;
  } else {
    line = RecoveryMessages::Fixed::wifiSignIn;
  }
  std::optional<std::string> switchFrom;
  if (offersAuto && place) switchFrom = place->id;
  // With no fixed wait given, the delay comes from the policy and the count already raised for
  // this series.
  scheduleReconnect(RecoveryMessages::text(line), std::nullopt, switchFrom);
}

// Holding and quitting.

async::Task<void> ModelConnection::holdTunnel() { return holdTunnelRun(model_.life()); }

async::Task<void> ModelConnection::holdTunnelRun(Life life) {
  // Set before the suspension, so code that runs while the hold is being put in place already sees
  // the intent.
  lifecycle_.tunnelIntent = TunnelIntent::held;
  async::Task<void> h = model_.tunnel().hold();
  co_await std::move(h);
  if (life.expired()) co_return;
  dropConnectionsSoon();
}

// On a system shutdown nothing is touched, so a stored reconnect location stays in the settings.
// On an ordinary quit both the series and that stored location are dropped.
void ModelConnection::quitWhileIdle(bool systemShutdown) {
  if (systemShutdown) return;
  cancelReconnectWait();
  setKeepConnected(std::nullopt);
  lifecycle_.reconnectTries = 0;
  lifecycle_.networkFailures = 0;
  lifecycle_.autoMoveFrom.reset();
  model_.settingsStore().remove(settings_keys::reconnectLocation);
}

async::Task<void> ModelConnection::prepareToQuit(bool systemShutdown) {
  return prepareToQuitRun(model_.life(), systemShutdown);
}

async::Task<void> ModelConnection::prepareToQuitRun(Life life, bool systemShutdown) {
  if (life.expired()) co_return;
  // Read before the disconnect, which may clear it. The location in use comes first; the stored
  // one serves when there is none.
  std::optional<std::string> keep =
      lifecycle_.keepConnected ? lifecycle_.keepConnected
                               : model_.settingsStore().text(settings_keys::reconnectLocation);
  if (systemShutdown) reliability().shutdown();
  async::Task<void> t = disconnect(std::nullopt);
  co_await std::move(t);
  if (life.expired()) co_return;
  // Written back after the disconnect so that the disconnect cannot undo it, and only for a system
  // shutdown. With no location in use or stored, nothing is written.
  if (systemShutdown && keep) model_.settingsStore().set(settings_keys::reconnectLocation, *keep);
}

}  // namespace tivane::kit
