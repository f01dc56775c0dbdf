/*
 * Watches for a system proxy that bypasses the tunnel while connected on "macos", and measures
 * latency while a view shows the figures. Both run as coroutine loops that look, store the
 * outcome, announce it through the model and sleep. Other work can run during a co_await, so the
 * code afterwards checks that the model still lives before it touches members, and that its own
 * run is still current before it stores a result. Starting either loop cancels the one before. The
 * viewer count, the round number and the test gate are shared by the loops, the location passes
 * and the test button.
 */
#include "TivaneKit/model/session_watch.h"

#include "TivaneKit/model/connection_status.h"

namespace tivane::kit {

namespace async = platform::async;

namespace {
// Seconds from the end of a test pass to the extra announcement. It must be longer than
// LatencyTestGate::cooldown, or canTestLatency() would still refuse when the views ask again.
constexpr double kCooldownRedraw = 5.05;
}  // namespace

async::Task<void> SessionWatch::checkProxy(Life life, std::shared_ptr<async::CancelState> mine) {
  // The job owns what it reads; the lookup outlives it, as the pool is
  // joined before the model's other members go.
  std::function<std::optional<SystemProxySettings>()> read = proxy_.read;
  ProxyAppLookup* apps = &proxy_.apps;
  const Date now = model_.now();
  async::Offload<std::optional<ProxyBypass>> look =
      async::offload(*system_, [read, apps, now]() -> std::optional<ProxyBypass> {
        std::optional<SystemProxySettings> settings;
        try {
          if (read) settings = read();
        } catch (const std::exception&) {
        }
        // An empty result means no bypass was found, and unreadable settings count as that too. A
        // bypass without a local port is a ProxyBypass with an empty app, so the warning still
        // shows.
        if (!settings || !SystemProxy::skipsTivane(*settings)) return std::nullopt;
        if (auto port = SystemProxy::localPort(*settings))
          return ProxyBypass{apps->app(*port, now)};
        return ProxyBypass{std::nullopt};
      });
  std::optional<ProxyBypass> result = co_await look;
  // The order matters: proxyWatch_ is a member and may be read only once life is known to hold.
  // Comparing it with mine drops a late look from a watch that has since been replaced.
  if (life.expired() || mine->cancelled() || proxyWatch_ != mine) co_return;
  if (result != proxyBypass_) {
    proxyBypass_ = std::move(result);
    model_.announce();
  }
}

// Safe to call again on a change of connection: the old loop is cancelled and a new one takes its
// place. If no watch is wanted, the last finding is cleared, so that no warning outlives the
// connection.
void SessionWatch::watchProxy() {
  if (proxyWatch_) proxyWatch_->cancel();
  proxyWatch_.reset();
  if (model_.connection().phase == ConnectionStatus::Phase::connected &&
      model_.platformName() == "macos" && proxy_.updates) {
    // The token doubles as the watch's identity, so it is stored in proxyWatch_ before the loop is
    // spawned; checkProxy() compares the two.
    auto mine = std::make_shared<async::CancelState>();
    model_.track(mine);
    proxyWatch_ = mine;
    (void)async::spawn(model_.executor(), proxyLoop(this, model_.life(), mine), mine);
    return;
  }
  proxyBypass_.reset();
  model_.announce();
}

async::Task<void> SessionWatch::proxyLoop(SessionWatch* self, Life life,
                                          std::shared_ptr<async::CancelState> mine) {
  for (;;) {
    // The first two tests shield the third, which goes through self.
    if (mine->cancelled() || life.expired() ||
        self->model_.connection().phase != ConnectionStatus::Phase::connected) {
      co_return;
    }
    async::Task<void> look = self->checkProxy(life, mine);
    co_await std::move(look);
    if (mine->cancelled() || life.expired()) co_return;
    // Chosen anew after each look. With the default intervals, a window shown early in a 30 s
    // pause gets its 5 s pace only after that pause, unless watchProxy() is called.
    const double pause =
        self->screenVisible ? self->proxy_.intervals.visible : self->proxy_.intervals.hidden;
    co_await async::sleep(pause);
  }
}

// Latency rounds.

async::Task<std::map<std::string, Latency>> SessionWatch::measureProbes(
    MeasureLatency measure, std::vector<ProbeTarget> probes, size_t maxInFlight) {
  // A child that fails delivers its index alone, so that a failure frees
  // its place for the next probe at once.
  using Result = std::pair<size_t, std::optional<Latency>>;
  async::Context here = co_await async::currentContext();
  async::TaskGroup<Result> group(here);
  // Captures nothing: what the child needs comes as parameters, which live in the coroutine's own
  // frame until it ends.
  auto child = [](MeasureLatency m, size_t index, std::string host,
                  int64_t port) -> async::Task<Result> {
    std::optional<Latency> l;
    try {
      async::Task<Latency> t = m(std::move(host), port);
      l = co_await std::move(t);
    } catch (...) {
    }
    co_return Result{index, l};
  };
  std::vector<std::optional<Latency>> results(probes.size());
  // A limit of 0 becomes 1, as otherwise no probe could start.
  const size_t limit = std::max<size_t>(1, maxInFlight);
  size_t started = 0, running = 0;
  // Keeps a sliding window full. With 40 probes and a limit of 16, 16 start at once, and each one
  // that ends lets number 17, 18 and so on begin. After a cancel no more are started, but those
  // running are still awaited.
  while (started < probes.size() || running > 0) {
    bool cancelled = co_await async::isCancelled();
    while (!cancelled && running < limit && started < probes.size()) {
      const auto& p = probes[started];
      group.add(child(measure, started, p.host, p.port));
      ++started;
      ++running;
    }
    std::optional<Result> r = co_await group.next();
    if (!r) break;  // every child has ended
    --running;
    results[r->first] = r->second;
  }
  std::map<std::string, Latency> out;
  // Goes in the order of the probes, not of their completion, so which duplicate wins does not
  // depend on timing. A failed probe leaves no entry and does not erase an earlier figure for the
  // same location.
  for (size_t i = 0; i < probes.size(); ++i) {
    if (results[i]) out[probes[i].locationId] = *results[i];
  }
  co_return out;
}

// The default function holds a bare pointer to latencyPool_, so it must not be called once this
// object is gone. The pool is made at first use and then kept for later passes.
SessionWatch::MeasureLatency SessionWatch::latencyMeasure() {
  if (latency_.measure) return latency_.measure;
  if (!latencyPool_) latencyPool_ = std::make_unique<async::OffloadPool>(kMaxProbesInFlight);
  async::OffloadPool* pool = latencyPool_.get();
  return [pool](std::string host, int64_t port) {
    return LatencyMeter::measure(*pool, std::move(host), port);
  };
}

void SessionWatch::latencyViewAppeared() {
  if (++latencyViewers_ == 1) restartLatency({});
}

// The count is held at 0: an unmatched call gives left = -1, stores 0 and stops the rounds again,
// so the next view to appear still counts as the first.
void SessionWatch::latencyViewDisappeared() {
  const int left = latencyViewers_ - 1;
  latencyViewers_ = std::max(0, left);
  if (left <= 0) stopLatency();
}

void SessionWatch::stopLatency() {
  if (latencyTask_) latencyTask_->cancel();
  latencyTask_.reset();
  if (latencyTestTask_) latencyTestTask_->cancel();
  latencyTestTask_.reset();
  // Makes a location pass still in flight stale: it finds another number when it resumes and
  // leaves without touching the gate, which is closed here instead.
  ++latencyRound_;
  if (latencyTest_.measuring) {
    latencyTest_.roundStopped();
    model_.announce();
  }
}

void SessionWatch::restartLatency(LatencyRound how) {
  stopLatency();
  if (latencyViewers_ < 1 || !latency_.updates) return;
  if (how.test) {
    latencyTest_.roundStarted(true);
    model_.announce();
  }
  latencyTask_ = model_.spawnTracked(latencyLoop(this, model_.life(), how));
}

async::Task<void> SessionWatch::latencyLoop(SessionWatch* self, Life life, LatencyRound how) {
  // Checked before self is used, since the model may have gone by the time the task first runs.
  if (life.expired()) co_return;
  async::Task<void> run = self->runLatency(life, how);
  co_await std::move(run);
}

async::Task<void> SessionWatch::runLatency(Life life, LatencyRound how) {
  // Only the first pass of the rounds is the test.
  LatencyRound pass = how;
  for (;;) {
    bool cancelled = co_await async::isCancelled();
    if (cancelled || life.expired()) co_return;
    // Decided afresh on every turn. A connection without a known endpoint falls to the location
    // probes.
    if (model_.connection().phase == ConnectionStatus::Phase::connected &&
        model_.serverEndpoint()) {
      const auto [host, port] = *model_.serverEndpoint();
      // Kept here: a coroutine lambda's captures live in the function object.
      const MeasureLatency measure = latencyMeasure();
      async::Task<Latency> m = measure(host, port);
      Latency result = co_await std::move(m);
      cancelled = co_await async::isCancelled();
      if (cancelled || life.expired()) co_return;
      // A move or a drop took the gateway away; whoever changes the
      // connection starts the rounds again.
      if (model_.connection().phase != ConnectionStatus::Phase::connected) co_return;
      latency_.serverLatency = result;
      model_.announce();
      latency_.reports.serverSample(model_.connection().serverId, result, model_.now());
      reportLatencyIfDue();
      co_await async::sleep(latency_.intervals.server);
    } else {
      async::Task<void> measured = measureLocations(life, pass);
      co_await std::move(measured);
      if (life.expired()) co_return;
      pass = {};
      co_await async::sleep(latency_.intervals.locations);
    }
  }
}

async::Task<void> SessionWatch::measureLocations(Life life, LatencyRound how) {
  std::vector<ProbeTarget> probes;
  // A copy, used again after the await, so the reports match the list that was probed even if the
  // account changes meanwhile.
  std::vector<Location> offered =
      model_.account() ? model_.account()->supportedLocations() : std::vector<Location>{};
  for (const auto& l : offered) {
    if (l.probe) probes.push_back({l.id, l.probe->host, l.probe->port});
  }
  // If noted is 7, this pass is round 8 and may store its figures only while the number is still
  // 8; a stop in between makes it 9.
  const int64_t noted = latencyRound_;
  ++latencyRound_;
  latencyTest_.roundStarted(how.test);
  model_.announce();
  // Remembers the connection the pass began on. If it drops, is renewed or moves before the probes
  // end, the figures are discarded. A pass begun while not connected has no such check.
  std::optional<std::pair<uint64_t, std::optional<std::string>>> passConnection;
  if (model_.connection().phase == ConnectionStatus::Phase::connected) {
    passConnection = std::make_pair(model_.generation(), model_.connection().locationId);
  }
  async::Task<std::map<std::string, Latency>> all =
      measureProbes(latencyMeasure(), std::move(probes));
  std::map<std::string, Latency> results = co_await std::move(all);
  if (life.expired() || latencyRound_ != noted + 1) co_return;
  bool cancelled = co_await async::isCancelled();
  if (cancelled) co_return;
  if (passConnection && (model_.connection().phase != ConnectionStatus::Phase::connected ||
                         model_.generation() != passConnection->first ||
                         model_.connection().locationId != passConnection->second)) {
    latencyTest_.roundStopped();
    model_.announce();
    co_return;
  }
  model_.setLatencies(results);
  model_.keepLatencies(results);
  latencyTest_.roundFinished(model_.now());
  model_.announce();
  if (how.test) redrawWhenCooldownEnds();
  model_.pickFastestLocation();
  std::vector<std::pair<std::string, Latency>> figures;
  for (const auto& l : offered) {
    if (!l.probe || !l.probe->serverId) continue;
    if (auto it = results.find(l.id); it != results.end())
      figures.emplace_back(*l.probe->serverId, it->second);
  }
  latency_.reports.locationRound(figures);
  reportLatencyIfDue();
}

// Without a session token the buffer is not even asked what is due. A failed call is swallowed,
// and the reports are not put back here.
void SessionWatch::reportLatencyIfDue() {
  std::optional<std::string> token = model_.sessionToken();
  if (!token) return;
  auto due = latency_.reports.due(model_.now());
  if (!due) return;
  model_.spawnTracked([](SessionWatch* self, Life life, std::string token,
                         std::vector<LatencyReport> reports) -> async::Task<void> {
    if (life.expired()) co_return;
    try {
      async::Task<void> t = self->model_.api().call<void>(
          [token, reports](ApiRoutes& r) { r.reportLatency(token, reports); });
      co_await std::move(t);
    } catch (...) {
    }
  }(this, model_.life(), *token, std::move(*due)));
}

// The end of the cooldown is only a matter of time and changes no state, so without this
// announcement the views would not learn of it. A newer test replaces the pending timer.
void SessionWatch::redrawWhenCooldownEnds() {
  if (latencyTestCooldown_) latencyTestCooldown_->cancel();
  latencyTestCooldown_ =
      model_.spawnTracked([](SessionWatch* self, Life life) -> async::Task<void> {
        co_await async::sleep(kCooldownRedraw);
        bool cancelled = co_await async::isCancelled();
        if (cancelled || life.expired()) co_return;
        self->model_.announce();
      }(this, model_.life()));
}

bool SessionWatch::canTestLatency() const {
  using Phase = ConnectionStatus::Phase;
  if (model_.connection().phase != Phase::disconnected &&
      model_.connection().phase != Phase::connected)
    return false;
  if (latencyTest_.measuring) return false;
  if (latencyTest_.testFinishedAt) {
    const double since = model_.now() - *latencyTest_.testFinishedAt;
    // A clock set back does not lock the button: finished at 100 with now at 90 gives -10, which
    // counts as over.
    if (since >= 0 && since < LatencyTestGate::cooldown) return false;
  }
  if (!model_.account()) return false;
  for (const auto& l : model_.account()->supportedLocations()) {
    if (l.probe) return true;
  }
  return false;
}

void SessionWatch::testLatency() {
  if (!canTestLatency() || latencyViewers_ < 1 || !latency_.updates) return;
  // While connected, the test is a single pass beside the gateway rounds, which go on. Otherwise
  // the rounds themselves start again, with the test as their first pass.
  if (model_.connection().phase == ConnectionStatus::Phase::connected) {
    latencyTest_.roundStarted(true);
    model_.announce();
    latencyTestTask_ = model_.spawnTracked([](SessionWatch* self, Life life) -> async::Task<void> {
      if (life.expired()) co_return;
      async::Task<void> pass = self->measureLocations(life, {.test = true});
      co_await std::move(pass);
    }(this, model_.life()));
    return;
  }
  restartLatency({.test = true});
}

std::optional<Latency> SessionWatch::rowLatency(const Location& location) const {
  auto stored = [&]() -> std::optional<Latency> {
    auto it = model_.latencies().find(location.id);
    if (it == model_.latencies().end()) return std::nullopt;
    return it->second;
  };
  // The connected location prefers the gateway's own figure and keeps it during a test, while the
  // other rows go blank until the test ends.
  if (model_.connection().phase == ConnectionStatus::Phase::connected &&
      model_.connection().locationId == location.id) {
    if (latency_.serverLatency) return latency_.serverLatency;
    return stored();
  }
  if (latencyTest_.testing) return std::nullopt;
  return stored();
}

}  // namespace tivane::kit
