// What the Connect button, the location list and the "switch to Auto" offer
// ask of the model.

#include <algorithm>
#include <cmath>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model.h"

namespace tivane::kit {

namespace {

using CPhase = ConnectionStatus::Phase;

// The phase stays at the default of ConnectionStatus; only the message and the error flag are
// filled in.
ConnectionStatus failureStatus(LocalFailure f) {
  ConnectionStatus s;
  s.setMessage(ErrorMessages::message(TivaneError::local(f)));
  s.isError = true;
  return s;
}

// The result points into the caller's list, so that list must outlive it. Callers hold the list in
// a local first, and nullptr means no entry has this id.
const Location* find(const std::vector<Location>& list, const std::string& id) {
  for (const auto& l : list) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

}  // namespace

// Connect commands.

async::Task<void> AppModel::toggleConnection() { return toggleRun(life_); }
// The public forms hand life_ to a Run coroutine by value, so the coroutine can test after a
// suspension whether the model has gone before it touches a member.
async::Task<void> AppModel::connect() { return connectRun(life_, std::nullopt); }
async::Task<void> AppModel::connect(std::optional<std::string> avoiding) {
  return connectRun(life_, std::move(avoiding));
}
async::Task<void> AppModel::chooseAuto() { return chooseAutoRun(life_); }
async::Task<bool> AppModel::chooseLocation(std::string id) {
  return chooseLocationRun(life_, std::move(id));
}
async::Task<void> AppModel::switchToAuto() { return switchToAutoRun(life_); }

// A click while connecting counts as a disconnect, so it abandons the attempt. A click while
// disconnecting does nothing, because that work is already under way.
async::Task<void> AppModel::toggleRun(Life life) {
  if (life.expired()) co_return;
  switch (connection_.phase) {
    case CPhase::connecting:
    case CPhase::connected: {
      async::Task<void> t = disconnect(std::nullopt);
      co_await std::move(t);
      break;
    }
    case CPhase::disconnected: {
      async::Task<void> t = connectRun(life, std::nullopt);
      co_await std::move(t);
      break;
    }
    case CPhase::disconnecting:
      break;
  }
}

// False covers two cases: the helper is not ready and the user has been told, or the model expired
// during the wait. The caller must therefore test life before it acts on the answer.
async::Task<bool> AppModel::helperReady(Life life) {
  if (!helperSetup) co_return true;
  async::Task<HelperSetupState> ask = helperSetup->state();
  HelperSetupState state = co_await std::move(ask);
  if (life.expired()) co_return false;
  switch (state) {
    case HelperSetupState::ready:
      co_return true;
    case HelperSetupState::notInApplications:
      setConnection(failureStatus(LocalFailure::notInApplications));
      noteHelperRefused(state);
      co_return false;
    case HelperSetupState::install:
      setHelperPrompt(HelperPrompt::install);
      co_return false;
    case HelperSetupState::update:
      setHelperPrompt(HelperPrompt::update);
      co_return false;
  }
  // Reached only for a state outside the cases above, which counts as not ready.
  co_return false;
}

// Each await lets other commands run, so life and the phase are tested again before the next step
// relies on them. The early returns leave the phase as it is.
async::Task<void> AppModel::connectRun(Life life, std::optional<std::string> avoiding) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  if (connection_.phase != CPhase::disconnected) co_return;
  // The user's Connect is a new need of the session and the device key:
  // worth one prompt, asked off the loop.
  {
    async::Task<void> load = loadSession();
    co_await std::move(load);
    if (life.expired() || connection_.phase != CPhase::disconnected) co_return;
  }
  // A Connect by the user starts from zero: a leftover wait, its counters and a planned move must
  // not act on the new attempt.
  cancelReconnectWait();
  setKeepConnected(std::nullopt);
  lifecycle_.reconnectTries = 0;
  lifecycle_.networkFailures = 0;
  lifecycle_.autoMoveFrom.reset();
  {
    async::Task<std::optional<std::string>> ask = tunnel_.networkScope();
    std::optional<std::string> scope = co_await std::move(ask);
    if (life.expired()) co_return;
    // A scope without a key gives an empty string, so the id of the previous network does not
    // linger.
    currentNetworkID_ = NetworkHistory::key(scope).value_or("");
  }
  pickFastestLocation();
  // The pick may land on the very location to avoid. With avoiding "a" and a pick of "a", another
  // automatic location "b" replaces it; if there is none, "a" stays selected.
  if (avoiding && selectedLocationId_ == avoiding) {
    if (auto other = automaticLocation({*avoiding}, std::nullopt)) setSelectedLocationId(other->id);
  }
  std::optional<SavedSession> session = savedSession();
  if (!session) {
    phase_ = Phase::signedOut;
    announce();
    co_return;
  }
  std::optional<Location> location = selectedLocation();
  if (!location) {
    setConnection(failureStatus(LocalFailure::chooseGateway));
    co_return;
  }
  // The phase is still disconnected while the helper is asked, so the phase test cannot stop a
  // second Connect here. This flag does.
  if (lifecycle_.checkingHelper) co_return;
  lifecycle_.checkingHelper = true;
  async::Task<bool> check = helperReady(life);
  bool ready = co_await std::move(check);
  if (life.expired()) co_return;
  // Cleared before the answer is looked at, so a refusal does not block the next Connect.
  lifecycle_.checkingHelper = false;
  if (!ready) co_return;
  if (connection_.phase != CPhase::disconnected) co_return;
  reliability().attemptStarted(ReliabilityOrigin::user);
  async::Task<std::optional<TivaneError>> opened =
      openRun(life, *location, *session, std::nullopt, {}, 0, std::nullopt);
  std::optional<TivaneError> failure = co_await std::move(opened);
  if (life.expired()) co_return;
  // The helper passed the check but was missing when the tunnel opened. Its state is invalidated
  // and asked for again, and even an answer of ready leads to the update prompt.
  if (failure && failure->kind() == TivaneError::Kind::local &&
      failure->localFailure() == LocalFailure::helperMissing && helperSetup) {
    helperSetup->invalidate();
    async::Task<HelperSetupState> ask = helperSetup->state();
    HelperSetupState state = co_await std::move(ask);
    if (life.expired()) co_return;
    if (state != HelperSetupState::notInApplications) {
      setHelperPrompt(HelperPrompt::update);
    }
  }
}

// Ignored while connecting or disconnecting. When connected it changes the selection but starts no
// reconnect itself.
async::Task<void> AppModel::chooseAutoRun(Life life) {
  if (life.expired()) co_return;
  if (connection_.phase != CPhase::disconnected && connection_.phase != CPhase::connected)
    co_return;
  setLocationChosen(false);
  pickFastestLocation();
  announce();
}

// True means the choice was taken, not that a connection came up: when disconnected it is only
// stored, and after a switch the new attempt may still have failed.
async::Task<bool> AppModel::chooseLocationRun(Life life, std::string id) {
  if (life.expired()) co_return false;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  auto listed = locations();
  const Location* l = find(listed, id);
  if (!l) co_return false;
  switch (connection_.phase) {
    case CPhase::disconnected:
      setSelectedLocationId(id);
      setLocationChosen(true);
      announce();
      co_return true;
    case CPhase::connecting:
    case CPhase::disconnecting:
      co_return false;
    case CPhase::connected:
      break;
  }
  // Picking the location already in use succeeds without marking it as chosen, so Auto stays Auto.
  if (connection_.locationId == id) co_return true;
  // Availability matters only here, where a working connection would be given up for the new
  // location.
  if (!l->available) co_return false;
  // Stored before the teardown because connectRun() takes no location argument; it reads the
  // selection.
  setSelectedLocationId(id);
  setLocationChosen(true);
  noteLocationSwitch();
  reliability().userDisconnected();
  cancelReconnectWait();
  setKeepConnected(std::nullopt);
  lifecycle_.reconnectTries = 0;
  lifecycle_.networkFailures = 0;
  lifecycle_.autoMoveFrom.reset();
  {
    // Holding keeps the tunnel held between the two connections. connectRun() goes on only from
    // the disconnected phase, so the teardown has to finish first.
    async::Task<void> down = tearDown(ConnectionStatus{}, {.holding = true});
    co_await std::move(down);
    if (life.expired()) co_return false;
  }
  {
    async::Task<void> up = connectRun(life, std::nullopt);
    co_await std::move(up);
    if (life.expired()) co_return false;
  }
  // The connect may have failed or stopped at a helper prompt. Without this the tunnel would stay
  // held with no attempt left to replace the hold.
  if (connection_.phase == CPhase::disconnected && lifecycle_.tunnelIntent == TunnelIntent::held) {
    lifecycle_.tunnelIntent = TunnelIntent::stopped;
    async::Task<void> s = tunnel_.stop();
    co_await std::move(s);
  }
  co_return true;
}

// The offer needs somewhere to go: if the failing location is "a" and the only other one, "b", is
// unavailable, it is not shown.
bool AppModel::showsSwitchToAuto() const {
  const auto& from = connection_.switchToAutoFrom();
  if (!from || !locationChosen_) return false;
  if (!(connection_.phase == CPhase::connecting ||
        (connection_.phase == CPhase::disconnected && connection_.isError)))
    return false;
  auto listed = locations();
  return std::any_of(listed.begin(), listed.end(),
                     [&](const Location& l) { return l.available && l.id != *from; });
}

async::Task<void> AppModel::switchToAutoRun(Life life) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  if (!showsSwitchToAuto() || !connection_.switchToAutoFrom()) co_return;
  // A copy, because connection_ is replaced further down while this id is still needed.
  const std::string from = *connection_.switchToAutoFrom();
  setLocationChosen(false);
  auto pick = automaticLocation({from}, std::nullopt);
  if (!pick) {
    announce();
    co_return;
  }
  setSelectedLocationId(pick->id);
  Diagnostics::note("switch to Auto");
  if (connection_.phase != CPhase::connecting) {
    // connectRun() picks a location again, so it must be told which one to avoid or it could
    // return to the failing one.
    async::Task<void> t = connectRun(life, from);
    co_await std::move(t);
    co_return;
  }
  // Connecting with no wait armed and no network wait means a try is running now. This must be
  // read before cancelReconnectWait() ends the wait.
  const bool inFlight = !lifecycle_.reconnectAt && !lifecycle_.waitingForNetwork;
  cancelReconnectWait();
  // scheduleReconnect() returns at once without a location to keep, and the due try starts from
  // this one.
  setKeepConnected(pick->id);
  const std::string message = L10n::tr("Reconnecting…");
  if (inFlight) {
    ConnectionStatus s;
    s.phase = CPhase::connecting;
    s.locationId = pick->id;
    s.setMessage(message);
    async::Task<void> t = tearDown(s, {.always = true, .recovering = true, .holding = true});
    co_await std::move(t);
    if (life.expired()) co_return;
  }
  // A delay of 0 asks for a try right away; nullopt would take the policy's delay instead.
  scheduleReconnect(message, 0, std::nullopt);
}

}  // namespace tivane::kit
