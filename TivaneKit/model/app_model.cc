/*
 * Holds the app's state on one executor and ties together settings, session, tunnel, network info
 * and start-up. Setters change a field, call announce() and, for lasting choices, write the
 * settings store; setConnection also drives the network questions through connectionPhaseChanged.
 * Long work runs as coroutines that carry a Life token and test it after a wait before touching
 * the model again, because the model may be destroyed meanwhile. Counters such as
 * lifecycle_.generation and disconnectedEpoch_ are copied before a wait and compared afterwards,
 * so an answer overtaken by newer events is dropped.
 */
#include "TivaneKit/model/app_model.h"

#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model_helpers.h"
#include "platform/async/offload.h"

namespace tivane::kit {

namespace keys = settings_keys;

namespace {

constexpr const char* kReconnecting = "Reconnecting…";

double defaultJitter(double d) {
  // A factor between 0.8 and 1.2.
  static thread_local uint64_t state = static_cast<uint64_t>(Date::now().seconds * 1e6) | 1;
  // A xorshift step. It maps zero to zero for good, which is why the seed has its lowest bit set.
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  double r = static_cast<double>(state % 1000000) / 1e6;
  // r lies in [0, 1), so the factor runs from 4/5 up to just under 6/5. With d = 10 and r = 0.25
  // the result is 10 * 4.5 / 5 = 9.
  return d * (4 + 2 * std::min(r, 1.0)) / 5;
}

}  // namespace

std::string_view text(AppearanceChoice c) {
  switch (c) {
    case AppearanceChoice::light:
      return "light";
    case AppearanceChoice::dark:
      return "dark";
    case AppearanceChoice::system:
      break;
  }
  return "system";
}

AppearanceChoice appearanceFromSaved(const std::optional<SettingsValue>& saved) {
  if (!saved) return AppearanceChoice::system;
  // A saved value of another type gives a null pointer here and ends up as system, just like an
  // unknown word.
  auto* s = std::get_if<std::string>(&*saved);
  if (s && *s == "light") return AppearanceChoice::light;
  if (s && *s == "dark") return AppearanceChoice::dark;
  return AppearanceChoice::system;
}

// Can run at every launch: once an old key is gone its entry is skipped, and an old key is removed
// only when the current one holds a value.
void SettingsMigration::run(SettingsStore& d) {
  static const std::pair<const char*, const char*> renamed[] = {
      {"orbisel.location", keys::location},
      {"orbisel.locationChosen", keys::locationChosen},
      {"orbisel.reconnectLocation", keys::reconnectLocation},
      {"orbisel.updateLaterVersion", keys::updateLaterVersion},
      {"orbisel.updateLaterUntil", keys::updateLaterUntil},
      {"orbisel.loginItemDefaultApplied", loginItemDefaultAppliedKey},
  };
  for (const auto& [legacy, current] : renamed) {
    auto v = d.value(legacy);
    if (!v) continue;
    // A value already stored under the current key wins, so a setting made since the rename is not
    // overwritten by the old one.
    if (d.contains(current)) {
      d.remove(legacy);
      continue;
    }
    // A move that does not read back is tried again at the next launch.
    if (d.set(current, *v) && d.value(current) == v) d.remove(legacy);
  }
  // Removed without being carried over to a current key.
  d.remove("orbisel.routingMode");
}

CachedAccount CachedAccount::decode(const ObjectReader& in) {
  return CachedAccount{in.required<std::string>("userId"), in.required<Account>("account")};
}

void CachedAccount::encode(ObjectWriter& out) const {
  out.put("userId", userId);
  out.put("account", account);
}

AppModel::AppModel(Collaborators c)
    : clock(Date::now),
      applyLanguage([](const std::optional<std::string>& code) {
        // Codes other than the two supported ones clear the choice instead of being passed on.
        L10n::setChosenLanguage(code == "id" || code == "en" ? code : std::nullopt);
      }),
      applyAppearance([](AppearanceChoice) {}),
      retryJitter(defaultJitter),
      executor_(c.executor),
      configuration_(c.configuration),
      platform_(c.platform),
      api_(std::make_unique<APIClient>(c.executor, c.session, c.configuration.base, true,
                                       std::move(c.apiOptions))),
      vault_(c.store, c.configuration.base, true),
      tunnel_(c.tunnel),
      deviceName_(model_detail::firstCharacters(c.deviceName, kMaxDeviceNameCharacters)),
      hardwareHint_(c.hardwareHint),
      defaults_(c.defaults) {
  installedVersion = AppVersion::shortVersion(AppBundle::main());
  appVersion = installedVersion;
  // appVersion keeps the empty string while installedVersion falls back to "0", so set appVersion
  // first. Feedback carries the former, the fallback support report the latter.
  if (installedVersion.empty()) installedVersion = "0";
  updateDownloader = std::make_shared<CurlUpdateDownloader>();
  // The migration has to come before restoreSettings(), which reads the current keys and would
  // miss values still stored under the old ones.
  SettingsMigration::run(defaults_);
  restoreSettings();
  installTunnelCallbacks();
  conn_.installHooks();
}

AppModel::~AppModel() {
  // Tasks resumed from here on find the model gone and leave; waits on the
  // pool or the clock end at once instead of outlasting the client.
  life_.reset();
  updates_.stop();
  accountPart_.stop();
  if (networkTask_) (*networkTask_)->cancel();
  // The list is moved out before the walk, so a cancel that leads back into track() cannot change
  // the vector being iterated.
  for (auto& weak : std::exchange(inFlight_, {})) {
    if (auto cancel = weak.lock()) cancel->cancel();
  }
  // The controller outlives us; its callbacks must not reach a dead model.
  tunnel_.setUnexpectedStopHandler(nullptr);
  tunnel_.setHealthHandler(nullptr);
}

// Registers an operation so that the destructor can cancel it. The model keeps weak references, so
// a finished operation is not held in memory; its entry is swept out by the next call. A null
// state is ignored.
void AppModel::track(const std::shared_ptr<async::CancelState>& cancel) {
  if (!cancel) return;
  // Two pointers share an owner when neither orders before the other. Dropping such a match keeps
  // a state that is tracked twice, by spawnTracked and again by the operation itself, down to one
  // entry.
  std::erase_if(inFlight_, [&](const std::weak_ptr<async::CancelState>& w) {
    return w.expired() || (!w.owner_before(cancel) && !cancel.owner_before(w));
  });
  // Checked after the sweep, so finished operations do not count towards the limit.
  if (inFlight_.size() >= kMaxInFlight) throw std::length_error("app model: too many operations under way");
  inFlight_.push_back(cancel);
}

std::shared_ptr<async::CancelState> AppModel::spawnTracked(async::Task<void> task) {
  auto cancel = std::make_shared<async::CancelState>();
  // Tracked before the spawn: if the limit makes track() throw, nothing has been started.
  track(cancel);
  // Tasks start at the loop's next turn; one whose model has gone by then
  // is dropped without running.
  auto guarded = [](Life life, async::Task<void> t) -> async::Task<void> {
    // life and t are parameters, which the coroutine copies or moves into its frame. As lambda
    // captures they would die with the closure when spawnTracked returns, before the task first
    // runs.
    if (life.expired()) co_return;
    co_await std::move(t);
  };
  (void)async::spawn(executor_, guarded(life_, std::move(task)), cancel);
  return cancel;
}

// The operations run as coroutines that hold the model's life from the
// moment they are made, not from when they first run.
async::Task<void> AppModel::start() { return startRun(life_); }
async::Task<void> AppModel::askNetwork() { return askNetworkRun(life_); }
async::Task<void> AppModel::refreshProtection() { return refreshProtectionRun(life_); }
async::Task<void> AppModel::sendFeedback(std::string text) { return sendFeedbackRun(life_, std::move(text)); }
async::Task<void> AppModel::setBlockAds(bool on) { return setBlockAdsRun(life_, on); }

// Reads the saved state straight into the fields, without announce() and without writing back.
// Data that does not decode leaves its field at the default, so a damaged entry cannot stop the
// launch.
void AppModel::restoreSettings() {
  auto location = defaults_.text(keys::location);
  if (location && location->size() <= kMaxLocationIdLength) selectedLocationId_ = location;
  auto language = defaults_.text(keys::language);
  if (language == "id" || language == "en") languageChoice_ = language;
  appearanceChoice_ = appearanceFromSaved(defaults_.value(keys::appearance));
  // With no flag saved, a stored location counts as chosen by the user, which keeps
  // pickFastestLocation() from replacing it.
  locationChosen_ = defaults_.boolean(keys::locationChosen).value_or(location.has_value());
  blockAds_ = defaults_.boolean(keys::blockAds).value_or(true);

  if (auto data = defaults_.data(keys::protection)) {
    try {
      std::vector<BlockedDay> days;
      decodeValue(parseJson(*data), JsonPath{}, DecodeContext{}, days);
      for (auto& d : days) {
        // Days are checked one at a time: a negative count or a date that is not ten characters
        // long or does not parse drops that day and keeps the others.
        if (d.ads >= 0 && d.trackers >= 0 && d.malicious >= 0 && d.date.size() == 10 && parseDay(d.date))
          protection_.push_back(std::move(d));
      }
    } catch (const std::exception&) {
    }
  }
  if (auto data = defaults_.data(keys::network)) {
    try {
      network_ = decodeJson<NetworkInfo>(*data).cleaned();
    } catch (const std::exception&) {
    }
  }
  if (auto data = defaults_.data(keys::exitIps)) {
    // With these arguments a parse error yields a discarded value instead of an exception;
    // is_object() is then false and the map stays empty.
    Json j = Json::parse(*data, nullptr, false);
    if (j.is_object()) {
      for (const auto& [k, v] : j.items()) {
        if (v.is_string() && NetworkInfo::isIPv4(v.get<std::string>())) exitIps_[k] = v.get<std::string>();
      }
    }
  }
  networkHistory_ = NetworkHistory::decode(defaults_.data(keys::networkHistory));
}

// The handlers may be called on another thread, so they do nothing but post to the executor. The
// raw self pointer is used there only after life shows that the model still exists.
void AppModel::installTunnelCallbacks() {
  Life life = life_;
  AppModel* self = this;
  async::Executor* ex = &executor_;
  tunnel_.setUnexpectedStopHandler([self, life, ex] {
    ex->postFromThread([self, life, ex] {
      if (life.expired()) return;
      async::spawn(*ex, unexpectedStopTask(self, life));
    });
  });
  tunnel_.setHealthHandler([self, life, ex](std::optional<TunnelHealth> h) {
    ex->postFromThread([self, life, h] {
      if (life.expired()) return;
      // A hook, when set, takes the place of the default handling in conn_; the two never both see
      // the same report.
      if (!self->hooks.tunnelHealthChanged) {
        self->conn_.tunnelHealthChanged(h);
        return;
      }
      self->hooks.tunnelHealthChanged(h);
    });
  });
}

// Handles a tunnel that stopped by itself. An unreachable endpoint is rejected first and the loss
// reported last, so connectionLost already finds the endpoint ruled out.
async::Task<void> AppModel::unexpectedStopTask(AppModel* self, Life life) {
  if (life.expired() || self->connection_.phase != ConnectionStatus::Phase::connected) co_return;
  // Remembered before the waits below. The phase alone is not enough: a new connection could be
  // connected by then, with a different generation.
  const uint64_t run = self->lifecycle_.generation;
  if (self->tunnel_.endpointUnreachable() && self->hooks.rejectEndpoint) {
    async::Task<bool> reject = self->hooks.rejectEndpoint(self->connection_.serverId);
    bool rejected = co_await std::move(reject);
    if (life.expired()) co_return;
    if (rejected && self->hooks.healthReported) {
      bool degraded = self->hooks.deliveryDegraded && self->hooks.deliveryDegraded();
      async::Task<void> report = self->hooks.healthReported(degraded ? "degraded" : "failed");
      co_await std::move(report);
      if (life.expired()) co_return;
    }
  }
  // A tear-down or a new connection that overtook the drop owns the tunnel.
  if (self->lifecycle_.generation != run ||
      self->connection_.phase != ConnectionStatus::Phase::connected || !self->hooks.connectionLost)
    co_return;
  async::Task<void> lost = self->hooks.connectionLost(TivaneError::local(LocalFailure::tunnelStopped));
  co_await std::move(lost);
}

// Observers.

void AppModel::setAccount(std::optional<Account> a) {
  account_ = std::move(a);
  announce();
  if (!account_) return;
  // The cache entry carries the user id of the session, so without a session nothing is saved.
  // Passing no account leaves an existing entry alone; sessionEnded() removes it.
  auto s = savedSession();
  if (s) saveAccountCache(*account_, s->user.id);
}

void AppModel::saveAccountCache(const Account& a, const std::string& userId) {
  try {
    // The date form has to match the one cachedAccount() decodes with. A failed save is swallowed
    // because the account can be loaded again.
    std::string data = encodeJson(CachedAccount{userId, a}, DateForm::referenceSeconds);
    defaults_.set(keys::accountCache, SettingsData{std::move(data)});
  } catch (const std::exception&) {
  }
}

void AppModel::sessionBegan() {
  notice_.reset();
  // Replaces a status that may still carry an error from before the sign-in; a connection in any
  // other phase is left untouched.
  if (connection_.phase == ConnectionStatus::Phase::disconnected) setConnection(ConnectionStatus());
}

// The cached account and the network details belong to the user who signed out, so both go from
// memory and from the store.
void AppModel::sessionEnded() {
  account_.reset();
  defaults_.remove(keys::accountCache);
  forgetNetwork();
}

// Keeps the selection if the account still offers it. Otherwise takes the first available
// location, then the first offered one, then none: with A unavailable and B available it picks B,
// with both unavailable A.
async::Task<void> AppModel::followOfferedLocations(Life life) {
  if (!account_) co_return;
  auto offered = account_->supportedLocations();
  bool kept = selectedLocationId_ &&
              std::any_of(offered.begin(), offered.end(),
                          [&](const Location& l) { return l.id == *selectedLocationId_; });
  if (!kept) {
    auto available =
        std::find_if(offered.begin(), offered.end(), [](const Location& l) { return l.available; });
    if (available != offered.end()) {
      setSelectedLocationId(available->id);
    } else if (!offered.empty()) {
      setSelectedLocationId(offered.front().id);
    } else {
      setSelectedLocationId(std::nullopt);
    }
    // The replacement was not picked by the user, so automatic choice may change it again.
    setLocationChosen(false);
  }
  // The network key is looked up once, before the automatic pick. If none can be derived it stays
  // empty and the next call asks again.
  if (!locationChosen_ && currentNetworkID_.empty()) {
    async::Task<std::optional<std::string>> scope = tunnel_.networkScope();
    std::optional<std::string> s = co_await std::move(scope);
    if (life.expired()) co_return;
    currentNetworkID_ = NetworkHistory::key(s).value_or("");
  }
  pickFastestLocation();
}

void AppModel::pickFastestLocation() {
  // A location the user chose is never replaced, and the selection does not move under a
  // connection that is active or changing.
  if (locationChosen_ || connection_.phase != ConnectionStatus::Phase::disconnected ||
      !hooks.automaticLocation)
    return;
  auto pick = hooks.automaticLocation(selectedLocationId_);
  // No pick keeps the current selection, and an equal one avoids a needless announcement and
  // write.
  if (pick && pick != selectedLocationId_) setSelectedLocationId(pick);
}

// The new status is stored and announced before the phase change is handled, since
// connectionPhaseChanged() reads connection_. An update within the same phase, such as a new
// expiry, is announced and nothing more.
void AppModel::setConnection(ConnectionStatus c) {
  auto from = connection_.phase;
  connection_ = std::move(c);
  announce();
  if (connection_.phase != from) connectionPhaseChanged(from);
}

// Network info and protection figures.

namespace {
// Converts by number, so both enums must list their phases in the same order; a phase added to one
// needs the same place in the other.
ConnectionPhase shownPhase(ConnectionStatus::Phase p) { return static_cast<ConnectionPhase>(static_cast<int>(p)); }
}  // namespace

// Entering any phase but disconnected makes the network info of the open line outdated: the epoch
// moves on and a waiting question is cancelled. Coming back to disconnected schedules a new
// question after a delay.
void AppModel::connectionPhaseChanged(ConnectionStatus::Phase from) {
  watch_.watchProxy();
  if (connection_.phase != ConnectionStatus::Phase::disconnected) {
    ++disconnectedEpoch_;
    if (networkTask_) (*networkTask_)->cancel();
    networkTask_.reset();
  } else if (from != ConnectionStatus::Phase::disconnected) {
    scheduleNetworkAsk(networkDelays.afterDisconnect);
  }
}

void AppModel::connectViewAppeared() {
  // The count goes up even when the rest of the condition ends the call, so it stays paired with
  // connectViewDisappeared(). Only the first viewer asks, and not while a scheduled question is
  // waiting.
  if (++connectViewers_ != 1 || !networkUpdates || networkTask_) return;
  if (!NetworkFetchPolicy::askOnShow(shownPhase(connection_.phase), networkAnsweredAt_, networkStale_, clock())) return;
  async::spawn(executor_, askTask(this, life_));
}

// Never falls below zero; a surplus call would otherwise keep the next appearance from counting as
// the first.
void AppModel::connectViewDisappeared() { connectViewers_ = std::max(0, connectViewers_ - 1); }

async::Task<void> AppModel::askTask(AppModel* self, Life life) {
  if (life.expired()) co_return;
  async::Task<void> ask = self->askNetwork();
  co_await std::move(ask);
}

// Asks which network the user is on, one question at a time and only while signed in and
// disconnected. Failures stay silent and keep the last known answer.
async::Task<void> AppModel::askNetworkRun(Life life) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  if (!networkUpdates || networkAsking_ || phase_ != Phase::signedIn ||
      connection_.phase != ConnectionStatus::Phase::disconnected)
    co_return;
  auto session = savedSession();
  if (!session) co_return;
  // Blocks a second question until this one ends. The exits for an expired life leave it set,
  // because by then the model and its fields are gone.
  networkAsking_ = true;
  // A connection that comes and goes during the wait leaves the phase at disconnected again but
  // moves the counter, for example from 4 to 5, which tells the policy that the answer was
  // overtaken.
  const int64_t epoch = disconnectedEpoch_;
  const std::string userId = session->user.id;
  std::optional<NetworkInfo> info;
  try {
    if (fetchNetwork) {
      async::Task<std::optional<NetworkInfo>> f = fetchNetwork(session->token);
      info = co_await std::move(f);
      if (life.expired()) co_return;
    } else {
      std::string token = session->token;
      async::Task<std::optional<NetworkInfo>> f =
          api_->call<std::optional<NetworkInfo>>([token](ApiRoutes& r) { return r.network(token); });
      info = co_await std::move(f);
      if (life.expired()) co_return;
    }
  } catch (...) {
    info.reset();
  }
  if (life.expired()) co_return;
  auto now = savedSession();
  // The session is read again after the wait: an answer obtained for one user must not be stored
  // for another who signed in meanwhile.
  if (!info || !NetworkFetchPolicy::keep(epoch, disconnectedEpoch_, shownPhase(connection_.phase)) ||
      phase_ != Phase::signedIn || !now || now->user.id != userId) {
    networkAsking_ = false;
    co_return;
  }
  // Noted even when the answer equals the known one, since the policy for the next showing goes by
  // when an answer last came.
  networkAnsweredAt_ = clock();
  networkStale_ = false;
  if (info != network_) {
    network_ = info;
    announce();
    try {
      defaults_.set(keys::network, SettingsData{encodeJson(*info)});
    } catch (const std::exception&) {
    }
  }
  networkAsking_ = false;
}

void AppModel::forgetNetwork() {
  if (networkTask_) (*networkTask_)->cancel();
  networkTask_.reset();
  network_.reset();
  exitIps_.clear();
  networkAnsweredAt_.reset();
  networkStale_ = false;
  defaults_.remove(keys::network);
  defaults_.remove(keys::exitIps);
}

// Allows one waiting question at a time: a new call cancels the old wait and starts over, so quick
// reconnects do not pile up questions.
void AppModel::scheduleNetworkAsk(double after) {
  if (!networkUpdates || phase_ != Phase::signedIn || connection_.phase != ConnectionStatus::Phase::disconnected)
    return;
  if (networkTask_) (*networkTask_)->cancel();
  auto cancel = std::make_shared<async::CancelState>();
  networkTask_ = cancel;
  async::spawn(executor_, scheduledAsk(this, life_, after), cancel);
}

async::Task<void> AppModel::scheduledAsk(AppModel* self, Life life, double after) {
  co_await async::sleep(after);
  bool c = co_await async::isCancelled();
  // A cancelled wait must leave networkTask_ alone. Whoever cancelled it has already cleared the
  // field or put a newer wait there.
  if (c || life.expired()) co_return;
  // Cleared before asking, so the field stands for the wait alone and connectViewAppeared() is no
  // longer held back by it.
  self->networkTask_.reset();
  if (self->connectViewers_ > 0) {
    async::Task<void> ask = self->askNetwork();
    co_await std::move(ask);
  } else {
    // With no viewer the question is put off: the flag goes to the policy when the page next
    // appears.
    self->networkStale_ = true;
  }
}

std::optional<std::string> AppModel::exitIp(const std::optional<std::string>& locationId) const {
  if (!locationId) return std::nullopt;
  auto it = exitIps_.find(*locationId);
  if (it == exitIps_.end()) return std::nullopt;
  return it->second;
}

async::Task<void> AppModel::refreshProtectionRun(Life life) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  async::Task<std::optional<std::vector<BlockedDay>>> t = tunnel_.blockedTotals();
  std::optional<std::vector<BlockedDay>> totals = co_await std::move(t);
  if (life.expired()) co_return;
  // Missing totals keep the figures on screen, and equal ones skip both the announcement and the
  // write.
  if (!totals || *totals == protection_) co_return;
  protection_ = std::move(*totals);
  announce();
  try {
    defaults_.set(keys::protection, SettingsData{dumpSorted(encodeValue(protection_, DateForm::iso8601))});
  } catch (const std::exception&) {
  }
}

void AppModel::setSelectedLocationId(std::optional<std::string> id) {
  selectedLocationId_ = std::move(id);
  announce();
  if (selectedLocationId_) {
    defaults_.set(keys::location, *selectedLocationId_);
  } else {
    defaults_.remove(keys::location);
  }
}

void AppModel::setLocationChosen(bool chosen) {
  locationChosen_ = chosen;
  announce();
  defaults_.set(keys::locationChosen, chosen);
}

void AppModel::setNotice(std::optional<std::string> n) {
  notice_ = std::move(n);
  announce();
}

void AppModel::setLanguage(const std::string& code) {
  // An unsupported code is ignored whole, so neither the store nor the field ever takes it from
  // here.
  if (code != "id" && code != "en") return;
  defaults_.set(keys::language, code);
  if (applyLanguage) applyLanguage(code);
  languageChoice_ = code;
  announce();
}

void AppModel::setAppearance(AppearanceChoice c) {
  defaults_.set(keys::appearance, std::string(text(c)));
  if (applyAppearance) applyAppearance(c);
  appearanceChoice_ = c;
  announce();
}

// Saves and announces the choice at once, then applies it to a live connection by restarting the
// engine with new parameters. If that fails the setting still stands; it is the connection that is
// reported as lost.
async::Task<void> AppModel::setBlockAdsRun(Life life, bool on) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  if (on == blockAds_) co_return;
  blockAds_ = on;
  defaults_.set(keys::blockAds, on);
  announce();
  // Without a connected server, its endpoint and an expiry there is nothing to rebuild the
  // parameters from; the saved choice is enough.
  if (connection_.phase != ConnectionStatus::Phase::connected || !lifecycle_.connectedVless ||
      !lifecycle_.serverEndpoint || !connection_.expiresAt)
    co_return;
  // Both are copied before the waits, which may see connection_ and lifecycle_ replaced.
  const uint64_t run = lifecycle_.generation;
  const Date expiry = *connection_.expiresAt;
  std::exception_ptr failure;
  try {
    std::string params = VlessParams::build(lifecycle_.connectedVless,
                                            lifecycle_.serverEndpoint->first, routingMode, on);
    (void)VlessParams::parse(params);
    async::Task<void> sw = tunnel_.switchServer(params, expiry);
    co_await std::move(sw);
    if (life.expired()) co_return;
    async::Task<void> verify = tunnel_.verifyConnection();
    co_await std::move(verify);
    if (life.expired()) co_return;
    Diagnostics::note(on ? "block ads on: the engine restarted" : "block ads off: the engine restarted");
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch handler, and the reactions
    // below have to wait.
    failure = std::current_exception();
  }
  if (life.expired()) co_return;
  // A failure of a connection that is gone meanwhile is not ours to report.
  if (!failure || lifecycle_.generation != run ||
      connection_.phase != ConnectionStatus::Phase::connected)
    co_return;
  TivaneError e = TivaneError::from(failure);
  // An unreachable server is rejected before the loss is reported. Other errors go straight to
  // connectionLost.
  if (e.kind() == TivaneError::Kind::api && e.code() == "TUNNEL_UNREACHABLE" && hooks.rejectEndpoint) {
    async::Task<bool> reject = hooks.rejectEndpoint(connection_.serverId);
    bool rejected = co_await std::move(reject);
    if (life.expired()) co_return;
    (void)rejected;
  }
  if (hooks.connectionLost) {
    async::Task<void> lost = hooks.connectionLost(e);
    co_await std::move(lost);
    if (life.expired()) co_return;
  }
}

// Session helpers.

// On the main loop: what loadSession() and the saves left in the vault,
// never a read of the store (a locked keyring would prompt and block).
std::optional<SavedSession> AppModel::savedSession() { return vault_.loadedSession(); }

std::optional<std::string> AppModel::sessionToken() {
  auto s = savedSession();
  if (!s) return std::nullopt;
  return s->token;
}

// An entry of another user counts as none, as does one that does not decode.
std::optional<Account> AppModel::cachedAccount(const std::string& userId) {
  auto data = defaults_.data(keys::accountCache);
  if (!data) return std::nullopt;
  try {
    auto cached = decodeJson<CachedAccount>(*data, DateForm::referenceSeconds);
    if (cached.userId == userId) return cached.account;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Start-up.

async::Task<void> AppModel::startRun(Life life) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  updates_.startChecks();
  {
    async::Task<void> load = loadSession();
    co_await std::move(load);
    if (life.expired()) co_return;
  }
  // The hold of the last run stays only if a reconnect can follow: there is a session, the tunnel
  // does not renew its own lease, and a location was saved for it. Otherwise it is released right
  // away.
  bool kept = savedSession().has_value() && !tunnel_.tunnelRenewsLease() &&
              defaults_.text(keys::reconnectLocation).has_value();
  lifecycle_.launchKeptHold = kept;
  if (!kept) {
    async::Task<void> release = tunnel_.releaseLeftoverHold();
    co_await std::move(release);
    if (life.expired()) co_return;
  }
  auto session = savedSession();
  if (!session) {
    phase_ = Phase::signedOut;
    announce();
    co_return;
  }
  {
    async::Task<void> device = accountPart_.readThisDevice(life, session->user.id);
    co_await std::move(device);
    if (life.expired()) co_return;
  }
  // Shows the last known account until loadAccount() below brings a fresh one, and never replaces
  // one already set.
  if (!account_) setAccount(cachedAccount(session->user.id));
  phase_ = Phase::signedIn;
  announce();

  async::Task<std::optional<Date>> adopt = tunnel_.adoptRunningTunnel();
  std::optional<Date> expiry = co_await std::move(adopt);
  if (life.expired()) co_return;
  // A tunnel that outlived the last run is shown as connected, with the selected location standing
  // in for its own. resumeAfterLaunch() then sees a phase other than disconnected and does not
  // reconnect.
  if (expiry) {
    ConnectionStatus c;
    c.phase = ConnectionStatus::Phase::connected;
    c.locationId = selectedLocationId_;
    c.expiresAt = expiry;
    setConnection(std::move(c));
    lifecycle_.launchKeptHold = false;
  }
  async::Task<void> load = accountPart_.loadAccount({});
  co_await std::move(load);
  if (life.expired()) co_return;
  if (hooks.sendReliabilityIfDue) hooks.sendReliabilityIfDue();
  bool armed = resumeAfterLaunch();
  // A hold kept for a reconnect that is not coming would block traffic with
  // nothing on screen to say so; give it back unless something took over.
  if (!armed && lifecycle_.launchKeptHold && lifecycle_.tunnelIntent == TunnelIntent::stopped &&
      connection_.phase == ConnectionStatus::Phase::disconnected) {
    Diagnostics::note("launch: releasing the hold of the last run");
    async::Task<void> release = tunnel_.releaseLeftoverHold();
    co_await std::move(release);
    if (life.expired()) co_return;
  }
  lifecycle_.launchKeptHold = false;
}

// Returns true only when a reconnect has been handed to the hook. On false, startRun() may release
// the kept hold, so a path that does schedule one must not return false.
bool AppModel::resumeAfterLaunch() {
  auto kept = defaults_.text(keys::reconnectLocation);
  if (tunnel_.tunnelRenewsLease() || phase_ != Phase::signedIn ||
      connection_.phase != ConnectionStatus::Phase::disconnected || !kept)
    return false;
  std::optional<std::string> target;
  // Without an account there is no list to check against, so the saved location is used as it is.
  if (!account_) {
    target = kept;
  } else {
    auto offered = account_->supportedLocations();
    auto has = [&](const std::string& id) {
      return std::any_of(offered.begin(), offered.end(), [&](const Location& l) { return l.id == id; });
    };
    if (has(*kept)) {
      // The saved location goes first, then the selected one. If A was saved but is no longer
      // offered and B is selected and offered, the target is B.
      target = kept;
    } else if (selectedLocationId_ && has(*selectedLocationId_)) {
      target = selectedLocationId_;
    }
  }
  if (!target) {
    Diagnostics::note("launch: the saved location is not offered, not reconnecting");
    // Forgotten for good, so later launches do not hold traffic for a location that cannot be
    // used.
    defaults_.remove(keys::reconnectLocation);
    lifecycle_.keepConnected.reset();
    return false;
  }
  // The stored text may differ from the field: write the target afresh.
  lifecycle_.keepConnected.reset();
  conn_.setKeepConnected(target);
  lifecycle_.reconnectTries = 0;
  Diagnostics::note("launch: reconnecting");
  if (!hooks.scheduleReconnect) return false;
  hooks.scheduleReconnect(L10n::tr(kReconnecting), 0);
  return true;
}

// Feedback.

namespace {

// Falls back from city to name to id, so the report names the place even when the account data is
// sparse.
std::string cityText(const Location& l) {
  if (!l.city.empty()) return l.city;
  if (!l.name.empty()) return l.name;
  return l.id;
}

}  // namespace

FeedbackReport AppModel::feedbackReport(const std::string& message) {
  // Returns a pointer into account_, valid only while the account is not replaced.
  // feedbackReport() never waits, so it holds for the whole call.
  auto find = [this](const std::optional<std::string>& id) -> const Location* {
    if (!id || !account_ || !account_->locations) return nullptr;
    for (const auto& l : *account_->locations) {
      if (l.id == *id) return &l;
    }
    return nullptr;
  };
  const bool connected = connection_.phase == ConnectionStatus::Phase::connected;
  std::optional<std::string> location;
  // While connected, the connection's own location comes first. If that is not in the list, or
  // there is no connection, the text is "Auto" for an automatic choice, else the selected location
  // if it is listed.
  if (const Location* c = connected ? find(connection_.locationId) : nullptr) {
    location = cityText(*c);
  } else if (!locationChosen_) {
    location = "Auto";
  } else if (const Location* s = find(selectedLocationId_)) {
    location = cityText(*s);
  }
  // A live connection may run in another mode than the current setting, so its own mode takes
  // precedence.
  RoutingMode mode = connected && connection_.routingMode ? *connection_.routingMode : routingMode;
  FeedbackReport::Phase phase = FeedbackReport::Phase::disconnected;
  // Mapped case by case, so the two enums may differ in order, unlike in shownPhase().
  switch (connection_.phase) {
    case ConnectionStatus::Phase::connecting:
      phase = FeedbackReport::Phase::connecting;
      break;
    case ConnectionStatus::Phase::connected:
      phase = FeedbackReport::Phase::connected;
      break;
    case ConnectionStatus::Phase::disconnecting:
      phase = FeedbackReport::Phase::disconnecting;
      break;
    case ConnectionStatus::Phase::disconnected:
      break;
  }
  return FeedbackReport(
      message, platform_, appVersion,
      FeedbackReport::systemText(systemVersion, machineArch ? machineArch() : unameMachine()),
      L10n::language(), FeedbackReport::connectionState(phase, connection_.isError), location,
      mode == RoutingMode::smart, blockAds_, std::nullopt);
}

// Checks the text, builds the record and sends it. Errors are thrown to the awaiting caller, and
// feedbackSent() runs only after a call that came back with a value.
async::Task<void> AppModel::sendFeedbackRun(Life life, std::string text) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  std::string message = FeedbackReport::normalisedMessage(text);
  // Measured after normalising and in UTF-16 units, so an emoji outside the basic plane counts as
  // two.
  if (FeedbackReport::utf16Length(message) > FeedbackReport::kMaximumLength) {
    throw TivaneError::api(400, "VALIDATION_ERROR",
                           "Message must be 1\xe2\x80\x93" + std::to_string(FeedbackReport::kMaximumLength) + " characters.");
  }
  auto s = savedSession();
  if (!s) throw TivaneError::local(LocalFailure::notSignedIn);
  FeedbackReport record = feedbackReport(message);
  if (hooks.supportReport) {
    async::Task<SupportReport> r = hooks.supportReport();
    // The record is local to this coroutine, so filling it before the life check touches nothing
    // of the model.
    record.report = co_await std::move(r);
  } else {
    record.report = SupportReport(clock(), installedVersion, std::nullopt);
  }
  if (life.expired()) co_return;
  const std::string token = s->token;
  async::Task<std::optional<bool>> sent =
      accountPart_.call<bool>(life, [token, record](ApiRoutes& r) {
        r.sendFeedback(token, record);
        return true;
      });
  std::optional<bool> done = co_await std::move(sent);
  if (!done) co_return;
  accountPart_.feedbackSent();
}

}  // namespace tivane::kit
