#pragma once

// The health monitor: probes the tunnel in rounds on a schedule that follows
// the network generation and the app's background flag, and reports one word
// per round ("ok", "degraded", "checking" or "failed").

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "control.h"

namespace tivane::engine::cmd {

using Probe = std::function<std::string(int endpoint, int timeoutMs)>;

// The monitor's schedule; tests shrink it.
struct MonitorTiming {
  std::chrono::steady_clock::duration first = std::chrono::seconds(5);  // after a (re)start
  std::chrono::steady_clock::duration retry = std::chrono::seconds(10);  // after a bad round
  std::chrono::steady_clock::duration failedAfter = std::chrono::seconds(20);
  std::chrono::steady_clock::duration healthy = std::chrono::seconds(60);
  std::chrono::steady_clock::duration background = std::chrono::seconds(180);
  std::chrono::steady_clock::duration quiet = std::chrono::seconds(600);
};

// One round over endpoints 0 and 1.
std::string healthRound(const Probe& probe);

// 180 s in the background after 600 s without trouble, else 60 s.
std::chrono::steady_clock::duration healthCadence(bool background, std::chrono::steady_clock::duration quietFor,
                                                  const MonitorTiming& t = {});

// Runs until cancelled is set (and control.wake poked).
void monitorHealth(const std::atomic<bool>& cancelled, HealthControl& control, const Probe& probe,
                   const std::function<void(std::string_view)>& report, const MonitorTiming& timing = {});

}  // namespace tivane::engine::cmd
