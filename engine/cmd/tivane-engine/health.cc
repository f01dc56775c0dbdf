/*
 * Decides when the tunnel is probed and which word each round reports. monitorHealth sleeps in
 * control.wake until the next round is due, runs healthRound and sets the next time from its
 * result and healthCadence. A new network generation restarts the schedule, while a changed
 * background flag only moves the next round.
 */
#include "health.h"

#include <nlohmann/json.hpp>

namespace tivane::engine::cmd {

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProbeTimeoutMs = 4000;

}  // namespace

Clock::duration healthCadence(bool background, Clock::duration quietFor, const MonitorTiming& t) {
  return background && quietFor >= t.quiet ? t.background : t.healthy;
}

// Endpoint 1 is asked only when endpoint 0 gives one of the listed failures, so "failed" means
// that both did. A malformed answer or an unknown status ends the round as "checking".
std::string healthRound(const Probe& probe) {
  int64_t firstEpoch = 0;
  for (int endpoint = 0; endpoint < 2; ++endpoint) {
    // The last argument makes bad JSON a discarded value instead of an exception, and is_object
    // rejects that value.
    auto j = nlohmann::json::parse(probe(endpoint, kProbeTimeoutMs), nullptr, false);
    if (!j.is_object() || !j.contains("epoch") || !j["epoch"].is_number_integer() || !j.contains("endpoint") ||
        !j["endpoint"].is_number_integer() || !j.contains("status") || !j["status"].is_string())
      return "checking";
    const int64_t epoch = j["epoch"].get<int64_t>();
    if (j["endpoint"].get<int64_t>() != endpoint || epoch <= 0) return "checking";
    if (endpoint == 0) firstEpoch = epoch;
    if (endpoint == 1 && epoch != firstEpoch) return "checking";
    const std::string status = j["status"].get<std::string>();
    if (status == "ok") return "ok";
    if (status == "quality_degraded") return "degraded";
    if (status == "tls" || status == "timeout" || status == "transport" || status == "http_status" ||
        status == "invalid_response")
      continue;
    return "checking";
  }
  return "failed";
}

void monitorHealth(const std::atomic<bool>& cancelled, HealthControl& control, const Probe& probe,
                   const std::function<void(std::string_view)>& report, const MonitorTiming& timing) {
  int64_t gen = 0;
  Clock::time_point since, nextAt, lastRound, lastNotOk;
  bool good = false, prevFailed = false;
  auto restart = [&](int64_t g) {
    gen = g;
    since = Clock::now();
    nextAt = since + timing.first;
    lastRound = {};
    lastNotOk = since;
    good = prevFailed = false;
  };
  restart(control.state().generation);
  auto stop = [&] { return cancelled.load(); };

  while (!cancelled) {
    const bool woken = control.wake.waitUntil(nextAt, stop);
    if (cancelled) return;
    if (woken) {
      auto [g, background] = control.state();
      if (g != gen) {
        restart(g);
      } else if (good) {
        // Counted from the last round, not from now, so flag changes can't keep putting it off. If
        // that round was 100 s ago, a return to the foreground makes the next due at 60 s, which
        // is at once.
        nextAt = lastRound + healthCadence(background, lastRound - lastNotOk, timing);
      }
      continue;
    }
    if (Clock::now() < nextAt) continue;  // a poke, not the timer

    const std::string result = healthRound(probe);
    if (cancelled) return;
    auto [g, background] = control.state();
    // The network changed during the probe, so the result belongs to the old one and is dropped
    // unreported.
    if (g != gen) {
      restart(g);
      continue;
    }
    const auto now = Clock::now();
    lastRound = now;
    // A degraded round keeps the slower pace of a good one but starts the quiet time anew.
    if (result != "ok") lastNotOk = now;
    good = result == "ok" || result == "degraded";
    if (result == "failed") {
      // With the default times and quick probes, rounds fail at about 5, 15 and 25 s: the first
      // two report "checking", the third "failed".
      report(prevFailed && now - since >= timing.failedAfter ? "failed" : "checking");
      nextAt = now + timing.retry;
      prevFailed = true;
    } else {
      report(result);
      nextAt = good ? now + healthCadence(background, now - lastNotOk, timing) : now + timing.retry;
      prevFailed = false;
    }
  }
}

}  // namespace tivane::engine::cmd
