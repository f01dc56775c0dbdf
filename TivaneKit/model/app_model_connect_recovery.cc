// A connection in trouble: the tunnel's reports, a lost connection, the
// reconnect series with its waits and its give-up, holding traffic and
// quitting.

#include <algorithm>
#include <cmath>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/reliability_code.h"

namespace tivane::kit {

namespace {

using CPhase = ConnectionStatus::Phase;

constexpr const char* kLost = "Connection lost. Reconnecting…";
// The first argument is the location being left, the second the one moved to.
constexpr const char* kSwitching = "%1$@ is unavailable right now. Switching to %2$@…";
constexpr const char* kNoInternet =
    "No internet connection. Tivane VPN connects again when it is back.";
constexpr const char* kFinishSetup = "Click Connect to finish setting up Tivane VPN.";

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

// Gives "1 wait", but "0 waits" and "2 waits".
std::string waits(int n) { return std::to_string(n) + (n == 1 ? " wait" : " waits"); }

// What a later try may cure: what a retry can help, and a helper that did
// not answer.
bool worthAnotherTry(const TivaneError& e) {
  return ReconnectPolicy::retryCanHelp(e) || isLocal(e, LocalFailure::helperMissing);
}

}  // namespace

// The hooks capture this as a plain pointer, so they must not be called once the model is gone.
void AppModel::installConnectionHooks() {
  hooks.disconnect = [this]() { return disconnect(std::nullopt); };
  hooks.scheduleReconnect = [this](const std::string& message, double after) {
    scheduleReconnect(message, after, std::nullopt);
  };
  hooks.automaticLocation =
      [this](const std::optional<std::string>& current) -> std::optional<std::string> {
    auto l = automaticLocation({}, current);
    if (!l) return std::nullopt;
    return l->id;
  };
  hooks.connectionLost = [this](TivaneError e) { return connectionLost(std::move(e)); };
  hooks.tunnelHealthChanged = [this](std::optional<TunnelHealth> h) { tunnelHealthChanged(h); };
  hooks.rejectEndpoint = [this](std::optional<std::string> server) {
    return rejectEndpoint(std::move(server));
  };
  hooks.healthReported = [this](std::string word) { return healthReported(std::move(word)); };
  hooks.deliveryDegraded = [this] { return lifecycle_.deliveryDegraded; };
  hooks.sendReliabilityIfDue = [this] { sendReliabilityIfDue(); };
  hooks.revoked = [this] { reliability().revoked(); };
  hooks.userDisconnected = [this] { reliability().userDisconnected(); };
}

// The tunnel's reports.

async::Task<bool> AppModel::rejectEndpoint(std::optional<std::string> server) {
  return rejectEndpointRun(life_, std::move(server));
}

// Returns true only if the server was recorded as failed. A report that arrives offline, after a
// newer run began or from another network says nothing about the server here, so it is turned
// down.
async::Task<bool> AppModel::rejectEndpointRun(Life life, std::optional<std::string> server) {
  // Taken before the suspension, to compare the run and network the report belongs to with what
  // holds afterwards.
  const uint64_t run = lifecycle_.generation;
  const auto network = lifecycle_.leaseNetwork;
  async::Task<std::optional<std::string>> ask = tunnel_.networkScope();
  std::optional<std::string> scope = co_await std::move(ask);
  if (life.expired() || lifecycle_.generation != run) co_return false;
  // The failures belong to one network. A change of scope empties the list even if the report
  // itself is then turned down.
  if (lifecycle_.endpointFailures.network != scope) {
    lifecycle_.endpointFailures.network = scope;
    lifecycle_.endpointFailures.failed.clear();
  }
  if (!lifecycle_.online) co_return false;
  // Two missing scopes would compare equal, so each is tested for presence first.
  if (!scope || !network || scope != network) co_return false;
  if (!server) co_return false;
  lifecycle_.endpointFailures.reject(server, clock());
  if (connection_.locationId) {
    if (lifecycle_.unreachable.network != scope) {
      lifecycle_.unreachable.network = scope;
      lifecycle_.unreachable.until.clear();
    }
    // A repeated failure overwrites the mark, so its time counts from the latest one.
    lifecycle_.unreachable.until[*connection_.locationId] =
        clock() + UnreachableLocations::kMarkSeconds;
  }
  co_return true;
}

async::Task<void> AppModel::healthReported(std::string word) {
  return healthReportedRun(life_, std::move(word));
}

// Words other than "degraded" and "failed" are ignored. The degraded flag is set before the first
// suspension, so it holds even if the history entry is dropped later.
async::Task<void> AppModel::healthReportedRun(Life life, std::string word) {
  if (word == "degraded" && connection_.phase == CPhase::connected)
    lifecycle_.deliveryDegraded = true;
  if (word != "degraded" && word != "failed") co_return;
  if (connection_.phase != CPhase::connected || !lifecycle_.attempt) co_return;
  // A copy of the attempt the report is about. After the wait it must still match in network,
  // location and start time; a second attempt at the same place differs in its time, and the
  // report is not charged to it.
  const NetworkHistory::Attempt noted = *lifecycle_.attempt;
  async::Task<std::optional<std::string>> ask = tunnel_.networkScope();
  std::optional<std::string> scope = co_await std::move(ask);
  if (life.expired()) co_return;
  auto key = NetworkHistory::key(scope);
  if (key != noted.network || !lifecycle_.attempt || lifecycle_.attempt->network != noted.network ||
      lifecycle_.attempt->location != noted.location || lifecycle_.attempt->at != noted.at)
    co_return;
  record(word == "degraded" ? NetworkHistory::Outcome::slow : NetworkHistory::Outcome::fail, noted);
}

async::Task<void> AppModel::connectionLost(TivaneError error) {
  return connectionLostRun(life_, std::move(error));
}

// Three ways out: a removed device, a reconnect series for errors a retry can help, or a plain
// disconnect that shows the error.
async::Task<void> AppModel::connectionLostRun(Life life, TivaneError error) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  noteDrop(error);
  // Tested ahead of the retry branch, so a removed device does not enter a reconnect series.
  if (error.kind() == TivaneError::Kind::api && error.code() == "DEVICE_REVOKED") {
    Diagnostics::note("connection lost: this device was removed");
    async::Task<void> removed = deviceRemoved();
    co_await std::move(removed);
    co_return;
  }
  if (lifecycle_.keepConnected && ReconnectPolicy::retryCanHelp(error)) {
    Diagnostics::note("connection lost: " + Diagnostics::code(error) + ", reconnecting");
    std::string message = L10n::tr(kLost);
    lifecycle_.autoMoveFrom.reset();
    // Only Auto may leave a location that is down. If "a" is lost and "b" is next, autoMoveFrom
    // becomes "a" while keepConnected is left alone; the first due try sees that the two match and
    // moves away. The name in the message is a forecast, as the pick is made again then.
    if (isLocal(error, LocalFailure::locationDown) && !locationChosen_) {
      if (auto lost = connectedLocation()) {
        if (auto next = automaticLocation({lost->id}, std::nullopt)) {
          lifecycle_.autoMoveFrom = lost->id;
          message = L10n::tr(kSwitching, {lost->displayName(), next->displayName()});
        }
      }
    }
    // The status stays at connecting through the teardown, since a due try does nothing in another
    // phase.
    async::Task<void> down = tearDown(connecting(lifecycle_.keepConnected, message),
                                      {.always = true, .recovering = true, .holding = true});
    co_await std::move(down);
    if (life.expired()) co_return;
    // With the count at zero, scheduleReconnect() also restarts the clock that decides when to
    // give up.
    lifecycle_.reconnectTries = 0;
    lifecycle_.networkFailures = 0;
    scheduleReconnect(message, std::nullopt, std::nullopt);
    co_return;
  }
  Diagnostics::note("connection lost: " + Diagnostics::code(error));
  async::Task<void> t = disconnect(error);
  co_await std::move(t);
}

// Arms the next wait, and does nothing unless a location is to be kept. A given delay is used
// exactly; nullopt means the policy's delay with jitter.
void AppModel::scheduleReconnect(const std::string& message, std::optional<double> after,
                                 std::optional<std::string> switchToAutoFrom) {
  if (!lifecycle_.keepConnected) return;
  const Date now = clock();
  // The start of the series is set while no try has been counted, and later waits leave it alone.
  if (lifecycle_.reconnectTries == 0) lifecycle_.reconnectSince = now;
  // Offline there is no timer and no try is counted. The caller's message and its offer of Auto
  // give way to the no-internet text.
  if (!lifecycle_.online) {
    cancelReconnectWait();
    lifecycle_.waitingForNetwork = true;
    setConnection(connecting(lifecycle_.keepConnected, L10n::tr(kNoInternet)));
    return;
  }
  // The count is read before it goes up: the first wait uses delay(0), the second delay(1).
  const double wait =
      after ? *after : retryJitter(ReconnectPolicy::delay(lifecycle_.reconnectTries));
  lifecycle_.reconnectAt = now + wait;
  ++lifecycle_.reconnectTries;
  ConnectionStatus next = connecting(lifecycle_.keepConnected, message);
  next.setSwitchToAutoFrom(std::move(switchToAutoFrom));
  setConnection(std::move(next));
  armReconnect(wait);
}

// self may be gone when the sleep ends, so it is not used until life has been tested. The sleep
// function is passed by value and lives as long as the coroutine.
async::Task<void> AppModel::reconnectAfter(AppModel* self, Life life,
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
  // An injected sleep may return normally after a cancel, so cancellation is asked for separately.
  bool cancelled = co_await async::isCancelled();
  if (cancelled || life.expired()) co_return;
  async::Task<void> t = self->reconnectIfDue();
  co_await std::move(t);
}

void AppModel::armReconnect(double seconds) {
  // Cancelled before its handle is replaced; otherwise the old timer would run on beside the new
  // one.
  if (lifecycle_.reconnectTask) (*lifecycle_.reconnectTask)->cancel();
  auto cancel = std::make_shared<async::CancelState>();
  track(cancel);
  lifecycle_.reconnectTask = cancel;
  async::spawn(executor_, reconnectAfter(this, life_, reconnectSleep, seconds), cancel);
}

async::Task<void> AppModel::reconnectIfDue() { return reconnectIfDueRun(life_); }

// Ends the series for good, the hold with it.
async::Task<void> AppModel::stopSeries(Life life, ConnectionStatus shown) {
  cancelReconnectWait();
  setKeepConnected(std::nullopt);
  lifecycle_.reconnectTries = 0;
  lifecycle_.networkFailures = 0;
  lifecycle_.autoMoveFrom.reset();
  // A rejectEndpointRun() still waiting compares this number and drops its report once it has
  // changed.
  ++lifecycle_.generation;
  // The intent is set before the suspension, so code running while the tunnel stops already sees
  // it. The final status appears only after the stop.
  lifecycle_.tunnelIntent = TunnelIntent::stopped;
  async::Task<void> s = tunnel_.stop();
  co_await std::move(s);
  if (life.expired()) co_return;
  setConnection(std::move(shown));
}

// One try of the series. It ends connected, with a new wait armed, with the series stopped, or
// silently when something else took over during a suspension.
async::Task<void> AppModel::reconnectIfDueRun(Life life) {
  if (life.expired()) co_return;
  // 1.
  const std::optional<std::string> location = lifecycle_.keepConnected;
  // A late timer or a second call finds no reconnectAt and leaves, so one wait leads to one try.
  if (!location || !lifecycle_.reconnectAt || connection_.phase != CPhase::connecting) co_return;
  // 2.
  std::optional<SavedSession> session = savedSession();
  if (!session) {
    async::Task<void> t = stopSeries(life, ConnectionStatus{});
    co_await std::move(t);
    if (life.expired()) co_return;
    phase_ = Phase::signedOut;
    announce();
    co_return;
  }
  // 3. The try runs inside the armed task: drop the reference, do not cancel.
  lifecycle_.reconnectAt.reset();
  lifecycle_.reconnectTask.reset();
  lifecycle_.lastReconnectAttempt = clock();
  reliability().attemptStarted(ReliabilityOrigin::auto_);
  // Asks after a suspension whether this try still owns the series. Life comes first because the
  // other conditions read members of the model.
  auto unchanged = [&] {
    return !life.expired() && lifecycle_.keepConnected == location &&
           connection_.phase == CPhase::connecting && !lifecycle_.reconnectAt &&
           !lifecycle_.waitingForNetwork;
  };
  // 4.
  if (helperSetup) {
    async::Task<HelperSetupState> ask = helperSetup->state();
    HelperSetupState state = co_await std::move(ask);
    if (!unchanged()) co_return;
    // An unattended try opens no helper prompt. It stops the series and leaves a message, shown as
    // an error only when the app is not in Applications.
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
  const std::string waitText = connection_.message().value_or(L10n::tr(kLost));
  // 6.
  if (!account_) {
    // The load may leave account_ empty. The try goes on, and a location that is not found then
    // counts as a network failure.
    async::Task<void> load = loadAccount();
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
  // Read before the reset, so a planned move applies to a single try.
  const bool wasAutoMove = lifecycle_.autoMoveFrom == location;
  lifecycle_.autoMoveFrom.reset();
  std::optional<std::string> switchNote;
  // A location the user chose is kept even when unavailable. In Auto, if "a" is missing,
  // unavailable or marked for a move and the pick is "b", this try opens "b". Without a pick,
  // place stays as it was found.
  if (!locationChosen_ && (!place || !place->available || wasAutoMove)) {
    if (auto pick = automaticLocation({*location}, std::nullopt)) {
      const std::string fromName =
          place ? place->displayName() : Formatting::locationName(*location);
      switchNote = L10n::tr(kSwitching, {fromName, pick->displayName()});
      place = pick;
      setSelectedLocationId(pick->id);
    }
  }
  // 8, 9.
  TivaneError failure = TivaneError::network();
  if (place) {
    async::Task<std::optional<TivaneError>> opened =
        openRun(life, *place, *session,
                switchNote ? switchNote : std::optional<std::string>(waitText), {}, 0, switchNote);
    std::optional<TivaneError> result = co_await std::move(opened);
    if (life.expired()) co_return;
    // A cancelled try schedules nothing and reports nothing.
    if (result && isLocal(*result, LocalFailure::cancelled)) co_return;
    if (!result) {
      Diagnostics::note("reconnected after " + waits(tries));
      lifecycle_.networkFailures = 0;
      co_return;
    }
    failure = *result;
  } else {
    // Without an account the list cannot be judged, so the failure is one that time may cure. With
    // an account, the location really is not on offer.
    failure = account_ ? TivaneError::local(LocalFailure::chooseGateway) : TivaneError::network();
    // openRun() did not run, so the record of an earlier try has to be replaced before it can
    // shape the messages below.
    lifecycle_.lastFailure = LastFailure{!account_, std::nullopt};
  }
  // 10.
  if (!lifecycle_.keepConnected || connection_.phase != CPhase::connecting) co_return;
  const bool curable = worthAnotherTry(failure);
  // Measured from the start of the series, not by the number of tries, and tested only after a
  // failed try.
  const bool tooLong = clock() - lifecycle_.reconnectSince >= ReconnectPolicy::giveUpAfter;
  if (!curable || tooLong) {
    Diagnostics::note("reconnecting stopped after " + waits(tries) + ": " +
                      Diagnostics::code(failure));
    // Sent before stopSeries() replaces the status that holds the location.
    reliability().gaveUp(std::nullopt, ReliabilityCode::of(failure), connection_.locationId);
    ConnectionStatus shown;
    shown.setMessage(lifecycle_.lastFailure.blocked ? *lifecycle_.lastFailure.blocked
                                                    : ErrorMessages::message(failure));
    shown.isError = true;
    // Auto is offered only to a user who chose the location, and only when the failure is tied to
    // that place. The error flag matters too, as showsSwitchToAuto() asks for it once
    // disconnected.
    if (place && locationChosen_ &&
        (lifecycle_.lastFailure.blocked ||
         (failure.kind() == TivaneError::Kind::api &&
          RecoveryMessages::noServerCodes().count(failure.code()))))
      shown.setSwitchToAutoFrom(place->id);
    async::Task<void> t = stopSeries(life, std::move(shown));
    co_await std::move(t);
    if (life.expired()) co_return;
    // Signing out waits until the series has stopped, so no wait is left armed behind it.
    if (failure.kind() == TivaneError::Kind::api && failure.status() == 401) {
      async::Task<void> out = signOut();
      co_await std::move(out);
    }
    co_return;
  }
  // Counts failures in a row: network, timeout, then an API error gives 1, 2, 0.
  if (failure.kind() == TivaneError::Kind::network ||
      failure.kind() == TivaneError::Kind::timeout) {
    ++lifecycle_.networkFailures;
  } else {
    lifecycle_.networkFailures = 0;
  }
  std::optional<std::string> serviceText;
  if (!lifecycle_.lastFailure.blocked && locationChosen_ &&
      failure.kind() == TivaneError::Kind::api &&
      RecoveryMessages::noServerCodes().count(failure.code()))
    serviceText = ErrorMessages::message(failure);
  RecoveryMessages::WaitLine line = RecoveryMessages::Fixed::reconnecting;
  bool offersAuto = false;
  // The most specific reason wins. A blocked text comes first, then the service's own message for
  // a chosen location. Otherwise, online, two network failures with an account service failure
  // give accountUnreachable, and a third in a row gives wifiSignIn; offline it stays at the plain
  // reconnecting line.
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
  // showsSwitchToAuto() still hides the offer if the user did not choose the location.
  if (offersAuto && place) switchFrom = place->id;
  scheduleReconnect(RecoveryMessages::text(line), std::nullopt, switchFrom);
}

// Holding and quitting.

async::Task<void> AppModel::holdTunnel() { return holdTunnelRun(life_); }

async::Task<void> AppModel::holdTunnelRun(Life life) {
  // The intent is recorded before the hold is asked for, and existing connections are dropped only
  // after the hold has completed.
  lifecycle_.tunnelIntent = TunnelIntent::held;
  async::Task<void> h = tunnel_.hold();
  co_await std::move(h);
  if (life.expired()) co_return;
  dropConnectionsSoon();
}

void AppModel::quitWhileIdle(bool systemShutdown) {
  // At a system shutdown the saved location is left in place; an ordinary quit forgets it.
  if (systemShutdown) return;
  cancelReconnectWait();
  setKeepConnected(std::nullopt);
  lifecycle_.reconnectTries = 0;
  lifecycle_.networkFailures = 0;
  lifecycle_.autoMoveFrom.reset();
  defaults_.remove(settings_keys::reconnectLocation);
}

async::Task<void> AppModel::prepareToQuit(bool systemShutdown) {
  return prepareToQuitRun(life_, systemShutdown);
}

async::Task<void> AppModel::prepareToQuitRun(Life life, bool systemShutdown) {
  if (life.expired()) co_return;
  // Read before disconnect() and written back after it, so the value does not depend on what the
  // disconnect does to either source. With nothing kept and "a" saved, a shutdown leaves "a"
  // saved; an ordinary quit writes nothing back.
  std::optional<std::string> keep = lifecycle_.keepConnected
                                        ? lifecycle_.keepConnected
                                        : defaults_.text(settings_keys::reconnectLocation);
  if (systemShutdown) reliability().shutdown();
  async::Task<void> t = disconnect(std::nullopt);
  co_await std::move(t);
  if (life.expired()) co_return;
  if (systemShutdown && keep) defaults_.set(settings_keys::reconnectLocation, *keep);
}

}  // namespace tivane::kit
