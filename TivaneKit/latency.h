#pragma once

// Latency to a location: how long a TCP connection to its probe takes to be
// established over the machine's own physical interface (so that a running
// tunnel neither carries nor delays it), three tries, the median kept. Also
// the state behind the user's latency test button.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TivaneKit/date.h"
#include "TivaneKit/formatting.h"
#include "TivaneKit/network_info.h"
#include "platform/async/offload.h"

namespace tivane::kit {

enum class LatencyQuality { good, fair, slow };
std::optional<LatencyQuality> quality(const Latency& latency);
inline bool operator==(const Latency& a, const Latency& b) {
  return a.reachable == b.reachable && (!a.reachable || a.milliseconds == b.milliseconds);
}

enum class InterfaceType { wifi, wiredEthernet, cellular, loopback, other };

struct NetInterface {
  std::string name;
  int index = 0;
  InterfaceType type = InterfaceType::other;
  friend bool operator==(const NetInterface&, const NetInterface&) = default;
};

struct LatencyMeter {
  static constexpr int attempts = 3;
  static constexpr double timeout = 2.0;

  // Blocking: run on a pool. Never throws.
  static Latency measureBlocking(const std::string& host, int64_t port, int attempts, double timeout);
  // The attempts run one after another on `pool`; cancellation stops
  // further attempts and the samples so far still count.
  static tivane::platform::async::Task<Latency> measure(tivane::platform::async::OffloadPool& pool, std::string host,
                                                        int64_t port, int attempts = LatencyMeter::attempts,
                                                        double timeout = LatencyMeter::timeout);
  // Seconds to an established connection, or none. Blocking.
  static std::optional<double> connectTime(const std::string& host, int64_t port, double timeout,
                                           const std::optional<NetInterface>& through);
  // The physical interface that carries the default route, or none
  // (loopback hosts are never pinned).
  static std::optional<NetInterface> directInterface(const std::string& host);
  // Interfaces holding an IPv4 or IPv6 default route, best route first,
  // typed from sysfs.
  static std::vector<NetInterface> defaultRouteInterfaces();
  static std::optional<size_t> directIndex(const std::vector<InterfaceType>& types);
  static bool isLoopback(std::string_view host);
  static std::optional<double> median(std::vector<double> values);
  static InterfaceType typeOf(const std::string& name);
};

struct LatencyTestGate {
  static constexpr double cooldown = 5.0;

  bool measuring = false;
  bool testing = false;
  std::optional<Date> testFinishedAt;

  bool isEnabled(ConnectionPhase phase, Date now) const;
  void roundStarted(bool test);
  void roundStopped();
  void roundFinished(Date now);
  bool coolingDown(Date now) const;
  std::optional<Date> cooldownEnds(Date now) const;
  friend bool operator==(const LatencyTestGate&, const LatencyTestGate&) = default;
};

}  // namespace tivane::kit
