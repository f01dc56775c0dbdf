// The connection's settings, the location Auto picks and the figures it
// keeps per network, the telemetry of the connection's life, the addresses
// kept outside the tunnel, and the tear-down and disconnect.

#include "TivaneKit/model/model_connection.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/model/deferred_writes.h"
#include "TivaneKit/reliability_code.h"

namespace tivane::kit {

namespace {

using CPhase = ConnectionStatus::Phase;
namespace async = platform::async;

// The pointer returned points into `list`, so the caller must keep that list alive while using it.
// Since `locations()` returns a copy, callers store it in a local named `listed` first rather than
// passing the temporary.
const Location* find(const std::vector<Location>& list, const std::string& id) {
  for (const auto& l : list) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

int64_t nowSeconds(const ModelShared& model) {
  return static_cast<int64_t>(std::floor(model.now().seconds));
}

// The kind is tested first, so `localFailure()` is read from local errors alone.
bool isLocal(const TivaneError& e, LocalFailure f) {
  return e.kind() == TivaneError::Kind::local && e.localFailure() == f;
}

}  // namespace

// Memory is updated on each call, but the settings store is touched on a change alone: setting "a"
// over "a" writes nothing, "b" over "a" stores "b", and none over "a" removes the key.
void ModelConnection::setKeepConnected(std::optional<std::string> id) {
  // This must be compared before the move on the next line, which leaves `id` without a dependable
  // value.
  bool same = id == lifecycle_.keepConnected;
  lifecycle_.keepConnected = std::move(id);
  if (same) return;
  if (lifecycle_.keepConnected) {
    model_.settingsStore().set(settings_keys::reconnectLocation, *lifecycle_.keepConnected);
  } else {
    model_.settingsStore().remove(settings_keys::reconnectLocation);
  }
}

void ModelConnection::setHelperPrompt(std::optional<HelperPrompt> p) {
  lifecycle_.helperPrompt = p;
  model_.announce();
}

// Both values describe the running tunnel and are cleared again by `tearDownRun` once that tunnel
// is stopped or held.
void ModelConnection::setConnectedTunnel(std::optional<VlessSettings> vless,
                                         std::optional<std::pair<std::string, int>> endpoint) {
  lifecycle_.connectedVless = std::move(vless);
  lifecycle_.serverEndpoint = std::move(endpoint);
}

// Location choice.

std::vector<Location> ModelConnection::locations() const {
  if (!model_.account()) return {};
  return model_.account()->supportedLocations();
}

// Builds the input for `AutoRank::pick`: each listed location that is available and not excluded.
// One that was never measured, or was last found unreachable, still takes part, with its load but
// no milliseconds.
std::vector<AutoRank::Candidate> ModelConnection::autoCandidates(
    const std::set<std::string>& excluding) const {
  std::vector<AutoRank::Candidate> out;
  for (const auto& l : locations()) {
    if (!l.available || excluding.count(l.id)) continue;
    AutoRank::Candidate c{l.id, std::nullopt, l.load};
    if (auto it = lifecycle_.latencies.find(l.id);
        it != lifecycle_.latencies.end() && it->second.reachable)
      c.ms = it->second.milliseconds;
    out.push_back(std::move(c));
  }
  return out;
}

// An empty network id means the present network is not known, and then no history applies.
// `keepLatencies` sets that id, so until it has had an answer from the tunnel the ranking may run
// without history.
std::optional<NetworkHistory::Network> ModelConnection::historyHere() const {
  if (setup_.currentNetworkID.empty()) return std::nullopt;
  auto it = setup_.networkHistory.find(setup_.currentNetworkID);
  if (it == setup_.networkHistory.end()) return std::nullopt;
  return it->second;
}

// Ranks the candidates by the latest latencies, their load, this network's history and the time,
// then turns the picked id back into a full location. None comes back when nothing can be picked.
// The result is a copy, so it outlives the local list.
std::optional<Location> ModelConnection::automaticLocation(
    const std::set<std::string>& excluding, const std::optional<std::string>& current) const {
  auto pick = AutoRank::pick(autoCandidates(excluding), historyHere(), nowSeconds(model_), current);
  if (!pick) return std::nullopt;
  auto listed = locations();
  if (const Location* l = find(listed, *pick)) return *l;
  return std::nullopt;
}

std::optional<Location> ModelConnection::autoLocation() const {
  return automaticLocation({}, std::nullopt);
}

std::optional<Location> ModelConnection::connectedLocation() const {
  const ConnectionStatus& connection = model_.connection();
  if (!connection.locationId) return std::nullopt;
  auto listed = locations();
  if (const Location* l = find(listed, *connection.locationId)) return *l;
  return std::nullopt;
}

// The cases are tried in order. With `locationChosen` set, the connection and the selection are
// passed over for a fresh pick. Otherwise the connection's location wins in any phase but
// disconnected, then the selected location if it is available, and last a fresh pick.
std::optional<Location> ModelConnection::autoTarget() const {
  if (setup_.locationChosen) return autoLocation();
  if (model_.connection().phase != CPhase::disconnected) {
    if (auto c = connectedLocation()) return c;
  }
  auto listed = locations();
  if (setup_.selectedLocationId) {
    if (const Location* l = find(listed, *setup_.selectedLocationId))
      return l->available ? std::optional<Location>(*l) : autoLocation();
  }
  return autoLocation();
}

std::optional<std::string> ModelConnection::autoDetail() const {
  auto target = autoTarget();
  if (!target) return std::nullopt;
  const ConnectionStatus& connection = model_.connection();
  std::optional<Latency> shown;
  // The connected gateway's own figure takes precedence over the measured rounds, but just for the
  // location in use; another target shows what `latencies` holds for it. An unreachable or absent
  // figure leaves the name alone.
  if (connection.phase == CPhase::connected && connection.locationId == target->id &&
      setup_.serverLatency) {
    shown = setup_.serverLatency;
  } else if (auto it = lifecycle_.latencies.find(target->id); it != lifecycle_.latencies.end()) {
    shown = it->second;
  }
  if (shown && shown->reachable)
    return target->displayName() + " \u00B7 " + Formatting::latency(shown);
  return target->displayName();
}

// Unlike `autoTarget`, this returns the selected location even when it is unavailable. Without a
// usable selection it falls back to the first available location, then to the first listed one, so
// the result is none when the list is empty.
std::optional<Location> ModelConnection::selectedLocation() const {
  auto listed = locations();
  if (setup_.selectedLocationId) {
    if (const Location* l = find(listed, *setup_.selectedLocationId)) return *l;
  }
  for (const auto& l : listed) {
    if (l.available) return l;
  }
  if (!listed.empty()) return listed.front();
  return std::nullopt;
}

void ModelConnection::saveHistory() {
  model_.settingsStore().set(settings_keys::networkHistory,
                             SettingsValue(NetworkHistory::encode(setup_.networkHistory)));
}

// Without an attempt there is nothing to file the outcome under. The updated history is compared
// with the old one first, because `saveHistory` encodes and stores the whole history each time.
void ModelConnection::record(NetworkHistory::Outcome outcome,
                             const std::optional<NetworkHistory::Attempt>& attempt) {
  if (!attempt) return;
  auto next = NetworkHistory::record(setup_.networkHistory, *attempt, outcome, nowSeconds(model_));
  if (next == setup_.networkHistory) return;
  setup_.networkHistory = std::move(next);
  saveHistory();
}

void ModelConnection::keepLatencies(const std::map<std::string, Latency>& measured) {
  std::map<std::string, std::optional<int64_t>> values;
  // Unreachable locations are kept as an entry without a value rather than left out, so the
  // history is told that they were measured and failed.
  for (const auto& [id, l] : measured)
    values[id] = l.reachable ? std::optional<int64_t>(l.milliseconds) : std::nullopt;
  Life life = model_.life();
  // The lambda captures nothing and takes its values as parameters. A coroutine copies parameters
  // into its own frame, while captures would stay in this temporary lambda and be gone after the
  // first suspension.
  model_.spawnTracked(
      [](ModelConnection* self, Life life,
         std::map<std::string, std::optional<int64_t>> values) -> async::Task<void> {
        async::Task<std::optional<std::string>> ask = self->model_.tunnel().networkScope();
        std::optional<std::string> scope = co_await std::move(ask);
        // The model may have gone while the tunnel was asked, so `life` is tested before `self` is
        // used again. The same order holds after the other awaits in this part.
        if (life.expired()) co_return;
        std::string& here = self->setup_.currentNetworkID;
        // A scope that gives no key empties the id, which also makes `historyHere` answer none
        // instead of using the previous network's history.
        here = NetworkHistory::key(scope).value_or("");
        if (here.empty()) co_return;
        auto next = NetworkHistory::latencies(self->setup_.networkHistory, here, values,
                                              nowSeconds(self->model_));
        if (next == self->setup_.networkHistory) co_return;
        self->setup_.networkHistory = std::move(next);
        self->saveHistory();
      }(this, life, std::move(values)));
}

// Telemetry.

// The recorder's documents go to the settings file as data, made and
// written off the main loop.
class ModelConnection::DefaultsBridge final : public DefaultsStore {
 public:
  // The deferred writer keeps a reference to the settings store, so the store must outlive this
  // bridge.
  explicit DefaultsBridge(SettingsStore& s)
      : s_(s), later_([&s](const std::string& key, std::string value) {
          s.set(key, SettingsData{std::move(value)});
        }) {}
  std::optional<std::string> data(std::string_view key) const override {
    if (auto d = s_.data(std::string(key))) return d;
    return s_.text(std::string(key));  // as earlier versions kept it
  }
  // The finished value is wrapped in a function so that it passes through the same queue as
  // `setLater`, under its key.
  void set(std::string_view key, std::string value) override {
    later_.post(std::string(key), [value = std::move(value)] { return value; });
  }
  // `make` runs later and not on the main loop, so what it captures must still be valid then and
  // must not depend on that loop's state.
  void setLater(std::string_view key, std::function<std::optional<std::string>()> make) override {
    later_.post(std::string(key), std::move(make));
  }

 private:
  SettingsStore& s_;
  DeferredWrites later_;
};

// The recorder is made at first use. It is handed the bridge by reference, so the bridge is
// created first; its member is also declared before the recorder's, which means it is destroyed
// after it. The version is copied into the lambda, so a later change of the setting does not reach
// the recorder.
ReliabilityRecorder& ModelConnection::reliability() {
  if (!reliability_) {
    reliabilityDefaults_ = std::make_shared<DefaultsBridge>(model_.settingsStore());
    std::string version = setup_.appVersion;
    reliability_ = std::make_shared<ReliabilityRecorder>(*reliabilityDefaults_, setup_.clock,
                                                         [version] { return version; });
  }
  return *reliability_;
}

void ModelConnection::noteLocationSwitch() { reliability().switchingLocation(); }

// A refusal is recorded as a whole attempt, started and failed at once. The location is the
// selected one, whereas `noteHelperSetup` takes the connection's.
void ModelConnection::noteHelperRefused(HelperSetupState state) {
  reliability().attemptStarted(ReliabilityOrigin::user);
  reliability().failed(ReliabilityStage::helper, std::string(text(state)),
                       setup_.selectedLocationId, std::nullopt);
}

void ModelConnection::noteHelperSetup(const TivaneError& error) {
  if (isLocal(error, LocalFailure::cancelled)) return;
  reliability().attemptStarted(ReliabilityOrigin::user);
  reliability().failed(ReliabilityStage::helper, ReliabilityCode::of(error),
                       model_.connection().locationId, std::nullopt);
}

// The caller's stage is a default that the error may override: TUNNEL_UNREACHABLE is filed under
// verify, a missing or unapproved helper under helper, and a denied VPN permission under
// permission, wherever the pipeline stood. A cancelled attempt is not counted as a failure.
void ModelConnection::noteFailed(const TivaneError& error, ReliabilityStage stage,
                                 const std::optional<std::string>& server) {
  using F = LocalFailure;
  if (isLocal(error, F::cancelled)) return;
  ReliabilityStage recorded = stage;
  if (error.kind() == TivaneError::Kind::api && error.code() == "TUNNEL_UNREACHABLE") {
    recorded = ReliabilityStage::verify;
  } else if (error.kind() == TivaneError::Kind::local) {
    switch (error.localFailure()) {
      case F::componentMissing:
      case F::extensionNeedsApproval:
      case F::helperMissing:
      case F::helperSetupFailed:
      case F::notInApplications:
        recorded = ReliabilityStage::helper;
        break;
      case F::vpnPermissionDenied:
        recorded = ReliabilityStage::permission;
        break;
      default:
        break;
    }
  }
  reliability().failed(recorded, ReliabilityCode::of(error), model_.connection().locationId,
                       server);
}

// A drop that arrives while the phase is connecting is passed on as one during a move, which can
// change the reason chosen for it.
void ModelConnection::noteDrop(const TivaneError& error) {
  const ConnectionStatus& connection = model_.connection();
  const bool moving = connection.phase == CPhase::connecting;
  DropReason reason = ReliabilityCode::reason(error, moving, model_.tunnel().endpointUnreachable());
  reliability().dropped(reason, ReliabilityCode::of(error), connection.locationId,
                        connection.serverId, ReliabilityCode::finalDrop(error));
}

void ModelConnection::noteHelperStopped(HelperSetupState state) {
  reliability().gaveUp(ReliabilityStage::helper, std::string(text(state)),
                       model_.connection().locationId);
}

void ModelConnection::sendReliabilityIfDue() {
  ReliabilityRecorder& r = reliability();
  if (!r.sends) return;
  const std::string& platform = model_.platformName();
  if (platform != "android" && platform != "macos" && platform != "windows") return;
  std::optional<SavedSession> s = model_.savedSession();
  if (!s) return;
  // The batch is asked for after the platform and session checks, so none is taken that could not
  // be sent. Once sent, it is answered by its `batch` value as accepted, refused or failed, unless
  // the model has gone by then.
  std::optional<ReliabilityBatch> batch = r.batchDue(platform);
  if (!batch) return;
  model_.spawnTracked([](ModelConnection* self, Life life, std::string token,
                         ReliabilityBatch b) -> async::Task<void> {
    std::optional<TivaneError> failure;
    try {
      async::Task<void> t =
          self->model_.api().call<void>([token, b](ApiRoutes& r) { r.sendReliability(token, b); });
      co_await std::move(t);
    } catch (...) {
      failure = TivaneError::from(std::current_exception());
    }
    if (life.expired()) co_return;
    if (!failure) {
      // A 400 means the service rejects the content, so the batch is reported as refused. Any
      // other failure, such as a 503 or a lost network, is reported as failed instead.
      self->reliability().answered(b.batch, ReliabilityAnswer::accepted);
    } else if ((failure->kind() == TivaneError::Kind::api ||
                failure->kind() == TivaneError::Kind::http) &&
               failure->status() == 400) {
      Diagnostics::note("reliability counters refused: dropped");
      self->reliability().answered(b.batch, ReliabilityAnswer::refused);
    } else {
      self->reliability().answered(b.batch, ReliabilityAnswer::failed);
    }
  }(this, model_.life(), s->token, *batch));
}

// The service addresses that stay reachable outside the tunnel.

std::optional<std::array<int, 4>> ModelConnection::dottedQuad(std::string_view text) {
  std::array<int, 4> parts{};
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t end = i < 3 ? text.find('.', at) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(at, end - at);
    // Three digits at most keep the parsed value at 999 or below, so it cannot overflow before the
    // range check. "0" passes but "010" does not, since some address parsers read a leading zero
    // as octal.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::from_chars(part.data(), part.data() + part.size(), parts[static_cast<size_t>(i)]);
    if (parts[static_cast<size_t>(i)] > 255) return std::nullopt;
    at = end + 1;
  }
  if (at != text.size() + 1) return std::nullopt;
  return parts;
}

bool ModelConnection::isDirectAddress(std::string_view text) {
  auto q = dottedQuad(text);
  if (!q) return false;
  // Only unicast addresses belong on the helper's allow list: "this network"
  // (0/8), loopback (127/8), multicast (224/4) and the reserved block with
  // the broadcast address (240/4) would open more than one server.
  const int first = (*q)[0];
  return first != 0 && first != 127 && first < 224;
}

std::vector<std::string> ModelConnection::directAddresses() const {
  // The service's own hosts come first, so they keep their places when the limit cuts the list
  // short. Host names among the candidates drop out below, as do duplicates, and neither counts
  // towards the limit.
  std::vector<std::string> candidates = model_.api().originHosts();
  if (model_.account()) {
    for (const auto& l : model_.account()->supportedLocations()) {
      if (l.probe) candidates.push_back(l.probe->host);
    }
  }
  std::vector<std::string> kept;
  for (auto& c : candidates) {
    if (kept.size() == kMaxDirectAddresses) break;
    if (isDirectAddress(c) && std::find(kept.begin(), kept.end(), c) == kept.end())
      kept.push_back(std::move(c));
  }
  return kept;
}

// Ending a connection.

async::Task<void> ModelConnection::tearDown(ConnectionStatus showing, TearDownOptions how) {
  // This wrapper is not a coroutine, so `life` is taken at the moment of the call and the body can
  // tell whether the model went away before it ran.
  return tearDownRun(model_.life(), std::move(showing), how);
}
async::Task<void> ModelConnection::disconnect(std::optional<TivaneError> reason) {
  return disconnectRun(model_.life(), std::move(reason));
}

// All three fields together say that a reconnect is pending, so they are cleared as one. Code that
// needs to know whether one was pending must look before calling this.
void ModelConnection::cancelReconnectWait() {
  if (lifecycle_.reconnectTask) (*lifecycle_.reconnectTask)->cancel();
  lifecycle_.reconnectTask.reset();
  lifecycle_.reconnectAt.reset();
  lifecycle_.waitingForNetwork = false;
}

void ModelConnection::dropConnectionsSoon() {
  Life life = model_.life();
  // The drop is posted rather than made here, so it runs in a later turn of the executor, and
  // `life` is tested at that point.
  model_.executor().post([this, life] {
    if (!life.expired()) model_.api().dropConnections();
  });
}

async::Task<void> ModelConnection::tearDownRun(Life life, ConnectionStatus showing,
                                               TearDownOptions how) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  // The generation moves on before the early return and before any wait, so steps captured for the
  // old run go stale even when nothing is connected.
  ++lifecycle_.generation;
  if (auto renewer = std::exchange(lifecycle_.renewer, nullptr)) renewer->cancel();
  const auto previous = model_.connection().phase;
  if (previous == ConnectionStatus::Phase::disconnected && !how.always) co_return;
  // Copied before the waits below, during which the model's id could change; the lease goes back
  // for the device that was in use at the start.
  const auto deviceId = model_.thisDeviceId();
  const bool wasRunning = previous != ConnectionStatus::Phase::disconnected;
  if (wasRunning) {
    // A copy of the current status keeps the location and server on display while the tunnel
    // closes.
    ConnectionStatus closing = model_.connection();
    closing.phase = ConnectionStatus::Phase::disconnecting;
    closing.setMessage(std::nullopt);
    model_.setConnection(std::move(closing));
    if (how.holding) {
      // The intent is set before the wait, so code that runs in the meantime already sees where
      // the tunnel is heading.
      lifecycle_.tunnelIntent = TunnelIntent::held;
      async::Task<void> h = model_.tunnel().hold();
      co_await std::move(h);
      if (life.expired()) co_return;
      dropConnectionsSoon();
    } else {
      lifecycle_.tunnelIntent = TunnelIntent::stopped;
      async::Task<void> s = model_.tunnel().stop();
      co_await std::move(s);
      if (life.expired()) co_return;
    }
  }
  lifecycle_.serverEndpoint.reset();
  lifecycle_.connectedVless.reset();
  setup_.serverLatency.reset();
  model_.setConnection(std::move(showing));
  // With `always` set and nothing running, the new status is all there is to show: no measurement
  // restarts and no lease is returned.
  if (!wasRunning) co_return;
  if (setup_.hooks.restartLatency) {
    setup_.hooks.restartLatency({});
  } else {
    model_.restartLatencyRounds();
  }
  if (how.recovering || !deviceId) co_return;
  std::optional<SavedSession> s = model_.savedSession();
  // The request count is taken now, so a lease requested for this device afterwards makes the
  // give-back stale and it is skipped.
  if (s) returnLeaseIfCurrent(s->token, *deviceId, leaseRequestsOf(*deviceId));
}

async::Task<void> ModelConnection::disconnectRun(Life life, std::optional<TivaneError> reason) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  ConnectionStatus status;
  if (reason) {
    status.setMessage(ErrorMessages::message(*reason));
    status.isError = true;
  } else if (setup_.hooks.userDisconnected) {
    setup_.hooks.userDisconnected();
  }
  // Must be read before `cancelReconnectWait`, which clears both fields and would make a pending
  // reconnect look like a live connection.
  const bool betweenAttempts = lifecycle_.reconnectAt || lifecycle_.waitingForNetwork;
  cancelReconnectWait();
  setKeepConnected(std::nullopt);
  lifecycle_.reconnectTries = 0;
  lifecycle_.networkFailures = 0;
  lifecycle_.autoMoveFrom.reset();
  if (!betweenAttempts) {
    // A reason sets `always`, so its message is shown even if the connection was already down.
    async::Task<void> t = tearDownRun(life, std::move(status), {.always = reason.has_value()});
    co_await std::move(t);
    co_return;
  }
  // The drop already tore the connection down and holds traffic; end the
  // hold, with no lease to return.
  ++lifecycle_.generation;
  ConnectionStatus closing = model_.connection();
  closing.phase = ConnectionStatus::Phase::disconnecting;
  closing.setMessage(std::nullopt);
  model_.setConnection(std::move(closing));
  lifecycle_.tunnelIntent = TunnelIntent::stopped;
  async::Task<void> s = model_.tunnel().stop();
  co_await std::move(s);
  if (life.expired()) co_return;
  model_.setConnection(std::move(status));
}

async::Task<void> ModelConnection::disconnectQuietly() {
  Life life = model_.life();
  if (setup_.hooks.disconnect) {
    async::Task<void> t = setup_.hooks.disconnect();
    co_await std::move(t);
    co_return;
  }
  // Without a connection side, a tear-down is a stop of whatever was asked.
  ++lifecycle_.generation;
  // The phase alone is not enough: a held tunnel can stand behind a disconnected status, and its
  // intent shows that it still has to be stopped.
  if (lifecycle_.tunnelIntent != TunnelIntent::stopped ||
      model_.connection().phase != CPhase::disconnected) {
    lifecycle_.tunnelIntent = TunnelIntent::stopped;
    async::Task<void> stop = model_.tunnel().stop();
    co_await std::move(stop);
    if (life.expired()) co_return;
  }
  model_.setConnection(ConnectionStatus());
}

// Removes the stored location unconditionally, whereas `setKeepConnected` with none skips the
// store when memory is already empty. A location left from an earlier launch is thus forgotten as
// well.
void ModelConnection::stopKeepingConnected() {
  model_.settingsStore().remove(settings_keys::reconnectLocation);
  lifecycle_.keepConnected.reset();
}

}  // namespace tivane::kit
