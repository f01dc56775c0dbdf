// Latency rounds while a view shows them: the connected gateway every 10 s,
// otherwise every location's probe every 60 s; the test button's gate; the
// figure each location row shows; and the reports due to the service.

#include "TivaneKit/model/app_model.h"

namespace tivane::kit {

namespace {
constexpr double kCooldownRedraw = 5.05;
}

// An injected measure wins over the real one. The pool is made on first use and stays in watch_;
// the returned function holds only a raw pointer to it, so it must not outlive the model.
AppModel::MeasureLatency AppModel::latencyMeasure() {
  if (measureLatency) return measureLatency;
  if (!watch_.latencyPool)
    watch_.latencyPool = std::make_unique<async::OffloadPool>(kMaxProbesInFlight);
  async::OffloadPool* pool = watch_.latencyPool.get();
  return [pool](std::string host, int64_t port) {
    return LatencyMeter::measure(*pool, std::move(host), port);
  };
}

void AppModel::latencyViewAppeared() {
  // Only the first viewer starts the rounds; later ones share them.
  if (++watch_.latencyViewers == 1) restartLatency();
}

void AppModel::latencyViewDisappeared() {
  const int left = watch_.latencyViewers - 1;
  // Clamped so that one disappearance too many does no harm: from -1 the next appearance would
  // count to 0, not 1, and no round would start.
  watch_.latencyViewers = std::max(0, left);
  if (left <= 0) stopLatency();
}

void AppModel::stopLatency() {
  if (watch_.latencyTask) watch_.latencyTask->cancel();
  watch_.latencyTask.reset();
  if (watch_.latencyTestTask) watch_.latencyTestTask->cancel();
  watch_.latencyTestTask.reset();
  // A measureLocations still waiting for its probes compares this number when it resumes, and so
  // discards its results.
  ++watch_.latencyRound;
  if (watch_.latencyTest.measuring) {
    watch_.latencyTest.roundStopped();
    announce();
  }
}

void AppModel::restartLatency(LatencyRound how) {
  // Stopping comes before the checks, so a restart with no viewer, or with updates off, simply
  // ends the rounds.
  stopLatency();
  if (watch_.latencyViewers < 1 || !latencyUpdates) return;
  // The test is announced here, before the spawned loop gets to measureLocations, so the view
  // shows it at once.
  if (how.test) {
    watch_.latencyTest.roundStarted(true);
    announce();
  }
  watch_.latencyTask = spawnTracked(latencyLoop(this, life_, how));
}

async::Task<void> AppModel::latencyLoop(AppModel* self, Life life, LatencyRound how) {
  if (life.expired()) co_return;
  async::Task<void> run = self->runLatency(life, how);
  co_await std::move(run);
}

async::Task<void> AppModel::runLatency(Life life, LatencyRound how) {
  // Only the first pass of the rounds is the test.
  LatencyRound pass = how;
  for (;;) {
    bool cancelled = co_await async::isCancelled();
    if (cancelled || life.expired()) co_return;
    // Chosen afresh on each pass, so a loop that began with the locations moves to the gateway
    // once a connection is up.
    if (connection_.phase == ConnectionStatus::Phase::connected && lifecycle_.serverEndpoint) {
      const auto [host, port] = *lifecycle_.serverEndpoint;
      // Kept here: a coroutine lambda's captures live in the function object.
      const MeasureLatency measure = latencyMeasure();
      async::Task<Latency> m = measure(host, port);
      Latency result = co_await std::move(m);
      cancelled = co_await async::isCancelled();
      if (cancelled || life.expired()) co_return;
      // A move or a drop took the gateway away; whoever changes the
      // connection starts the rounds again.
      if (connection_.phase != ConnectionStatus::Phase::connected) co_return;
      serverLatency = result;
      announce();
      latencyReports.serverSample(connection_.serverId, result, clock());
      reportLatencyIfDue();
      co_await async::sleep(latencyIntervals.server);
    } else {
      async::Task<void> measured = measureLocations(life, pass);
      co_await std::move(measured);
      if (life.expired()) co_return;
      pass = {};
      co_await async::sleep(latencyIntervals.locations);
    }
  }
}

async::Task<void> AppModel::measureLocations(Life life, LatencyRound how) {
  std::vector<ProbeTarget> probes;
  std::vector<Location> offered =
      account_ ? account_->supportedLocations() : std::vector<Location>{};
  for (const auto& l : offered) {
    if (l.probe) probes.push_back({l.id, l.probe->host, l.probe->port});
  }
  // Say this is 7: the field becomes 8, and the results count only if it is still 8 after the
  // probes. stopLatency or another pass makes it 9.
  const int64_t noted = watch_.latencyRound;
  ++watch_.latencyRound;
  watch_.latencyTest.roundStarted(how.test);
  announce();
  std::optional<std::pair<uint64_t, std::optional<std::string>>> passConnection;
  // Probes begun during a connection are valid only for that connection, so its generation and
  // location are kept for comparison after the await.
  if (connection_.phase == ConnectionStatus::Phase::connected) {
    passConnection = std::make_pair(lifecycle_.generation, connection_.locationId);
  }
  async::Task<std::map<std::string, Latency>> all =
      measureProbes(latencyMeasure(), std::move(probes));
  std::map<std::string, Latency> results = co_await std::move(all);
  // The latency test gate is left alone here: whoever moved the round number has already stopped
  // it or started it anew.
  if (life.expired() || watch_.latencyRound != noted + 1) co_return;
  bool cancelled = co_await async::isCancelled();
  if (cancelled) co_return;
  if (passConnection && (connection_.phase != ConnectionStatus::Phase::connected ||
                         lifecycle_.generation != passConnection->first ||
                         connection_.locationId != passConnection->second)) {
    // The round number is still ours, so nobody else has ended this round; it is ended here and
    // the figures are thrown away.
    watch_.latencyTest.roundStopped();
    announce();
    co_return;
  }
  lifecycle_.latencies = results;
  keepLatencies(results);
  watch_.latencyTest.roundFinished(clock());
  announce();
  if (how.test) redrawWhenCooldownEnds();
  pickFastestLocation();
  std::vector<std::pair<std::string, Latency>> figures;
  for (const auto& l : offered) {
    // A location whose probe names no server still gets its row figure above, but has nothing to
    // be reported under.
    if (!l.probe || !l.probe->serverId) continue;
    if (auto it = results.find(l.id); it != results.end())
      figures.emplace_back(*l.probe->serverId, it->second);
  }
  latencyReports.locationRound(figures);
  reportLatencyIfDue();
}

void AppModel::reportLatencyIfDue() {
  std::optional<SavedSession> s = savedSession();
  if (!s) return;
  auto due = latencyReports.due(clock());
  if (!due) return;
  // The lambda captures nothing and takes everything as parameters, which are copied into the
  // coroutine frame. Captures would die with the temporary lambda at the end of this statement,
  // while the task is still running.
  spawnTracked([](AppModel* self, Life life, std::string token,
                  std::vector<LatencyReport> reports) -> async::Task<void> {
    if (life.expired()) co_return;
    // A failed send is swallowed: reporting must not disturb the rounds or show the user an error.
    try {
      async::Task<void> t = self->api_->call<void>(
          [token, reports](ApiRoutes& r) { r.reportLatency(token, reports); });
      co_await std::move(t);
    } catch (...) {
    }
  }(this, life_, s->token, std::move(*due)));
}

// canTestLatency can turn true through the passing of time alone, with no change of state to cause
// a redraw, so this timer announces once more. A newer test cancels the older timer.
void AppModel::redrawWhenCooldownEnds() {
  if (watch_.latencyTestCooldown) watch_.latencyTestCooldown->cancel();
  watch_.latencyTestCooldown = spawnTracked([](AppModel* self, Life life) -> async::Task<void> {
    co_await async::sleep(kCooldownRedraw);
    bool cancelled = co_await async::isCancelled();
    if (cancelled || life.expired()) co_return;
    self->announce();
  }(this, life_));
}

bool AppModel::canTestLatency() const {
  using Phase = ConnectionStatus::Phase;
  if (connection_.phase != Phase::disconnected && connection_.phase != Phase::connected)
    return false;
  if (watch_.latencyTest.measuring) return false;
  if (watch_.latencyTest.testFinishedAt) {
    const double since = clock() - *watch_.latencyTest.testFinishedAt;
    // A negative age means the clock was set back; the test is then allowed rather than blocked
    // until the clock catches up. Finished at 100 with the clock now at 98 gives -2, which passes.
    if (since >= 0 && since < LatencyTestGate::cooldown) return false;
  }
  if (!account_) return false;
  for (const auto& l : account_->supportedLocations()) {
    if (l.probe) return true;
  }
  return false;
}

void AppModel::testLatency() {
  if (!canTestLatency() || watch_.latencyViewers < 1 || !latencyUpdates) return;
  // While connected, the loop is busy with the gateway, so the test runs as a task of its own
  // beside it. Otherwise the loop is restarted with its first pass as the test.
  if (connection_.phase == ConnectionStatus::Phase::connected) {
    watch_.latencyTest.roundStarted(true);
    announce();
    watch_.latencyTestTask = spawnTracked([](AppModel* self, Life life) -> async::Task<void> {
      if (life.expired()) co_return;
      async::Task<void> pass = self->measureLocations(life, {.test = true});
      co_await std::move(pass);
    }(this, life_));
    return;
  }
  restartLatency({.test = true});
}

std::optional<Latency> AppModel::rowLatency(const Location& location) const {
  auto stored = [&]() -> std::optional<Latency> {
    auto it = lifecycle_.latencies.find(location.id);
    if (it == lifecycle_.latencies.end()) return std::nullopt;
    return it->second;
  };
  // The connected row prefers the gateway's own figure and keeps showing one during a test, while
  // the other rows go blank until the test ends.
  if (connection_.phase == ConnectionStatus::Phase::connected &&
      connection_.locationId == location.id) {
    if (serverLatency) return serverLatency;
    return stored();
  }
  if (watch_.latencyTest.testing) return std::nullopt;
  return stored();
}

}  // namespace tivane::kit
