#pragma once

// What the model keeps while it watches the session's surroundings: the
// system proxy, sleep and wake, window visibility and the latency rounds.
// Only the model's session calls change it (app_model_session_*.cc).

#include <cstdint>
#include <memory>
#include <optional>

#include "TivaneKit/latency.h"
#include "TivaneKit/system_proxy.h"
#include "platform/async/offload.h"
#include "platform/async/task.h"

namespace tivane::kit {

struct SessionWatch {
  std::optional<ProxyBypass> proxyBypass;
  std::shared_ptr<platform::async::CancelState> proxyWatch;
  bool awake = true;
  bool screenVisible = true;
  LatencyTestGate latencyTest;
  int latencyViewers = 0;
  int64_t latencyRound = 0;
  std::shared_ptr<platform::async::CancelState> latencyTask;
  std::shared_ptr<platform::async::CancelState> latencyTestTask;
  std::shared_ptr<platform::async::CancelState> latencyTestCooldown;
  // The default measurement's sockets, as many as a pass has in flight.
  std::unique_ptr<platform::async::OffloadPool> latencyPool;
};

}  // namespace tivane::kit
