// What the Connect button, the location list and the "switch to Auto" offer
// ask of the model.

#include <algorithm>
#include <cmath>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/model_connection.h"

namespace tivane::kit {

namespace async = platform::async;

namespace {

using CPhase = ConnectionStatus::Phase;

// Sets the message and the error flag and leaves every other field, the phase included, at its
// default.
ConnectionStatus failureStatus(LocalFailure f) {
  ConnectionStatus s;
  s.setMessage(ErrorMessages::message(TivaneError::local(f)));
  s.isError = true;
  return s;
}

// The result points into the caller's vector and is good only while that vector lives unchanged;
// null means the id is not listed.
const Location* find(const std::vector<Location>& list, const std::string& id) {
  for (const auto& l : list) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

}  // namespace

// Connect commands.

async::Task<void> ModelConnection::toggleConnection() { return toggleRun(model_.life()); }
// The life token is taken at the call and travels with the coroutine, which tests it before it
// touches members at the start and after a wait, because the model may have ended meanwhile.
async::Task<void> ModelConnection::connect(std::optional<std::string> avoiding) {
  return connectRun(model_.life(), std::move(avoiding));
}
async::Task<void> ModelConnection::chooseAuto() { return chooseAutoRun(model_.life()); }
async::Task<bool> ModelConnection::chooseLocation(std::string id) {
  return chooseLocationRun(model_.life(), std::move(id));
}
async::Task<void> ModelConnection::switchToAuto() { return switchToAutoRun(model_.life()); }

async::Task<void> ModelConnection::toggleRun(Life life) {
  if (life.expired()) co_return;
  // A press while connecting counts as "turn it off", just as when connected. A press while
  // disconnecting does nothing.
  switch (model_.connection().phase) {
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

// Answers whether a connect may go on. When it may not, this method has already set the error
// status or the prompt, so the caller just stops. False also stands for a model that ended during
// the wait, hence the caller's own life check before it touches members.
async::Task<bool> ModelConnection::helperReady(Life life) {
  if (!setup_.helperSetup) co_return true;
  async::Task<HelperSetupState> ask = setup_.helperSetup->state();
  HelperSetupState state = co_await std::move(ask);
  if (life.expired()) co_return false;
  switch (state) {
    case HelperSetupState::ready:
      co_return true;
    case HelperSetupState::notInApplications:
      model_.setConnection(failureStatus(LocalFailure::notInApplications));
      noteHelperRefused(state);
      co_return false;
    case HelperSetupState::install:
      setHelperPrompt(HelperPrompt::install);
      co_return false;
    case HelperSetupState::update:
      setHelperPrompt(HelperPrompt::update);
      co_return false;
  }
  co_return false;
}

// The user's connect: session, reset of the reconnect state, choice of location, helper check,
// then openRun. `avoiding` names a location that should not be taken again if another one can be
// found.
async::Task<void> ModelConnection::connectRun(Life life, std::optional<std::string> avoiding) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  if (model_.connection().phase != CPhase::disconnected) co_return;
  // The user's Connect is a new need of the session and the device key:
  // worth one prompt, asked off the loop.
  {
    async::Task<void> load = model_.loadSession();
    co_await std::move(load);
    // Another command may have run while the session loaded, so the phase is tested again; the
    // helper check below is followed by the same test.
    if (life.expired() || model_.connection().phase != CPhase::disconnected) co_return;
  }
  // A connect by the user starts afresh: no pending wait, no count and no earlier automatic move
  // carries over into it.
  cancelReconnectWait();
  setKeepConnected(std::nullopt);
  lifecycle_.reconnectTries = 0;
  lifecycle_.networkFailures = 0;
  lifecycle_.autoMoveFrom.reset();
  {
    async::Task<std::optional<std::string>> ask = model_.tunnel().networkScope();
    std::optional<std::string> scope = co_await std::move(ask);
    if (life.expired()) co_return;
    setup_.currentNetworkID = NetworkHistory::key(scope).value_or("");
  }
  model_.pickFastestLocation();
  // The pick just made may land on the avoided location again. Then another one is taken, and if
  // automaticLocation finds none, the selection stays where it is.
  if (avoiding && setup_.selectedLocationId == avoiding) {
    if (auto other = automaticLocation({*avoiding}, std::nullopt))
      model_.setSelectedLocationId(other->id);
  }
  std::optional<SavedSession> session = model_.savedSession();
  if (!session) {
    model_.showSignedOut();
    co_return;
  }
  std::optional<Location> location = selectedLocation();
  if (!location) {
    model_.setConnection(failureStatus(LocalFailure::chooseGateway));
    co_return;
  }
  // The phase stays disconnected during the helper check, so the phase test alone would let a
  // second press through. This flag stops it.
  if (lifecycle_.checkingHelper) co_return;
  lifecycle_.checkingHelper = true;
  bool ready = false;
  try {
    async::Task<bool> check = helperReady(life);
    ready = co_await std::move(check);
  } catch (...) {
    // A check that failed must not hold back every later Connect.
    if (!life.expired()) lifecycle_.checkingHelper = false;
    throw;
  }
  // Life comes first because the flag is a member and may be gone with the model.
  if (life.expired()) co_return;
  lifecycle_.checkingHelper = false;
  if (!ready) co_return;
  if (model_.connection().phase != CPhase::disconnected) co_return;
  reliability().attemptStarted(ReliabilityOrigin::user);
  async::Task<std::optional<TivaneError>> opened =
      openRun(life, *location, *session, std::nullopt, {}, 0, std::nullopt);
  std::optional<TivaneError> failure = co_await std::move(opened);
  if (life.expired()) co_return;
  // The tunnel reported no helper although helperReady had let the attempt pass, so the earlier
  // answer is invalidated and asked for again. Any state but notInApplications leads to the update
  // prompt.
  if (failure && failure->kind() == TivaneError::Kind::local &&
      failure->localFailure() == LocalFailure::helperMissing && setup_.helperSetup) {
    setup_.helperSetup->invalidate();
    async::Task<HelperSetupState> ask = setup_.helperSetup->state();
    HelperSetupState state = co_await std::move(ask);
    if (life.expired()) co_return;
    if (state != HelperSetupState::notInApplications) {
      setHelperPrompt(HelperPrompt::update);
    }
  }
}

async::Task<void> ModelConnection::chooseAutoRun(Life life) {
  if (life.expired()) co_return;
  // Ignored while a change is under way. When connected, only the selection is changed here; this
  // command makes no tunnel call itself.
  if (model_.connection().phase != CPhase::disconnected &&
      model_.connection().phase != CPhase::connected)
    co_return;
  // The flag matters beyond the list: while it is false, failedRun may move to another location by
  // itself.
  model_.setLocationChosen(false);
  model_.pickFastestLocation();
  model_.announce();
}

// True means that the choice was accepted, not that the new connection came up. While disconnected
// the choice is just stored, even for an unavailable location; availability is asked for only when
// a live connection would be given up for it.
async::Task<bool> ModelConnection::chooseLocationRun(Life life, std::string id) {
  if (life.expired()) co_return false;
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  auto listed = locations();
  const Location* l = find(listed, id);
  if (!l) co_return false;
  switch (model_.connection().phase) {
    case CPhase::disconnected:
      model_.setSelectedLocationId(id);
      model_.setLocationChosen(true);
      model_.announce();
      co_return true;
    case CPhase::connecting:
    case CPhase::disconnecting:
      co_return false;
    case CPhase::connected:
      break;
  }
  if (model_.connection().locationId == id) co_return true;
  if (!l->available) co_return false;
  model_.setSelectedLocationId(id);
  model_.setLocationChosen(true);
  noteLocationSwitch();
  reliability().userDisconnected();
  cancelReconnectWait();
  setKeepConnected(std::nullopt);
  lifecycle_.reconnectTries = 0;
  lifecycle_.networkFailures = 0;
  lifecycle_.autoMoveFrom.reset();
  {
    // The tunnel is held, not stopped, between the two locations. connectRun goes on only from the
    // disconnected phase, so this has to finish first.
    async::Task<void> down = tearDown(ConnectionStatus{}, {.holding = true});
    co_await std::move(down);
    if (life.expired()) co_return false;
  }
  {
    async::Task<void> up = connectRun(life, std::nullopt);
    co_await std::move(up);
    if (life.expired()) co_return false;
  }
  // connectRun can return before it reaches the tunnel, for instance without a session or with the
  // helper not ready. The hold from the teardown would then stay in place, so it is released here.
  if (model_.connection().phase == CPhase::disconnected &&
      lifecycle_.tunnelIntent == TunnelIntent::held) {
    lifecycle_.tunnelIntent = TunnelIntent::stopped;
    async::Task<void> s = model_.tunnel().stop();
    co_await std::move(s);
  }
  co_return true;
}

// The offer needs a status that names the failed location, a location chosen by hand, and another
// one to go to. With "a" failed and "b" listed but unavailable, nothing is offered.
bool ModelConnection::showsSwitchToAuto() const {
  const auto& from = model_.connection().switchToAutoFrom();
  if (!from || !setup_.locationChosen) return false;
  if (!(model_.connection().phase == CPhase::connecting ||
        (model_.connection().phase == CPhase::disconnected && model_.connection().isError)))
    return false;
  auto listed = locations();
  return std::any_of(listed.begin(), listed.end(),
                     [&](const Location& l) { return l.available && l.id != *from; });
}

async::Task<void> ModelConnection::switchToAutoRun(Life life) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  if (!showsSwitchToAuto() || !model_.connection().switchToAutoFrom()) co_return;
  // A copy, since the status it comes from is replaced further down.
  const std::string from = *model_.connection().switchToAutoFrom();
  model_.setLocationChosen(false);
  auto pick = automaticLocation({from}, std::nullopt);
  if (!pick) {
    model_.announce();
    co_return;
  }
  model_.setSelectedLocationId(pick->id);
  Diagnostics::note("switch to Auto");
  // Nothing is running, so this is an ordinary connect. It picks a location anew, which is why the
  // failed one is passed along to be avoided.
  if (model_.connection().phase != CPhase::connecting) {
    async::Task<void> t = connectRun(life, from);
    co_await std::move(t);
    co_return;
  }
  // Connecting with neither a reconnect time nor a wait for the network means that an attempt is
  // running now. This is read before cancelReconnectWait, which ends such a wait.
  const bool inFlight = !lifecycle_.reconnectAt && !lifecycle_.waitingForNetwork;
  cancelReconnectWait();
  setKeepConnected(pick->id);
  const std::string message = L10n::tr("Reconnecting…");
  if (inFlight) {
    // The running attempt is taken down under a status that still says connecting and already
    // names the new location, so the user sees no disconnected state in between.
    ConnectionStatus s;
    s.phase = CPhase::connecting;
    s.locationId = pick->id;
    s.setMessage(message);
    async::Task<void> t = tearDown(s, {.always = true, .recovering = true, .holding = true});
    co_await std::move(t);
    if (life.expired()) co_return;
  }
  scheduleReconnect(message, 0, std::nullopt);
}

}  // namespace tivane::kit
