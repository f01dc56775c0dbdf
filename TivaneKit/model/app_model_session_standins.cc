// Stand-ins for connection-lifecycle entry points that are built apart;
// each body is the least that keeps the session's callers whole.

#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/tunnel_parameters.h"

namespace tivane::kit {

namespace {

// The recorder's store inside the settings file.
class SettingsDefaults final : public DefaultsStore {
 public:
  // Holds a reference, not a copy, so the settings store must outlive this adapter.
  explicit SettingsDefaults(SettingsStore& s) : s_(s) {}
  std::optional<std::string> data(std::string_view key) const override { return s_.data(std::string(key)); }
  void set(std::string_view key, std::string value) override { s_.set(std::string(key), SettingsData{std::move(value)}); }

 private:
  SettingsStore& s_;
};

}  // namespace

ReliabilityRecorder& AppModel::reliability() {  // stand-in
  if (!reliability_) {
    recorderDefaults_ = std::make_unique<SettingsDefaults>(defaults_);
    // The clock and version are copied on the first call, when the recorder is built. A clock or
    // installedVersion assigned after that does not reach the recorder. The store adapter is made
    // first because the recorder is constructed on it.
    auto now = clock;
    std::string version = installedVersion;
    reliability_ = std::make_unique<ReliabilityRecorder>(
        *recorderDefaults_, [now] { return now ? now() : Date{}; }, [version] { return version; });
  }
  return *reliability_;
}

// Plans the next attempt of a reconnect series and publishes it as a connecting status. Without a
// kept location there is nothing to return to, so the call has no effect.
void AppModel::scheduleReconnect(std::string message, std::optional<double> after,
                                 std::optional<std::string> switchToAutoFrom) {  // stand-in
  if (!keepConnected_) return;
  const Date now = clock();
  // Only the first try of a series marks its start; later tries keep that time.
  if (reconnectTries_ == 0) reconnectSince_ = now;
  ConnectionStatus status;
  status.phase = ConnectionStatus::Phase::connecting;
  status.locationId = keepConnected_;
  // Offline, no timer is armed and no try is counted, so the delay ladder stands where it was when
  // the network returns.
  if (!online_) {
    cancelReconnectWait();
    waitingForNetwork_ = true;
    status.setMessage(L10n::tr("No internet connection. Tivane VPN connects again when it is back."));
    setConnection(std::move(status));
    return;
  }
  static constexpr double kDelays[] = {2, 5, 10, 20, 30, 60};
  // An explicit delay wins and is used without jitter. Otherwise the try count picks the step: 0
  // gives 2 seconds, 3 gives 20, and 5 or more stays at 60.
  double delay = after ? *after : kDelays[std::min(reconnectTries_, 5)];
  if (!after && retryJitter) delay = retryJitter(delay);
  reconnectAt_ = now + delay;
  ++reconnectTries_;
  status.setMessage(std::move(message));
  // Must follow setMessage, which clears the switch offer whenever the text changes.
  status.setSwitchToAutoFrom(std::move(switchToAutoFrom));
  setConnection(std::move(status));
  armReconnect(delay);
}

void AppModel::armReconnect(double after) {  // stand-in
  // One wait at a time: the earlier one is cancelled before its handle is replaced, or both could
  // end in an attempt.
  if (reconnectTask_) (*reconnectTask_)->cancel();
  auto mine = std::make_shared<async::CancelState>();
  track(mine);
  reconnectTask_ = mine;
  (void)async::spawn(executor_, [](AppModel* self, Life life, double after) -> async::Task<void> {
    // The model and its life come in as parameters, which the coroutine frame keeps; lambda
    // captures would be gone once this temporary lambda is destroyed. The life is checked before
    // self is touched.
    if (life.expired()) co_return;
    try {
      if (self->reconnectSleep) {
        async::Task<void> w = self->reconnectSleep(after);
        co_await std::move(w);
      } else {
        co_await async::sleep(after);
      }
    } catch (...) {
      // A wait that throws ends the task without an attempt.
      co_return;
    }
    // The wait may have been cancelled, or the model destroyed, while this was suspended, so both
    // are checked again before self is used.
    bool cancelled = co_await async::isCancelled();
    if (cancelled || life.expired()) co_return;
    async::Task<void> t = self->reconnectIfDue();
    co_await std::move(t);
  }(this, life_, after), mine);
}

async::Task<void> AppModel::reconnectIfDue() {  // stand-in
  // The due time and the task handle are dropped before anything else, so a following armReconnect
  // does not cancel the task that is running this.
  reconnectAt_.reset();
  reconnectTask_.reset();
  lastReconnectAttempt_ = clock();
  co_return;
}

async::Task<void> AppModel::connectionLost(TivaneError error) {  // stand-in
  if (hooks.connectionLost) {
    async::Task<void> t = hooks.connectionLost(std::move(error));
    co_await std::move(t);
    co_return;
  }
  async::Task<void> d = disconnect(std::move(error));
  co_await std::move(d);
}

async::Task<void> AppModel::connect(std::optional<std::string>) { co_return; }  // stand-in

// The hook's answer counts only if the account still supports that location; an unknown id gives
// no location, as does a missing hook or account.
std::optional<Location> AppModel::automaticLocation(const std::set<std::string>&,
                                                    const std::optional<std::string>& current) {  // stand-in
  if (!hooks.automaticLocation || !account_) return std::nullopt;
  auto id = hooks.automaticLocation(current);
  for (const auto& l : account_->supportedLocations()) {
    if (id && l.id == *id) return l;
  }
  return std::nullopt;
}

std::optional<Location> AppModel::connectedLocation() const {  // stand-in
  if (!account_ || !connection_.locationId) return std::nullopt;
  for (const auto& l : account_->supportedLocations()) {
    if (l.id == *connection_.locationId) return l;
  }
  return std::nullopt;
}

// Falls back in order: the user's choice if still offered, then the connected location, then the
// first one offered. A choice that has left the list is skipped, not cleared.
std::optional<Location> AppModel::selectedLocation() const {  // stand-in
  if (!account_) return std::nullopt;
  auto offered = account_->supportedLocations();
  for (const auto& l : offered) {
    if (selectedLocationId_ && l.id == *selectedLocationId_) return l;
  }
  if (auto c = connectedLocation()) return c;
  if (!offered.empty()) return offered.front();
  return std::nullopt;
}

async::Task<std::vector<std::string>> AppModel::exclusionsForNetwork() {  // stand-in
  co_return endpointFailures.excluded(clock());
}

void AppModel::rememberExitIp(const Lease& lease, const std::string& location, uint64_t run) {  // stand-in
  // A lease that arrives after its run has ended is ignored, so it cannot overwrite the address
  // noted by a newer run.
  if (generation_ != run || !lease.exitIp) return;
  exitIps_[location] = *lease.exitIp;
}

async::Task<bool> AppModel::rejectEndpoint(std::optional<std::string> gateway) {  // stand-in
  if (hooks.rejectEndpoint) {
    async::Task<bool> t = hooks.rejectEndpoint(std::move(gateway));
    bool r = co_await std::move(t);
    co_return r;
  }
  // False means nothing was recorded: without a gateway there is no endpoint to exclude.
  if (!gateway) co_return false;
  endpointFailures.reject(gateway, clock());
  co_return true;
}

void AppModel::keepLatencies(const std::map<std::string, Latency>&) {}  // stand-in

void AppModel::noteHelperSetup(const TivaneError&) {}  // stand-in

void AppModel::sendReliabilityIfDue() {  // stand-in
  if (hooks.sendReliabilityIfDue) hooks.sendReliabilityIfDue();
}

async::Task<void> AppModel::healthReported(std::string word) {  // stand-in
  if (!hooks.healthReported) co_return;
  async::Task<void> t = hooks.healthReported(std::move(word));
  co_await std::move(t);
}

async::Task<std::string> AppModel::resolveIPv4(std::string host) {  // stand-in
  // No lookup takes place: an IPv4 literal comes back unchanged, and a host name throws to the
  // awaiting caller.
  if (!VlessParams::isIPv4(host)) throw TivaneError::local(LocalFailure::ipv4Required);
  co_return host;
}

}  // namespace tivane::kit
