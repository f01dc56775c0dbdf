#pragma once

// What the model does while it watches the session's surroundings: the
// system proxy and the latency rounds are this part's own (session_watch.cc);
// sleep and wake and window visibility, which end in the connection's
// calls, keep their state here and are the model's (app_model_session_*.cc).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TivaneKit/latency.h"
#include "TivaneKit/latency_reports.h"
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

// How often the latency rounds measure while a view shows them.
struct LatencyIntervals {
  double locations = 60;
  double server = 10;
};

// A round of latency figures; a test is the user's, shown by the test
// button until it ends.
struct LatencyRound {
  bool test = false;
};

class SessionWatch {
 public:
  // One pass of a latency round: every probe measured, at most
  // `maxInFlight` at once, so that a long list never opens a socket per
  // probe at the same moment. A later probe of the same location wins.
  struct ProbeTarget {
    std::string locationId;
    std::string host;
    int64_t port = 0;
  };
  using MeasureLatency =
      std::function<platform::async::Task<Latency>(std::string host, int64_t port)>;
  static constexpr size_t kMaxProbesInFlight = 16;
  static platform::async::Task<std::map<std::string, Latency>> measureProbes(
      MeasureLatency measure, std::vector<ProbeTarget> probes,
      size_t maxInFlight = kMaxProbesInFlight);

  // The model's settings for the proxy watch, set by its owner; read at each use.
  struct ProxySetup {
    const ProxyIntervals& intervals;
    const std::function<std::optional<SystemProxySettings>()>& read;
    // Off: no watch at all (a loop on virtual time would never run dry).
    const bool& updates;
    ProxyAppLookup& apps;
  };
  // And for the latency rounds.
  struct LatencySetup {
    // One endpoint's figure; none measures over the physical interface.
    const MeasureLatency& measure;
    const LatencyIntervals& intervals;
    const bool& updates;
    // The connected gateway's last figure.
    std::optional<Latency>& serverLatency;
    LatencyReportBuffer& reports;
  };
  SessionWatch(ModelShared& model, ProxySetup proxy, LatencySetup latency)
      : model_(model), proxy_(proxy), latency_(latency) {}
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // System proxy: watched while connected on "macos". The settings and the
  // app behind a local port are read on a thread of their own: each look
  // runs gsettings and scans the sockets, too slow for the main loop.
  const std::optional<ProxyBypass>& proxyBypass() const { return proxyBypass_; }
  // The warning line about a proxy that routes around the tunnel, or none.
  std::optional<std::string> proxyNote() const {
    if (!proxyBypass_) return std::nullopt;
    return SystemProxy::note(proxyBypass_->app);
  }
  bool proxyWatchRunning() const { return proxyWatch_ != nullptr; }
  // Starts or ends the watch for the connection as it is now.
  void watchProxy();
  // The system's looks, one at a time (the app lookup keeps a cache).
  platform::async::OffloadPool& systemPool() { return *system_; }

  // Latency rounds while a view shows them: the connected gateway every
  // 10 s, otherwise every location's probe every 60 s; the test button's
  // gate; the figure each location row shows; and the reports due.
  void latencyViewAppeared();
  void latencyViewDisappeared();
  std::optional<Latency> rowLatency(const Location& location) const;
  bool canTestLatency() const;
  void testLatency();
  // Stops the rounds and starts them again while a view shows them.
  void restartLatency(LatencyRound how);
  const LatencyTestGate& latencyTest() const { return latencyTest_; }
  bool latencyRunning() const { return latencyTask_ != nullptr; }
  int latencyViewers() const { return latencyViewers_; }

  bool awake = true;
  bool screenVisible = true;

 private:
  using Life = ModelShared::Life;
  void stopLatency();
  MeasureLatency latencyMeasure();
  static platform::async::Task<void> latencyLoop(SessionWatch* self, Life life, LatencyRound how);
  platform::async::Task<void> runLatency(Life life, LatencyRound how);
  platform::async::Task<void> measureLocations(Life life, LatencyRound how);
  void reportLatencyIfDue();
  void redrawWhenCooldownEnds();
  static platform::async::Task<void> proxyLoop(SessionWatch* self, Life life,
                                               std::shared_ptr<platform::async::CancelState> mine);
  platform::async::Task<void> checkProxy(Life life,
                                         std::shared_ptr<platform::async::CancelState> mine);

  ModelShared& model_;
  const ProxySetup proxy_;
  const LatencySetup latency_;
  std::optional<ProxyBypass> proxyBypass_;
  std::shared_ptr<platform::async::CancelState> proxyWatch_;
  LatencyTestGate latencyTest_;
  int latencyViewers_ = 0;
  int64_t latencyRound_ = 0;
  std::shared_ptr<platform::async::CancelState> latencyTask_;
  std::shared_ptr<platform::async::CancelState> latencyTestTask_;
  std::shared_ptr<platform::async::CancelState> latencyTestCooldown_;
  // The default measurement's sockets, as many as a pass has in flight.
  std::unique_ptr<platform::async::OffloadPool> latencyPool_;
  // Last, so that its thread is joined before the rest goes.
  std::unique_ptr<platform::async::OffloadPool> system_ =
      std::make_unique<platform::async::OffloadPool>(1);
};

}  // namespace tivane::kit
