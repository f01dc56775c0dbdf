#pragma once

// Whether this machine has an IPv4 and an IPv6 route, probed at most once
// per 100 ms (DNS asks only for the families it can reach).

#include <chrono>
#include <functional>
#include <shared_mutex>
#include <utility>

#include "platform/sync/sync.h"

namespace korrin::common::utils {

// (IPv4 route present, IPv6 route present).
std::pair<bool, bool> CheckRoutes();

namespace route_internal {

// True when a UDP socket can be connected towards a root server of that family.
bool ProbeRoute(bool ipv6);

// The cached probe behind CheckRoutes, with its prober and clock injectable.
class RouteProbe {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RouteProbe(std::function<bool(bool ipv6)> prober, Clock now) : prober_(std::move(prober)), now_(std::move(now)) {}
  std::pair<bool, bool> Check();

  static constexpr std::chrono::milliseconds kValidity{100};

 private:
  std::function<bool(bool)> prober_;
  Clock now_;
  tivane::platform::sync::SharedMutex mu_;
  bool v4_ GUARDED_BY(mu_) = false, v6_ = false;
  std::chrono::steady_clock::time_point expiry_ GUARDED_BY(mu_){};  // starts expired
};

}  // namespace route_internal
}  // namespace korrin::common::utils
