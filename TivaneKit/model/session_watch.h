#pragma once

// What the model keeps while it watches the session's surroundings: the
// system proxy, sleep and wake, window visibility and the latency rounds.
// The system proxy's watch is this part's own (session_watch.cc); the rest
// is still changed by the model's session calls (app_model_session_*.cc).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "TivaneKit/latency.h"
#include "TivaneKit/model/model_shared.h"
#include "TivaneKit/system_proxy.h"
#include "platform/async/offload.h"
#include "platform/async/task.h"

namespace tivane::kit {

// How often the system proxy is looked at while connected.
struct ProxyIntervals {
  double visible = 5;
  double hidden = 30;
};

class SessionWatch {
 public:
  // The model's settings for the proxy watch, set by its owner; read at each use.
  struct ProxySetup {
    const ProxyIntervals& intervals;
    const std::function<std::optional<SystemProxySettings>()>& read;
    // Off: no watch at all (a loop on virtual time would never run dry).
    const bool& updates;
    ProxyAppLookup& apps;
  };
  SessionWatch(ModelShared& model, ProxySetup proxy) : model_(model), proxy_(proxy) {}
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // System proxy: watched while connected on "macos". The settings and the
  // app behind a local port are read on a thread of their own: each look
  // runs gsettings and scans the sockets, too slow for the main loop.
  const std::optional<ProxyBypass>& proxyBypass() const { return proxyBypass_; }
  bool proxyWatchRunning() const { return proxyWatch_ != nullptr; }
  // Starts or ends the watch for the connection as it is now.
  void watchProxy();
  // The system's looks, one at a time (the app lookup keeps a cache).
  platform::async::OffloadPool& systemPool() { return *system_; }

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

 private:
  using Life = ModelShared::Life;
  static platform::async::Task<void> proxyLoop(SessionWatch* self, Life life,
                                               std::shared_ptr<platform::async::CancelState> mine);
  platform::async::Task<void> checkProxy(Life life,
                                         std::shared_ptr<platform::async::CancelState> mine);

  ModelShared& model_;
  const ProxySetup proxy_;
  std::optional<ProxyBypass> proxyBypass_;
  std::shared_ptr<platform::async::CancelState> proxyWatch_;
  // Last, so that its thread is joined before the rest goes.
  std::unique_ptr<platform::async::OffloadPool> system_ =
      std::make_unique<platform::async::OffloadPool>(1);
};

}  // namespace tivane::kit
