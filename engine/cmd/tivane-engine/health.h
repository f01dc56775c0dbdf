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

// One round over endpoints 0 and 1.
std::string healthRound(const Probe& probe);

// 180 s in the background after 600 s without trouble, else 60 s.
std::chrono::seconds healthCadence(bool background, std::chrono::steady_clock::duration quietFor);

// Runs until cancelled is set (and control.wake poked).
void monitorHealth(const std::atomic<bool>& cancelled, HealthControl& control, const Probe& probe,
                   const std::function<void(std::string_view)>& report);

}  // namespace tivane::engine::cmd
