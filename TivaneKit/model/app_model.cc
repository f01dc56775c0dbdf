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
#include "platform/async/offload.h"

namespace tivane::kit {

namespace keys = settings_keys;

namespace {

constexpr const char* kUnreachableAccount = "Can’t reach Tivane VPN. Check your internet connection.";
constexpr const char* kDeviceRemovedReason = "This device was removed from your account. Sign in again to use it.";
constexpr const char* kOtherDeviceRemoved = "Device removed. Its connection closes at the next server update.";
constexpr const char* kWelcome = "You have 1 GB free for 7 days. Click Connect to start.";
constexpr const char* kPasswordChanged = "Password changed. Use it the next time you sign in.";
constexpr const char* kReconnecting = "Reconnecting…";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Code points of UTF-8 text; a stray byte counts as one.
size_t characters(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string firstCharacters(const std::string& s, size_t limit) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == limit) return s.substr(0, i);
  }
  return s;
}

size_t utf16Length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

bool hasControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

Date systemNow() {
  using namespace std::chrono;
  return Date{duration<double>(system_clock::now().time_since_epoch()).count()};
}

double defaultJitter(double d) {
  // A factor between 0.8 and 1.2.
  static thread_local uint64_t state = static_cast<uint64_t>(systemNow().seconds * 1e6) | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  double r = static_cast<double>(state % 1000000) / 1e6;
  return d * (4 + 2 * std::min(r, 1.0)) / 5;
}

bool serverTrouble(const TivaneError& e) {
  switch (e.kind()) {
    case TivaneError::Kind::network:
    case TivaneError::Kind::timeout:
    case TivaneError::Kind::invalidResponse:
      return true;
    case TivaneError::Kind::api:
    case TivaneError::Kind::http:
      return e.status() >= 500;
    case TivaneError::Kind::local:
      return false;
  }
  return false;
}

bool isApi401(const TivaneError& e) { return e.kind() == TivaneError::Kind::api && e.status() == 401; }

bool isCancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const async::TaskCancelled&) {
    return true;
  } catch (const TivaneError& t) {
    return t.kind() == TivaneError::Kind::local && t.localFailure() == LocalFailure::cancelled;
  } catch (...) {
    return false;
  }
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
  auto* s = std::get_if<std::string>(&*saved);
  if (s && *s == "light") return AppearanceChoice::light;
  if (s && *s == "dark") return AppearanceChoice::dark;
  return AppearanceChoice::system;
}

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
    if (d.contains(current)) {
      d.remove(legacy);
      continue;
    }
    // A move that does not read back is tried again at the next launch.
    if (d.set(current, *v) && d.value(current) == v) d.remove(legacy);
  }
  d.remove("orbisel.routingMode");
}

CachedAccount CachedAccount::decode(const ObjectReader& in) {
  return CachedAccount{in.required<std::string>("userId"), in.required<Account>("account")};
}

void CachedAccount::encode(ObjectWriter& out) const {
  out.put("userId", userId);
  out.put("account", account);
}

struct AppModel::Check {
  Date started;
  bool done = false;
  std::optional<AuthProof> proof;
  std::vector<std::coroutine_handle<>> waiters;
  async::Executor* executor = nullptr;
  // Read by the solver on the client's pool: a check nobody waits for any
  // more stops hashing at its next cancellation point.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  void discard() { stop->store(true, std::memory_order_relaxed); }
  auto wait() {
    struct Awaiter {
      Check* c;
      bool await_ready() const noexcept { return c->done; }
      void await_suspend(std::coroutine_handle<> h) { c->waiters.push_back(h); }
      std::optional<AuthProof> await_resume() const { return c->proof; }
    };
    return Awaiter{this};
  }
  void finish(std::optional<AuthProof> p) {
    done = true;
    proof = std::move(p);
    for (auto h : std::exchange(waiters, {})) executor->post([h] { h.resume(); });
  }
};

AppModel::AppModel(Collaborators c)
    : clock(systemNow),
      applyLanguage([](const std::optional<std::string>& code) {
        L10n::setChosenLanguage(code == "id" || code == "en" ? code : std::nullopt);
      }),
      applyAppearance([](AppearanceChoice) {}),
      retryJitter(defaultJitter),
      executor_(c.executor),
      configuration_(c.configuration),
      platform_(c.platform),
      api_(std::make_unique<APIClient>(c.executor, c.session, c.configuration.base, true, std::move(c.apiOptions))),
      vault_(c.store, c.configuration.base, true),
      tunnel_(c.tunnel),
      deviceName_(firstCharacters(c.deviceName, kMaxDeviceNameCharacters)),
      hardwareHint_(c.hardwareHint),
      defaults_(c.defaults) {
  installedVersion = AppVersion::shortVersion(AppBundle::main());
  appVersion = installedVersion;
  if (installedVersion.empty()) installedVersion = "0";
  updateDownloader = std::make_shared<CurlUpdateDownloader>();
  SettingsMigration::run(defaults_);
  restoreSettings();
  installTunnelCallbacks();
  installConnectionHooks();
}

AppModel::~AppModel() {
  // Tasks resumed from here on find the model gone and leave; waits on the
  // pool or the clock end at once instead of outlasting the client.
  life_.reset();
  if (downloadStop_) downloadStop_->request_stop();
  if (signInCheck_) signInCheck_->discard();
  for (auto* t : {&accountUpdates_, &accountRetry_, &networkTask_, &updateTask_}) {
    if (*t) (**t)->cancel();
  }
  for (auto& weak : std::exchange(inFlight_, {})) {
    if (auto cancel = weak.lock()) cancel->cancel();
  }
  // The controller outlives us; its callbacks must not reach a dead model.
  tunnel_.setUnexpectedStopHandler(nullptr);
  tunnel_.setHealthHandler(nullptr);
}

void AppModel::track(const std::shared_ptr<async::CancelState>& cancel) {
  if (!cancel) return;
  std::erase_if(inFlight_, [&](const std::weak_ptr<async::CancelState>& w) {
    return w.expired() || (!w.owner_before(cancel) && !cancel.owner_before(w));
  });
  if (inFlight_.size() >= kMaxInFlight) throw std::length_error("app model: too many operations under way");
  inFlight_.push_back(cancel);
}

// The operations run as coroutines that hold the model's life from the
// moment they are made, not from when they first run.
async::Task<void> AppModel::start() { return startRun(life_); }
async::Task<void> AppModel::loadAccount(bool freshSignIn, bool quiet) { return loadAccountRun(life_, freshSignIn, quiet); }
async::Task<void> AppModel::signOut() { return signOutRun(life_); }
async::Task<void> AppModel::removeDevice(Device device) { return removeDeviceRun(life_, std::move(device)); }
async::Task<void> AppModel::changeName(std::string name) { return changeNameRun(life_, std::move(name)); }
async::Task<void> AppModel::changePassword(PasswordProof proof, std::string newPassword, std::string confirm) { return changePasswordRun(life_, std::move(proof), std::move(newPassword), std::move(confirm)); }
async::Task<int64_t> AppModel::requestPasswordCode() { return requestPasswordCodeRun(life_); }
async::Task<SignInMethod> AppModel::startSignIn(std::string email) { return startSignInRun(life_, std::move(email)); }
async::Task<int64_t> AppModel::startPasswordReset(std::string email) { return startPasswordResetRun(life_, std::move(email)); }
async::Task<void> AppModel::signIn(std::string email, std::string password) { return signInRun(life_, std::move(email), std::move(password)); }
async::Task<bool> AppModel::verifyCode(std::string email, std::string code, std::string password, bool reset) { return verifyCodeRun(life_, std::move(email), std::move(code), std::move(password), reset); }
async::Task<BrowserSignIn> AppModel::startBrowserSignIn() { return startBrowserSignInRun(life_); }
async::Task<void> AppModel::finishBrowserSignIn(BrowserSignIn start) { return finishBrowserSignInRun(life_, std::move(start)); }
async::Task<void> AppModel::askNetwork() { return askNetworkRun(life_); }
async::Task<void> AppModel::refreshProtection() { return refreshProtectionRun(life_); }
async::Task<void> AppModel::checkForUpdate() { return checkForUpdateRun(life_); }
async::Task<void> AppModel::checkForUpdateNow() { return checkForUpdateNowRun(life_); }
async::Task<std::optional<std::filesystem::path>> AppModel::installUpdate() { return installUpdateRun(life_); }
async::Task<void> AppModel::sendFeedback(std::string text) { return sendFeedbackRun(life_, std::move(text)); }
async::Task<void> AppModel::setBlockAds(bool on) { return setBlockAdsRun(life_, on); }

void AppModel::restoreSettings() {
  auto location = defaults_.text(keys::location);
  if (location && location->size() <= kMaxLocationIdLength) selectedLocationId_ = location;
  auto language = defaults_.text(keys::language);
  if (language == "id" || language == "en") languageChoice_ = language;
  appearanceChoice_ = appearanceFromSaved(defaults_.value(keys::appearance));
  locationChosen_ = defaults_.boolean(keys::locationChosen).value_or(location.has_value());
  blockAds_ = defaults_.boolean(keys::blockAds).value_or(true);

  if (auto data = defaults_.data(keys::protection)) {
    try {
      std::vector<BlockedDay> days;
      decodeValue(parseJson(*data), JsonPath{}, DecodeContext{}, days);
      for (auto& d : days) {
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
    Json j = Json::parse(*data, nullptr, false);
    if (j.is_object()) {
      for (const auto& [k, v] : j.items()) {
        if (v.is_string() && NetworkInfo::isIPv4(v.get<std::string>())) exitIps_[k] = v.get<std::string>();
      }
    }
  }
  networkHistory_ = NetworkHistory::decode(defaults_.data(keys::networkHistory));
}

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
      if (!self->hooks.tunnelHealthChanged) {
        self->tunnelHealthChanged(h);
        return;
      }
      self->hooks.tunnelHealthChanged(h);
    });
  });
}

async::Task<void> AppModel::unexpectedStopTask(AppModel* self, Life life) {
  if (life.expired() || self->connection_.phase != ConnectionStatus::Phase::connected) co_return;
  const uint64_t run = self->generation_;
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
  if (self->generation_ != run || self->connection_.phase != ConnectionStatus::Phase::connected ||
      !self->hooks.connectionLost)
    co_return;
  async::Task<void> lost = self->hooks.connectionLost(TivaneError::local(LocalFailure::tunnelStopped));
  co_await std::move(lost);
}

// Observers.

void AppModel::setAccount(std::optional<Account> a) {
  account_ = std::move(a);
  announce();
  if (!account_) return;
  auto s = savedSession();
  if (s) saveAccountCache(*account_, s->user.id);
}

void AppModel::saveAccountCache(const Account& a, const std::string& userId) {
  try {
    std::string data = encodeJson(CachedAccount{userId, a}, DateForm::referenceSeconds);
    defaults_.set(keys::accountCache, SettingsData{std::move(data)});
  } catch (const std::exception&) {
  }
}

void AppModel::setConnection(ConnectionStatus c) {
  auto from = connection_.phase;
  connection_ = std::move(c);
  announce();
  if (connection_.phase != from) connectionPhaseChanged(from);
}

// Network info and protection figures.

namespace {
ConnectionPhase shownPhase(ConnectionStatus::Phase p) { return static_cast<ConnectionPhase>(static_cast<int>(p)); }
}  // namespace

void AppModel::connectionPhaseChanged(ConnectionStatus::Phase from) {
  watchProxy();
  if (connection_.phase != ConnectionStatus::Phase::disconnected) {
    ++disconnectedEpoch_;
    if (networkTask_) (*networkTask_)->cancel();
    networkTask_.reset();
  } else if (from != ConnectionStatus::Phase::disconnected) {
    scheduleNetworkAsk(networkDelays.afterDisconnect);
  }
}

void AppModel::connectViewAppeared() {
  if (++connectViewers_ != 1 || !networkUpdates || networkTask_) return;
  if (!NetworkFetchPolicy::askOnShow(shownPhase(connection_.phase), networkAnsweredAt_, networkStale_, clock())) return;
  async::spawn(executor_, askTask(this, life_));
}

void AppModel::connectViewDisappeared() { connectViewers_ = std::max(0, connectViewers_ - 1); }

async::Task<void> AppModel::askTask(AppModel* self, Life life) {
  if (life.expired()) co_return;
  async::Task<void> ask = self->askNetwork();
  co_await std::move(ask);
}

async::Task<void> AppModel::askNetworkRun(Life life) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  if (!networkUpdates || networkAsking_ || phase_ != Phase::signedIn ||
      connection_.phase != ConnectionStatus::Phase::disconnected)
    co_return;
  auto session = savedSession();
  if (!session) co_return;
  networkAsking_ = true;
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
  if (!info || !NetworkFetchPolicy::keep(epoch, disconnectedEpoch_, shownPhase(connection_.phase)) ||
      phase_ != Phase::signedIn || !now || now->user.id != userId) {
    networkAsking_ = false;
    co_return;
  }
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
  if (c || life.expired()) co_return;
  self->networkTask_.reset();
  if (self->connectViewers_ > 0) {
    async::Task<void> ask = self->askNetwork();
    co_await std::move(ask);
  } else {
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

void AppModel::setKeepConnected(std::optional<std::string> id) {
  bool same = id == keepConnected_;
  keepConnected_ = std::move(id);
  if (same) return;
  if (keepConnected_) {
    defaults_.set(keys::reconnectLocation, *keepConnected_);
  } else {
    defaults_.remove(keys::reconnectLocation);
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

void AppModel::setFeedbackDraft(std::string text, std::optional<std::string> owner) {
  feedbackDraftText_ = std::move(text);
  feedbackDraftOwner_ = std::move(owner);
}

void AppModel::setConnectedTunnel(std::optional<VlessSettings> vless,
                                  std::optional<std::pair<std::string, int>> endpoint) {
  connectedVless_ = std::move(vless);
  serverEndpoint_ = std::move(endpoint);
}

async::Task<void> AppModel::setBlockAdsRun(Life life, bool on) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  if (on == blockAds_) co_return;
  blockAds_ = on;
  defaults_.set(keys::blockAds, on);
  announce();
  if (connection_.phase != ConnectionStatus::Phase::connected || !connectedVless_ || !serverEndpoint_ ||
      !connection_.expiresAt)
    co_return;
  const uint64_t run = generation_;
  const Date expiry = *connection_.expiresAt;
  std::exception_ptr failure;
  try {
    std::string params = VlessParams::build(connectedVless_, serverEndpoint_->first, routingMode, on);
    (void)VlessParams::parse(params);
    async::Task<void> sw = tunnel_.switchServer(params, expiry);
    co_await std::move(sw);
    if (life.expired()) co_return;
    async::Task<void> verify = tunnel_.verifyConnection();
    co_await std::move(verify);
    if (life.expired()) co_return;
    Diagnostics::note(on ? "block ads on: the engine restarted" : "block ads off: the engine restarted");
  } catch (...) {
    failure = std::current_exception();
  }
  if (life.expired()) co_return;
  // A failure of a connection that is gone meanwhile is not ours to report.
  if (!failure || generation_ != run || connection_.phase != ConnectionStatus::Phase::connected) co_return;
  TivaneError e = TivaneError::from(failure);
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

std::optional<SavedSession> AppModel::savedSession() {
  try {
    return vault_.session();
  } catch (const TivaneError&) {
    return std::nullopt;
  }
}

std::optional<std::string> AppModel::enrolledDeviceId(const std::string& userId) {
  try {
    auto d = vault_.device(userId);
    if (d) return d->first;
  } catch (const TivaneError&) {
  }
  return std::nullopt;
}

async::Task<void> AppModel::loadSession(bool retry) {
  async::Task<void> load = onKeyring<void>([this, retry] {
    if (retry) vault_.retry();
    try {
      (void)vault_.session();
    } catch (const TivaneError&) {
    }
  });
  co_await std::move(load);
}

async::Task<std::optional<std::string>> AppModel::enrolledDeviceIdOffLoop(std::string userId) {
  async::Task<std::optional<std::string>> read =
      onKeyring<std::optional<std::string>>([this, userId] { return enrolledDeviceId(userId); });
  std::optional<std::string> id = co_await std::move(read);
  co_return id;
}

std::optional<User> AppModel::user() {
  if (account_) return account_->user;
  if (auto s = savedSession()) return s->user;
  return std::nullopt;
}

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

async::Task<void> AppModel::disconnectQuietly() {
  Life life = life_;
  if (hooks.disconnect) {
    async::Task<void> t = hooks.disconnect();
    co_await std::move(t);
    co_return;
  }
  // Without a connection side, a tear-down is a stop of whatever was asked.
  ++generation_;
  if (tunnelIntent_ != TunnelIntent::stopped || connection_.phase != ConnectionStatus::Phase::disconnected) {
    tunnelIntent_ = TunnelIntent::stopped;
    async::Task<void> stop = tunnel_.stop();
    co_await std::move(stop);
    if (life.expired()) co_return;
  }
  setConnection(ConnectionStatus());
}

// Start-up.

async::Task<void> AppModel::startRun(Life life) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  startUpdateChecks();
  {
    async::Task<void> load = loadSession(true);
    co_await std::move(load);
    if (life.expired()) co_return;
  }
  bool kept = savedSession().has_value() && !tunnel_.tunnelRenewsLease() &&
              defaults_.text(keys::reconnectLocation).has_value();
  launchKeptHold_ = kept;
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
    async::Task<std::optional<std::string>> device = enrolledDeviceIdOffLoop(session->user.id);
    std::optional<std::string> id = co_await std::move(device);
    if (life.expired()) co_return;
    thisDeviceId_ = std::move(id);
  }
  if (!account_) setAccount(cachedAccount(session->user.id));
  phase_ = Phase::signedIn;
  announce();

  async::Task<std::optional<Date>> adopt = tunnel_.adoptRunningTunnel();
  std::optional<Date> expiry = co_await std::move(adopt);
  if (life.expired()) co_return;
  if (expiry) {
    ConnectionStatus c;
    c.phase = ConnectionStatus::Phase::connected;
    c.locationId = selectedLocationId_;
    c.expiresAt = expiry;
    setConnection(std::move(c));
    launchKeptHold_ = false;
  }
  async::Task<void> load = loadAccount(false, false);
  co_await std::move(load);
  if (life.expired()) co_return;
  if (hooks.sendReliabilityIfDue) hooks.sendReliabilityIfDue();
  bool armed = resumeAfterLaunch();
  // A hold kept for a reconnect that is not coming would block traffic with
  // nothing on screen to say so; give it back unless something took over.
  if (!armed && launchKeptHold_ && tunnelIntent_ == TunnelIntent::stopped &&
      connection_.phase == ConnectionStatus::Phase::disconnected) {
    Diagnostics::note("launch: releasing the hold of the last run");
    async::Task<void> release = tunnel_.releaseLeftoverHold();
    co_await std::move(release);
    if (life.expired()) co_return;
  }
  launchKeptHold_ = false;
}

bool AppModel::resumeAfterLaunch() {
  auto kept = defaults_.text(keys::reconnectLocation);
  if (tunnel_.tunnelRenewsLease() || phase_ != Phase::signedIn ||
      connection_.phase != ConnectionStatus::Phase::disconnected || !kept)
    return false;
  std::optional<std::string> target;
  if (!account_) {
    target = kept;
  } else {
    auto offered = account_->supportedLocations();
    auto has = [&](const std::string& id) {
      return std::any_of(offered.begin(), offered.end(), [&](const Location& l) { return l.id == id; });
    };
    if (has(*kept)) {
      target = kept;
    } else if (selectedLocationId_ && has(*selectedLocationId_)) {
      target = selectedLocationId_;
    }
  }
  if (!target) {
    Diagnostics::note("launch: the saved location is not offered, not reconnecting");
    defaults_.remove(keys::reconnectLocation);
    keepConnected_.reset();
    return false;
  }
  // The stored text may differ from the field: write the target afresh.
  keepConnected_.reset();
  setKeepConnected(target);
  reconnectTries_ = 0;
  Diagnostics::note("launch: reconnecting");
  if (!hooks.scheduleReconnect) return false;
  hooks.scheduleReconnect(L10n::tr(kReconnecting), 0);
  return true;
}

async::Task<void> AppModel::refresh() { return loadAccount(false, false); }

// Update checks.

void AppModel::startUpdateChecks() {
  if (!updateChecks || updateTask_) return;
  auto cancel = std::make_shared<async::CancelState>();
  updateTask_ = cancel;
  async::spawn(executor_, updateLoop(this, life_), cancel);
}

async::Task<void> AppModel::updateLoop(AppModel* self, Life life) {
  for (;;) {
    bool c = co_await async::isCancelled();
    if (c || life.expired()) co_return;
    async::Task<void> check = self->checkForUpdate();
    co_await std::move(check);
    co_await async::sleep(UpdatePolicy::checkEvery);
  }
}

std::optional<AvailableUpdate> AppModel::offer(const AppVersionInfo& info, bool required) const {
  // A path is taken below the service's API base; an absolute address stays.
  std::string url;
  if (isAbsoluteUrl(info.url)) {
    url = info.url;
  } else if (!info.url.empty() && info.url.find("://") == std::string::npos) {
    std::string base = configuration_.base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    url = base + (info.url.front() == '/' ? "" : "/") + info.url;
    if (!isAbsoluteUrl(url)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  std::optional<std::string> notes;
  if (info.notes) {
    auto it = info.notes->find(L10n::language());
    if (it != info.notes->end()) notes = it->second;
  }
  return AvailableUpdate{info.latest, required, notes, url, info.sha256, info.size};
}

void AppModel::rememberNewer(const std::optional<AppVersionInfo>& info) {
  if (!info) return;
  bool required = info->minimum && UpdatePolicy::compare(installedVersion, *info->minimum) < 0;
  newerVersion_ = UpdatePolicy::compare(info->latest, installedVersion) > 0 ? offer(*info, required) : std::nullopt;
  if (!newerVersion_ && !updateInFlight_) {
    updateDownload_ = UpdateDownloadState{};
    clearUpdateFolder();
  }
  announce();
}

void AppModel::clearUpdateFolder() {
  // Not awaited: nobody waits for the folder to empty.
  try {
    files_->submit([files = updateFiles] {
      try {
        files.removeAll({});
      } catch (...) {
      }
    });
  } catch (const std::length_error&) {
    // The next check that finds nothing newer tries again.
  }
}

async::Task<void> AppModel::checkForUpdateRun(Life life) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  async::Task<std::optional<AppVersionInfo>> ask = api_->appVersion(platform_);
  std::optional<AppVersionInfo> info = co_await std::move(ask);
  if (life.expired()) co_return;
  rememberNewer(info);
  auto laterVersion = defaults_.text(keys::updateLaterVersion);
  Date laterUntil = defaults_.date(keys::updateLaterUntil).value_or(Date::distantPast());
  auto prompt = UpdatePolicy::prompt(installedVersion, info, laterVersion, laterUntil, systemNow());
  availableUpdate_ = prompt == UpdatePolicy::Prompt::none
                         ? std::nullopt
                         : offer(*info, prompt == UpdatePolicy::Prompt::required);
  announce();
}

async::Task<void> AppModel::checkForUpdateNowRun(Life life) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  if (checkingForUpdate_) co_return;
  checkingForUpdate_ = true;
  announce();
  async::Task<std::optional<AppVersionInfo>> ask = api_->appVersion(platform_);
  std::optional<AppVersionInfo> info = co_await std::move(ask);
  if (life.expired()) co_return;
  if (!info) {
    setNotice(L10n::tr("Couldn't check for updates. Try again later."));
  } else {
    rememberNewer(info);
    if (!newerVersion_) {
      setNotice(L10n::tr("You have the latest version."));
    } else {
      availableUpdate_ = newerVersion_;
    }
  }
  checkingForUpdate_ = false;
  announce();
}

void AppModel::postponeUpdate() {
  if (!availableUpdate_ || availableUpdate_->required) return;
  defaults_.set(keys::updateLaterVersion, availableUpdate_->latest);
  defaults_.set(keys::updateLaterUntil, systemNow() + UpdatePolicy::laterFor);
  availableUpdate_.reset();
  announce();
}

void AppModel::hideUpdateDownload() {
  updateDownloadHidden_ = true;
  announce();
}

void AppModel::showUpdateDownload() {
  updateDownloadHidden_ = false;
  announce();
}

UpdateDownloadState AppModel::startingState(const std::string& version, int64_t size, const std::string& sha256) const {
  std::error_code ec;
  auto got = std::filesystem::file_size(updateFiles.partial(version, sha256), ec);
  int64_t have = ec || got > static_cast<uintmax_t>(INT64_MAX) ? 0 : static_cast<int64_t>(got);
  if (have > size) have = 0;
  int64_t p = size > 0 ? static_cast<int64_t>(static_cast<__int128>(have) * 100 / size) : 0;
  return UpdateDownloadState{UpdateDownloadState::Downloading{static_cast<double>(p) / 100, have, size}};
}

void AppModel::downloadProgressed(int percent, int64_t bytes, int64_t total) {
  auto* d = std::get_if<UpdateDownloadState::Downloading>(&updateDownload_.value);
  if (!d || !(percent / 100.0 > d->fraction)) return;
  updateDownload_ = UpdateDownloadState{UpdateDownloadState::Downloading{percent / 100.0, std::min(bytes, total), total}};
  announce();
}

async::Task<std::optional<std::filesystem::path>> AppModel::installUpdateRun(Life life) {
  if (life.expired()) co_return std::nullopt;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  updateDownloadHidden_ = false;
  announce();
  if (updateInFlight_) co_return std::nullopt;
  updateInFlight_ = true;
  std::optional<std::filesystem::path> answer;
  try {
    async::Task<std::optional<std::filesystem::path>> t = installTarget(life);
    answer = co_await std::move(t);
  } catch (...) {
    if (!life.expired()) updateInFlight_ = false;
    throw;
  }
  if (life.expired()) co_return std::nullopt;
  updateInFlight_ = false;
  announce();
  co_return answer;
}

async::Task<std::optional<std::filesystem::path>> AppModel::installTarget(Life life) {
  namespace fs = std::filesystem;
  using Path = std::optional<fs::path>;
  {
    const auto& shown = newerVersion_ ? newerVersion_ : availableUpdate_;
    if (shown && shown->checkable()) updateDownload_ = startingState(shown->latest, *shown->size, *shown->sha256);
    announce();
  }
  async::Task<std::optional<AppVersionInfo>> ask = api_->appVersion(platform_);
  std::optional<AppVersionInfo> info = co_await std::move(ask);
  if (life.expired()) co_return Path();
  rememberNewer(info);
  const std::optional<AvailableUpdate> target = newerVersion_ ? newerVersion_ : availableUpdate_;
  if (!target || !target->checkable()) {
    updateDownload_ = UpdateDownloadState{};
    announce();
    co_return Path();
  }
  const int64_t size = *target->size;
  const std::string sha = *target->sha256;
  updateDownload_ = startingState(target->latest, size, sha);
  announce();
  const UpdateFiles files = updateFiles;
  const fs::path destination = files.file(target->latest);
  const fs::path partial = files.partial(target->latest, sha);
  async::Task<bool> check = onFileThread<bool>([files, destination, size, sha] {
    return files.matches(destination, size, sha);
  });
  bool matches = co_await std::move(check);
  if (life.expired()) co_return Path();
  if (matches) {
    async::Task<bool> tidy = onFileThread<bool>([files, destination] {
      files.removeAll({destination});
      return true;
    });
    co_await std::move(tidy);
    if (life.expired()) co_return Path();
    updateDownload_ = UpdateDownloadState{UpdateDownloadState::Ready{destination}};
    announce();
    co_return destination;
  }
  async::Task<bool> tidy = onFileThread<bool>([files, partial] {
    files.removeAll({partial});
    return true;
  });
  co_await std::move(tidy);
  if (life.expired()) co_return Path();
  const std::vector<std::string> mirrors = api_->mirrors(target->url);
  auto percent = std::make_shared<UpdatePercent>(size);
  auto stop = std::make_shared<std::stop_source>();
  downloadStop_ = stop;
  std::exception_ptr failure;
  try {
    auto downloader = updateDownloader;
    if (!downloader) throw UpdateDownloadError(UpdateDownloadError::Kind::noAddress);
    async::Executor* ex = &executor_;
    AppModel* self = this;
    DownloadProgress progress = [percent, ex, self, life, size](int64_t bytes) {
      auto p = percent->next(bytes);
      if (!p) return;
      ex->postFromThread([self, life, p = *p, bytes, size] {
        if (!life.expired()) self->downloadProgressed(p, bytes, size);
      });
    };
    async::Task<bool> work = onFileThread<bool>([files, downloader, mirrors, partial, destination, size, sha, progress,
                                                 token = stop->get_token()] {
      files.prepare();
      downloader->download(mirrors, partial, size, sha, progress, token);
      fs::rename(partial, destination);
      return true;
    });
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  if (life.expired()) co_return Path();
  if (downloadStop_ == stop) downloadStop_.reset();
  if (failure) {
    Diagnostics::note("update download failed: " + downloadCode(failure));
    updateDownload_ = UpdateDownloadState{UpdateDownloadState::Failed{}};
    updateDownloadHidden_ = false;
    announce();
    co_return Path();
  }
  updateDownload_ = UpdateDownloadState{UpdateDownloadState::Ready{destination}};
  announce();
  co_return destination;
}

// Feedback.

std::string AppModel::feedbackDraft() {
  auto u = user();
  return feedbackDraftOwner_ && u && *feedbackDraftOwner_ == u->id ? feedbackDraftText_ : std::string();
}

void AppModel::setFeedbackDraft(std::string text) {
  auto u = user();
  setFeedbackDraft(std::move(text), u ? std::optional<std::string>(u->id) : std::nullopt);
}

namespace {

std::string cityText(const Location& l) {
  if (!l.city.empty()) return l.city;
  if (!l.name.empty()) return l.name;
  return l.id;
}

}  // namespace

FeedbackReport AppModel::feedbackReport(const std::string& message) {
  auto find = [this](const std::optional<std::string>& id) -> const Location* {
    if (!id || !account_ || !account_->locations) return nullptr;
    for (const auto& l : *account_->locations) {
      if (l.id == *id) return &l;
    }
    return nullptr;
  };
  const bool connected = connection_.phase == ConnectionStatus::Phase::connected;
  std::optional<std::string> location;
  if (const Location* c = connected ? find(connection_.locationId) : nullptr) {
    location = cityText(*c);
  } else if (!locationChosen_) {
    location = "Auto";
  } else if (const Location* s = find(selectedLocationId_)) {
    location = cityText(*s);
  }
  RoutingMode mode = connected && connection_.routingMode ? *connection_.routingMode : routingMode;
  FeedbackReport::Phase phase = FeedbackReport::Phase::disconnected;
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

async::Task<void> AppModel::sendFeedbackRun(Life life, std::string text) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  std::string message = FeedbackReport::normalisedMessage(text);
  if (FeedbackReport::utf16Length(message) > FeedbackReport::kMaximumLength) {
    throw TivaneError::api(400, "VALIDATION_ERROR",
                           "Message must be 1\xe2\x80\x93" + std::to_string(FeedbackReport::kMaximumLength) + " characters.");
  }
  auto s = savedSession();
  if (!s) throw TivaneError::local(LocalFailure::notSignedIn);
  FeedbackReport record = feedbackReport(message);
  if (hooks.supportReport) {
    async::Task<SupportReport> r = hooks.supportReport();
    record.report = co_await std::move(r);
  } else {
    record.report = SupportReport(clock(), installedVersion, std::nullopt);
  }
  if (life.expired()) co_return;
  const std::string token = s->token;
  async::Task<std::optional<bool>> sent = accountCall<bool>(life, [token, record](ApiRoutes& r) {
    r.sendFeedback(token, record);
    return true;
  });
  std::optional<bool> done = co_await std::move(sent);
  if (!done) co_return;
  feedbackDraftText_.clear();
}

// Account loading.

async::Task<void> AppModel::loadAccountRun(Life life, bool freshSignIn, bool quiet) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  auto session = savedSession();
  if (!session) {
    phase_ = Phase::signedOut;
    announce();
    co_return;
  }
  isRefreshing_ = true;
  announce();
  const std::string token = session->token;
  const std::string userId = session->user.id;
  std::optional<Account> fetched;
  std::optional<TivaneError> failure;
  try {
    async::Task<Account> me = api_->call<Account>([token](ApiRoutes& r) { return r.me(token); });
    Account a = co_await std::move(me);
    if (life.expired()) co_return;
    fetched = std::move(a);
  } catch (...) {
    failure = TivaneError::from(std::current_exception());
  }
  if (life.expired()) co_return;
  // The session may have changed while we waited: an answer for another
  // token (a sign-out, or a sign-in as someone else) is not ours to show,
  // cache or act upon, its 401 included.
  auto now = savedSession();
  if (!now || now->token != token || now->user.id != userId) {
    Diagnostics::note("account: dropping the answer of an earlier session");
    isRefreshing_ = false;
    announce();
    co_return;
  }
  if (failure) {
    if (!account_ && phase_ == Phase::signedIn && !failure->isUnauthenticated()) {
      accountUnavailable_ = serverTrouble(*failure) ? L10n::tr(kUnreachableAccount) : ErrorMessages::message(*failure);
      retryAccountUntilLoaded();
    } else {
      handleAccountError(*failure, quiet);
    }
    isRefreshing_ = false;
    announce();
    co_return;
  }
  accountCheckedAt_ = clock();
  setAccount(std::move(fetched));
  accountUnavailable_.reset();
  async::Task<std::optional<std::string>> readEnrolled = enrolledDeviceIdOffLoop(userId);
  std::optional<std::string> enrolled = co_await std::move(readEnrolled);
  if (life.expired()) co_return;
  if (enrolled && account_) {
    const auto& devices = account_->devices;
    auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == *enrolled; });
    bool stale = it == devices.end() || it->isRevoked();
    if (stale && freshSignIn) {
      unsavedDevice_.reset();
      async::Task<void> clear = onKeyring<void>([this] { vault_.clearDevice(); });
      co_await std::move(clear);
      if (life.expired()) co_return;
      enrolled.reset();
    } else if (stale) {
      async::Task<void> removed = deviceRemoved();
      co_await std::move(removed);
      if (life.expired()) co_return;
      isRefreshing_ = false;
      announce();
      co_return;
    }
  }
  thisDeviceId_ = enrolled;
  if (!account_) {
    // Signed out while the store answered.
    isRefreshing_ = false;
    announce();
    co_return;
  }
  auto offered = account_->supportedLocations();
  bool kept = selectedLocationId_ && std::any_of(offered.begin(), offered.end(), [&](const Location& l) {
                return l.id == *selectedLocationId_;
              });
  if (!kept) {
    auto available = std::find_if(offered.begin(), offered.end(), [](const Location& l) { return l.available; });
    if (available != offered.end()) {
      setSelectedLocationId(available->id);
    } else if (!offered.empty()) {
      setSelectedLocationId(offered.front().id);
    } else {
      setSelectedLocationId(std::nullopt);
    }
    setLocationChosen(false);
  }
  if (!locationChosen_ && currentNetworkID_.empty()) {
    async::Task<std::optional<std::string>> scope = tunnel_.networkScope();
    std::optional<std::string> s = co_await std::move(scope);
    if (life.expired()) co_return;
    currentNetworkID_ = NetworkHistory::key(s).value_or("");
  }
  pickFastestLocation();
  isRefreshing_ = false;
  announce();
}

void AppModel::handleAccountError(const TivaneError& e, bool quiet) {
  if (isApi401(e)) signOutSoon();
  if (quiet && serverTrouble(e)) return;
  setNotice(ErrorMessages::message(e));
}

void AppModel::signOutSoon() { async::spawn(executor_, signOutTask(this, life_)); }

async::Task<void> AppModel::signOutTask(AppModel* self, Life life) {
  if (life.expired()) co_return;
  async::Task<void> t = self->signOut();
  co_await std::move(t);
}

void AppModel::retryAccountUntilLoaded() {
  if (!accountUpdatesEnabled || accountRetry_) return;
  auto cancel = std::make_shared<async::CancelState>();
  accountRetry_ = cancel;
  async::spawn(executor_, retryLoop(this, life_), cancel);
}

async::Task<void> AppModel::retryLoop(AppModel* self, Life life) {
  size_t attempt = 0;
  for (;;) {
    bool c = co_await async::isCancelled();
    if (c || life.expired()) break;
    const auto& delays = self->accountRetryDelays;
    double d = delays.empty() ? 30 : delays[std::min(attempt, delays.size() - 1)];
    co_await async::sleep(self->retryJitter(d));
    if (life.expired()) co_return;
    ++attempt;
    c = co_await async::isCancelled();
    if (c || self->phase_ != Phase::signedIn || self->account_) break;
    if (!self->isRefreshing_) {
      async::Task<void> load = self->loadAccount(false, true);
      co_await std::move(load);
      if (life.expired()) co_return;
    }
  }
  bool c = co_await async::isCancelled();
  // A cancelled loop was replaced or stopped by whoever cleared the field.
  if (!life.expired() && !c) self->accountRetry_.reset();
}

void AppModel::accountViewAppeared() {
  ++accountViews_;
  if (!accountUpdatesEnabled || accountUpdates_) return;
  auto cancel = std::make_shared<async::CancelState>();
  accountUpdates_ = cancel;
  async::spawn(executor_, liveReloadLoop(this, life_), cancel);
}

void AppModel::accountViewDisappeared() {
  accountViews_ = std::max(0, accountViews_ - 1);
  if (accountViews_ > 0) return;
  if (accountUpdates_) (*accountUpdates_)->cancel();
  accountUpdates_.reset();
}

async::Task<void> AppModel::liveReloadLoop(AppModel* self, Life life) {
  for (;;) {
    bool c = co_await async::isCancelled();
    if (c || life.expired()) co_return;
    double interval = self->accountUpdateInterval;
    if (self->phase_ == Phase::signedIn && self->clock() - self->accountCheckedAt_ >= std::min(interval, 5.0)) {
      async::Task<void> load = self->loadAccount(false, true);
      co_await std::move(load);
      if (life.expired()) co_return;
    }
    co_await async::sleep(interval);
  }
}

void AppModel::pickFastestLocation() {
  if (locationChosen_ || connection_.phase != ConnectionStatus::Phase::disconnected || !hooks.automaticLocation) return;
  auto pick = hooks.automaticLocation(selectedLocationId_);
  if (pick && pick != selectedLocationId_) setSelectedLocationId(pick);
}

// Sign-out and account changes.

async::Task<void> AppModel::signOutRun(Life life) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  async::Task<void> down = disconnectQuietly();
  co_await std::move(down);
  if (life.expired()) co_return;
  defaults_.remove(keys::reconnectLocation);
  keepConnected_.reset();
  if (auto s = savedSession()) {
    try {
      std::string token = s->token;
      async::Task<void> out = api_->call<void>([token](ApiRoutes& r) { r.logout(token); });
      co_await std::move(out);
      if (life.expired()) co_return;
    } catch (...) {
      // Signing out works offline too.
    }
    if (life.expired()) co_return;
  }
  {
    async::Task<void> clear = onKeyring<void>([this] { vault_.clearSession(); });
    co_await std::move(clear);
    if (life.expired()) co_return;
  }
  account_.reset();
  defaults_.remove(keys::accountCache);
  accountUnavailable_.reset();
  if (accountRetry_) (*accountRetry_)->cancel();
  accountRetry_.reset();
  forgetNetwork();
  thisDeviceId_.reset();
  feedbackDraftText_.clear();
  feedbackDraftOwner_.reset();
  phase_ = Phase::signedOut;
  announce();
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

async::Task<void> AppModel::deviceRemoved() {
  Life life = life_;
  if (phase_ != Phase::signedIn) co_return;
  Diagnostics::note("this device was removed from the account: signing out");
  if (hooks.revoked) hooks.revoked();
  unsavedDevice_.reset();
  {
    async::Task<void> clear = onKeyring<void>([this] { vault_.clearDevice(); });
    co_await std::move(clear);
    if (life.expired()) co_return;
  }
  thisDeviceId_.reset();
  async::Task<void> out = signOut();
  co_await std::move(out);
  if (life.expired()) co_return;
  defaults_.remove(keys::reconnectLocation);
  signedOutReason_ = L10n::tr(kDeviceRemovedReason);
  announce();
}

async::Task<void> AppModel::removeDeviceRun(Life life, Device device) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  auto s = savedSession();
  if (!s) co_return;
  std::optional<TivaneError> failure;
  try {
    std::string token = s->token, id = device.id;
    async::Task<void> del = api_->call<void>([token, id](ApiRoutes& r) { r.removeDevice(token, id); });
    co_await std::move(del);
    if (life.expired()) co_return;
  } catch (...) {
    failure = TivaneError::from(std::current_exception());
  }
  if (life.expired()) co_return;
  if (failure) {
    handleAccountError(*failure, false);
    co_return;
  }
  if (device.id == thisDeviceId_) {
    async::Task<void> removed = deviceRemoved();
    co_await std::move(removed);
    co_return;
  }
  setNotice(L10n::tr(kOtherDeviceRemoved));
  async::Task<void> load = loadAccount(false, false);
  co_await std::move(load);
}

void AppModel::replaceUser(const User& u) {
  if (account_) {
    Account a = *account_;
    a.user = u;
    setAccount(std::move(a));
  }
}

async::Task<void> AppModel::throwing401(std::exception_ptr e) {
  TivaneError t = TivaneError::from(e);
  if (isApi401(t)) signOutSoon();
  throw t;
  co_return;
}

template <class T>
async::Task<std::optional<T>> AppModel::accountCall(Life life, std::function<T(ApiRoutes&)> route) {
  std::exception_ptr failure;
  std::optional<T> got;
  try {
    async::Task<T> call = api_->call<T>(std::move(route));
    T r = co_await std::move(call);
    got = std::move(r);
  } catch (...) {
    failure = std::current_exception();
  }
  if (life.expired()) co_return std::nullopt;
  if (failure) {
    async::Task<void> rethrow = throwing401(failure);
    co_await std::move(rethrow);
  }
  co_return got;
}

async::Task<void> AppModel::changeNameRun(Life life, std::string name) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  std::string t = trimmed(name);
  size_t n = utf16Length(t);
  if (n < 1 || n > 80 || hasControl(t)) throw TivaneError::local(LocalFailure::invalidName);
  auto s = savedSession();
  if (!s) throw TivaneError::local(LocalFailure::notSignedIn);
  std::string current = account_ ? account_->user.name : s->user.name;
  if (t == current) co_return;
  std::string token = s->token;
  async::Task<void> change =
      changeUser(life, token, [token, t](ApiRoutes& r) { return r.updateProfile(token, t); });
  co_await std::move(change);
}

// One change of the user's record at the service: its answer replaces the
// user, and a refused token signs out.
async::Task<void> AppModel::changeUser(Life life, std::string token, std::function<User(ApiRoutes&)> route) {
  async::Task<std::optional<User>> call = accountCall<User>(life, std::move(route));
  std::optional<User> u = co_await std::move(call);
  if (!u) co_return;
  replaceUser(*u);
  const User saved = *u;
  async::Task<void> save = onKeyring<void>([this, token, saved] {
    try {
      vault_.saveSession(token, saved);
    } catch (...) {
    }
  });
  co_await std::move(save);
}

void AppModel::checkPasswordChange(const std::string& newPassword, const std::string& confirm) {
  checkNewPassword(newPassword);
  if (newPassword != confirm) throw TivaneError::local(LocalFailure::passwordMismatch);
}

async::Task<void> AppModel::changePasswordRun(Life life, PasswordProof proof, std::string newPassword, std::string confirm) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  checkPasswordChange(newPassword, confirm);
  auto s = savedSession();
  if (!s) throw TivaneError::local(LocalFailure::notSignedIn);
  std::string token = s->token;
  async::Task<void> change = changeUser(
      life, token, [token, proof, newPassword](ApiRoutes& r) { return r.changePassword(token, proof, newPassword); });
  co_await std::move(change);
}

async::Task<int64_t> AppModel::requestPasswordCodeRun(Life life) {
  if (life.expired()) throw async::TaskCancelled();
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  auto s = savedSession();
  if (!s) throw TivaneError::local(LocalFailure::notSignedIn);
  std::exception_ptr failure;
  int64_t seconds = 600;
  try {
    std::string token = s->token;
    async::Task<int64_t> code = api_->call<int64_t>([token](ApiRoutes& r) { return r.requestPasswordCode(token); });
    seconds = co_await std::move(code);
    if (life.expired()) throw async::TaskCancelled();
  } catch (...) {
    failure = std::current_exception();
  }
  if (life.expired()) throw async::TaskCancelled();
  if (failure) {
    async::Task<void> rethrow = throwing401(failure);
    co_await std::move(rethrow);
    if (life.expired()) throw async::TaskCancelled();
  }
  co_return seconds;
}

// Sign-in.

std::string AppModel::validEmail(const std::string& address) {
  std::string t = trimmed(address);
  if (t.empty() || characters(t) > 254 || t.find('@') == std::string::npos)
    throw TivaneError::local(LocalFailure::invalidEmail);
  return t;
}

void AppModel::checkNewPassword(const std::string& password) {
  size_t n = utf16Length(password);
  if (n < 12 || n > 128) throw TivaneError::local(LocalFailure::newPasswordLength);
}

std::shared_ptr<AppModel::Check> AppModel::solvedCheck() {
  auto check = std::make_shared<Check>();
  check->started = clock();
  check->executor = &executor_;
  // Solving runs on the client's pool; only the check is touched after.
  struct Runner {
    static async::Task<void> run(APIClient* api, Life life, std::shared_ptr<Check> check) {
      // Its first turn may come after the model, and the client with it, is gone.
      if (life.expired()) {
        check->finish(std::nullopt);
        co_return;
      }
      async::Context here = co_await async::currentContext();
      uint64_t hook = 0;
      if (here.cancel) hook = here.cancel->onCancel([stop = check->stop] { stop->store(true); });
      std::optional<AuthProof> proof;
      try {
        async::Task<std::optional<AuthProof>> t = api->call<std::optional<AuthProof>>(
            [stop = check->stop](ApiRoutes& r) -> std::optional<AuthProof> {
              return ProofOfWork::solve(r.authChallenge(),
                                        [stop] { return stop->load(std::memory_order_relaxed); });
            });
        proof = co_await std::move(t);
      } catch (...) {
      }
      if (here.cancel) here.cancel->removeOnCancel(hook);
      check->finish(std::move(proof));
    }
  };
  auto cancel = std::make_shared<async::CancelState>();
  track(cancel);
  async::spawn(executor_, Runner::run(api_.get(), life_, check), cancel);
  return check;
}

void AppModel::prepareSignInCheck() {
  if (signInCheck_ && clock() - signInCheck_->started < kSignInCheckLifetime) return;
  if (signInCheck_) signInCheck_->discard();
  signInCheck_ = solvedCheck();
}

async::Task<std::optional<AuthProof>> AppModel::takeSignInCheck() {
  Life life = life_;
  auto check = std::exchange(signInCheck_, nullptr);
  if (!check || clock() - check->started >= kSignInCheckLifetime) {
    if (check) check->discard();
    check = solvedCheck();
  }
  std::optional<AuthProof> proof = co_await check->wait();
  if (life.expired()) throw async::TaskCancelled();
  co_return proof;
}

async::Task<SignInStartResponse> AppModel::startWithCheck(std::string email, std::optional<std::string> purpose) {
  Life life = life_;
  async::Task<std::optional<AuthProof>> take = takeSignInCheck();
  std::optional<AuthProof> proof = co_await std::move(take);
  if (life.expired()) throw async::TaskCancelled();
  for (int round = 0;; ++round) {
    std::exception_ptr failure;
    std::optional<SignInStartResponse> answer;
    try {
      async::Task<SignInStartResponse> t = api_->call<SignInStartResponse>(
          [email, purpose, proof](ApiRoutes& r) { return r.startSignIn(email, purpose, proof); });
      SignInStartResponse a = co_await std::move(t);
      if (life.expired()) throw async::TaskCancelled();
      answer = std::move(a);
    } catch (...) {
      failure = std::current_exception();
    }
    if (life.expired()) throw async::TaskCancelled();
    if (answer) {
      prepareSignInCheck();
      co_return std::move(*answer);
    }
    TivaneError e = TivaneError::from(failure);
    if (round == 0 && e.kind() == TivaneError::Kind::api && e.code() == "CHECK_FAILED") {
      auto fresh = solvedCheck();
      proof = co_await fresh->wait();
      if (life.expired()) throw async::TaskCancelled();
      continue;
    }
    prepareSignInCheck();
    std::rethrow_exception(failure);
  }
}

async::Task<SignInMethod> AppModel::startSignInRun(Life life, std::string email) {
  if (life.expired()) throw async::TaskCancelled();
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  std::string address = validEmail(email);
  async::Task<SignInStartResponse> t = startWithCheck(address, std::nullopt);
  SignInStartResponse a = co_await std::move(t);
  if (life.expired()) throw async::TaskCancelled();
  if (a.next == "password") co_return SignInMethod::password();
  if (a.next == "code") co_return SignInMethod::code(a.newAccount.value_or(false), a.expiresInSeconds.value_or(600));
  throw TivaneError::invalidResponse();
}

async::Task<int64_t> AppModel::startPasswordResetRun(Life life, std::string email) {
  if (life.expired()) throw async::TaskCancelled();
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  std::string address = validEmail(email);
  async::Task<SignInStartResponse> t = startWithCheck(address, std::string("reset"));
  SignInStartResponse a = co_await std::move(t);
  if (life.expired()) throw async::TaskCancelled();
  if (a.next != "code") throw TivaneError::invalidResponse();
  co_return a.expiresInSeconds.value_or(600);
}

async::Task<void> AppModel::beginSession(std::string token, User user) {
  Life life = life_;
  {
    async::Task<void> save =
        onKeyring<void>([this, token, user] { vault_.saveSession(token, user); });
    co_await std::move(save);
    if (life.expired()) co_return;
  }
  defaults_.remove(keys::reconnectLocation);
  keepConnected_.reset();
  {
    async::Task<std::optional<std::string>> device = enrolledDeviceIdOffLoop(user.id);
    std::optional<std::string> id = co_await std::move(device);
    if (life.expired()) co_return;
    thisDeviceId_ = std::move(id);
  }
  notice_.reset();
  signedOutReason_.reset();
  phase_ = Phase::signedIn;
  if (connection_.phase == ConnectionStatus::Phase::disconnected) setConnection(ConnectionStatus());
  announce();
  async::Task<void> load = loadAccount(true, false);
  co_await std::move(load);
}

async::Task<void> AppModel::signInRun(Life life, std::string email, std::string password) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  std::string address = trimmed(email);
  if (address.empty() || characters(address) > 254 || password.empty() || characters(password) > 1024)
    throw TivaneError::local(LocalFailure::invalidSignIn);
  async::Task<void> down = disconnectQuietly();
  co_await std::move(down);
  if (life.expired()) co_return;
  async::Task<LoginResponse> login =
      api_->call<LoginResponse>([address, password](ApiRoutes& r) { return r.login(address, password); });
  LoginResponse answer = co_await std::move(login);
  if (life.expired()) co_return;
  async::Task<void> begin = beginSession(answer.token, answer.user);
  co_await std::move(begin);
}

async::Task<bool> AppModel::verifyCodeRun(Life life, std::string email, std::string code, std::string password, bool reset) {
  if (life.expired()) throw async::TaskCancelled();
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  std::string address = validEmail(email);
  std::string c = trimmed(code);
  if (c.size() != 6 || !std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    throw TivaneError::local(LocalFailure::invalidSignIn);
  checkNewPassword(password);
  async::Task<void> down = disconnectQuietly();
  co_await std::move(down);
  if (life.expired()) throw async::TaskCancelled();
  async::Task<CodeSignInResponse> verify = api_->call<CodeSignInResponse>(
      [address, c, password](ApiRoutes& r) { return r.verifyCode(address, c, password); });
  CodeSignInResponse answer = co_await std::move(verify);
  if (life.expired()) throw async::TaskCancelled();
  async::Task<void> begin = beginSession(answer.token, answer.user);
  co_await std::move(begin);
  if (life.expired()) throw async::TaskCancelled();
  bool newAccount = answer.newAccount.value_or(false);
  if (phase_ == Phase::signedIn && !notice_) {
    if (newAccount) {
      setNotice(L10n::tr(kWelcome));
    } else if (reset) {
      setNotice(L10n::tr(kPasswordChanged));
    }
  }
  co_return newAccount;
}

async::Task<BrowserSignIn> AppModel::startBrowserSignInRun(Life life) {
  if (life.expired()) throw async::TaskCancelled();
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  std::string platform = platform_;
  async::Task<BrowserSignIn> t =
      api_->call<BrowserSignIn>([platform](ApiRoutes& r) { return r.startBrowserSignIn(platform); });
  BrowserSignIn record = co_await std::move(t);
  if (life.expired()) throw async::TaskCancelled();
  const std::string& url = record.url.text;
  auto colon = url.find("://");
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char ch) { return std::tolower(ch); });
  std::string rest = colon == std::string::npos ? "" : url.substr(colon + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  bool schemeOk = scheme == "https" || (scheme == "http" && configuration_.isOverride);
  if (!schemeOk || host.empty() || host[0] == ':') throw TivaneError::invalidResponse();
  co_return record;
}

async::Task<void> AppModel::finishBrowserSignInRun(Life life, BrowserSignIn start) {
  if (life.expired()) co_return;
  async::Context here = co_await async::currentContext();
  track(here.cancel);
  const Date deadline = clock() + kBrowserSignInLimit;
  const double interval = std::clamp(static_cast<double>(start.intervalSeconds), 0.0, 10.0);
  auto cancelled = [] { return async::isCancelled(); };
  bool c = co_await cancelled();
  if (life.expired()) co_return;
  if (c) throw async::TaskCancelled();
  for (;;) {
    std::exception_ptr failure;
    bool transient = false;
    try {
      async::Task<std::optional<LoginResponse>> poll =
          api_->call<std::optional<LoginResponse>>([start](ApiRoutes& r) { return r.pollBrowserSignIn(start); });
      std::optional<LoginResponse> answer = co_await std::move(poll);
      if (life.expired()) co_return;
      if (answer) {
        c = co_await cancelled();
        if (life.expired()) co_return;
        if (c) throw async::TaskCancelled();
        async::Task<void> down = disconnectQuietly();
        co_await std::move(down);
        if (life.expired()) co_return;
        async::Task<void> begin = beginSession(answer->token, answer->user);
        co_await std::move(begin);
        co_return;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      c = co_await cancelled();
      if (life.expired()) co_return;
      if (c || isCancellation(failure)) throw async::TaskCancelled();
      try {
        std::rethrow_exception(failure);
      } catch (const TivaneError& e) {
        transient = serverTrouble(e);
      } catch (...) {
      }
      if (!transient) std::rethrow_exception(failure);
    }
    if (clock() >= deadline) throw TivaneError::api(410, "SIGN_IN_EXPIRED", "");
    // After a failure, wait at least a moment: offline, every poll fails at
    // once, and an advised interval of 0 would spin.
    co_await async::sleep(transient ? std::max(interval, kBrowserMinimumPause) : interval);
    if (life.expired()) co_return;
    c = co_await cancelled();
    if (life.expired()) co_return;
    if (c) throw async::TaskCancelled();
  }
}

}  // namespace tivane::kit
