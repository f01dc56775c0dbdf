// The support report that goes with feedback, and the model's side of the
// helper's installation and removal.

#include <sys/utsname.h>

#include <cmath>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/update_policy.h"

namespace tivane::kit {

std::string AppModel::unameMachine() {
  struct utsname u {};
  if (uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  // The name the app's other reports use for 64-bit ARM.
  return m == "aarch64" ? "arm64" : m;
}

namespace {

int64_t wholeSecondsSince(Date from, Date now) {
  // Fractions are cut off and a time in the future gives 0: 12.9 seconds become 12, and -3 becomes
  // 0.
  return std::max<int64_t>(0, static_cast<int64_t>(std::trunc(now - from)));
}

// A failed connection has the same phase as a plain disconnected one, so isError tells them apart;
// likewise the recorder's dropped link turns "connecting" into "reconnecting".
std::string phaseText(const ConnectionStatus& c, const ReliabilityRecorder& r) {
  switch (c.phase) {
    case ConnectionStatus::Phase::disconnected:
      return c.isError ? "error" : "disconnected";
    case ConnectionStatus::Phase::connecting:
      return r.link().state == ReliabilityRecorder::Link::State::dropped ? "reconnecting"
                                                                         : "connecting";
    case ConnectionStatus::Phase::connected:
      return "connected";
    case ConnectionStatus::Phase::disconnecting:
      return "disconnecting";
  }
  return "disconnected";
}

}  // namespace

// Gathers the answers that need waiting first (tunnel health, helper state, system proxy) and
// reads the rest of the state after the last await, so that part describes a single moment. A
// check that throws leaves its field empty instead of failing the report.
async::Task<SupportReport> AppModel::supportReport() {
  Life life = life_;
  std::optional<TunnelHealthCheck> health;
  if (connection_.phase == ConnectionStatus::Phase::connected) {
    try {
      async::Task<std::optional<TunnelHealthCheck>> h = tunnel_.health();
      health = co_await std::move(h);
    } catch (...) {
    }
  }
  std::optional<HelperSetupState> helper;
  if (helperSetup && !life.expired()) {
    try {
      async::Task<HelperSetupState> st = helperSetup->state();
      helper = co_await std::move(st);
    } catch (...) {
    }
  }
  std::optional<bool> proxySkips;
  if (readSystemProxy && !life.expired()) {
    // A gsettings run: off the main loop.
    async::Offload<std::optional<bool>> look =
        async::offload(watch_.systemPool(), [read = readSystemProxy]() -> std::optional<bool> {
          // `read` is a copy of the callable, so the pool's thread does not reach into the model
          // for it. Without a proxy answer the setting stays unset, which differs from false.
          if (auto proxy = read()) return SystemProxy::skipsTivane(*proxy);
          return std::nullopt;
        });
    try {
      proxySkips = co_await look;
    } catch (const std::exception&) {
    }
  }
  // The model is gone, so no member may be read from here on; the caller still has to get a value,
  // and receives a blank report.
  if (life.expired()) co_return SupportReport(Date{}, "0", std::nullopt);
  std::optional<int64_t> renewOk, renewFailed;
  if (auto r = lifecycle_.renewer) renewOk = r->renewals();
  if (auto r = lifecycle_.renewer) renewFailed = r->failedRenewals();
  const Date now = clock();
  ReliabilityRecorder& rec = reliability();

  std::map<std::string, Latency> shown = lifecycle_.latencies;
  // The gateway's figure replaces the probe's for the connected location, matching what rowLatency
  // shows in that row.
  if (connection_.phase == ConnectionStatus::Phase::connected && connection_.locationId &&
      serverLatency) {
    shown[*connection_.locationId] = *serverLatency;
  }
  SupportReport report(now, ReliabilityClock::version(rec.currentVersion()),
                       AppVersion::build(AppBundle::main()));
  // The machine's own architecture; "macos" stays the word the service
  // knows this client by, the report's system part says what it runs on.
  report.os = SupportReport::System{SupportReport::systemVersion(systemVersion),
                                    machineArch ? machineArch() : unameMachine()};

  SupportReport::Settings settings;
  settings.location = locationChosen_ ? ReliabilityToken::clean(selectedLocationId_)
                                      : std::optional<std::string>("auto");
  settings.blockAds = blockAds_;
  settings.language = L10n::language();
  if (rec.openAtLogin) settings.openAtLogin = rec.openAtLogin();
  if (helper) settings.helper = std::string(text(*helper));
  settings.systemProxy = proxySkips;
  settings.otherVpn = rec.otherVpn();
  report.settings = settings;

  SupportReport::State state;
  state.phase = phaseText(connection_, rec);
  if (connection_.phase != ConnectionStatus::Phase::disconnected) {
    state.location = ReliabilityToken::clean(connection_.locationId);
  }
  if (connection_.phase == ConnectionStatus::Phase::connected) {
    state.server = ReliabilityToken::clean(connection_.serverId);
  }
  if (auto at = rec.connectedAt()) state.connectedSec = wholeSecondsSince(*at, now);
  if (health) {
    state.health = ReliabilityToken::clean(health->state);
    // The age is sent only along with a state that survived cleaning, since alone it would say
    // nothing.
    if (state.health) state.healthAgoSec = wholeSecondsSince(health->at, now);
  }
  const auto& events = rec.stored().events;
  // Walked from the back to the first event that has a code: if the list ends with codes A, B and
  // then an event without one, B is reported.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->code) {
      state.lastError = it->code;
      break;
    }
  }
  state.renewOk = renewOk;
  state.renewFailed = renewFailed;
  state.latency = SupportReport::latency(shown);
  report.state = state;

  if (auto kind = rec.networkKind())
    report.network = SupportReport::Network{*kind, *kind != NetworkKind::none, rec.ipv6()};
  auto recent = rec.recentEvents(60);
  // An empty list leaves the field untouched.
  if (!recent.empty()) report.events = std::move(recent);
  report.counters = rec.todayTotals();
  co_return report.fitted();
}

// Helper installation.

void AppModel::dismissHelperPrompt() { conn_.setHelperPrompt(std::nullopt); }

async::Task<void> AppModel::installHelper() { return installHelperRun(life_); }

async::Task<void> AppModel::installHelperRun(Life life) {
  // The prompt goes away even when the checks below refuse to start the setup.
  conn_.setHelperPrompt(std::nullopt);
  if (!helperSetup || connection_.phase != ConnectionStatus::Phase::disconnected ||
      lifecycle_.checkingHelper)
    co_return;
  // A pending reconnect is called off and its counters reset, so no automatic attempt starts while
  // the helper is being installed.
  conn_.cancelReconnectWait();
  conn_.setKeepConnected(std::nullopt);
  lifecycle_.reconnectTries = 0;
  lifecycle_.networkFailures = 0;
  lifecycle_.autoMoveFrom.reset();
  // Claims the current generation. If the number differs after the install, a teardown or another
  // run has taken over, and the status on show is no longer ours to change.
  const uint64_t run = ++lifecycle_.generation;
  ConnectionStatus setting;
  setting.phase = ConnectionStatus::Phase::connecting;
  if (auto l = conn_.selectedLocation()) setting.locationId = l->id;
  setting.setMessage(L10n::tr("Setting up the connection helper…"));
  setConnection(std::move(setting));
  Diagnostics::note("helper setup: asking");
  // The failure is stored rather than handled in the catch block, so the life and generation
  // checks come before either outcome is acted on.
  std::exception_ptr failure;
  try {
    async::Task<void> t = helperSetup->install();
    co_await std::move(t);
  } catch (...) {
    failure = std::current_exception();
  }
  if (life.expired() || lifecycle_.generation != run) co_return;
  if (!failure) {
    // Replaces the setup message with a fresh status before the connection attempt begins.
    setConnection(ConnectionStatus{});
    async::Task<void> c = conn_.connect(std::nullopt);
    co_await std::move(c);
    co_return;
  }
  const TivaneError e = TivaneError::from(failure);
  conn_.noteHelperSetup(e);
  ConnectionStatus shown;
  // A cancelled setup ends in a plain status without message or error mark; other failures show
  // their text. Both are passed to noteHelperSetup first.
  if (!(e == TivaneError::local(LocalFailure::cancelled))) {
    shown.setMessage(ErrorMessages::message(e));
    shown.isError = true;
  }
  setConnection(std::move(shown));
}

async::Task<void> AppModel::uninstall() {
  Life life = life_;
  // Checked before disconnecting, so a call that cannot succeed leaves the connection up.
  if (!helperSetup) throw TivaneError::local(LocalFailure::helperSetupFailed);
  // The tunnel is taken down before the helper is removed.
  async::Task<void> d = conn_.disconnect(std::nullopt);
  co_await std::move(d);
  if (life.expired()) co_return;
  async::Task<void> u = helperSetup->uninstall();
  co_await std::move(u);
  if (life.expired()) co_return;
  // Reached only after a successful removal: if uninstall throws, the stored reconnect location
  // stays.
  defaults_.remove(settings_keys::reconnectLocation);
}

}  // namespace tivane::kit
