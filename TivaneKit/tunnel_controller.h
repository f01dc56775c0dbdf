#pragma once

// The one interface through which the app model starts, renews, moves, holds
// and stops the tunnel. All members run on the model's executor; the two
// handlers are called from the back-end's own tasks and must not assume the
// caller's state. Requirements with a body here are the defaults a back-end
// may keep.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TivaneKit/account.h"
#include "TivaneKit/date.h"
#include "TivaneKit/error.h"
#include "TivaneKit/tunnel_status.h"
#include "platform/async/task.h"

namespace tivane::kit {

template <class T>
using Task = tivane::platform::async::Task<T>;

enum class TunnelAvailability { ready, missingComponent, needsApproval, helperMissing };

enum class TunnelHealth { ok, checking, degraded, failed };
std::string_view text(TunnelHealth h);
// Exact, case-sensitive match of one of the four words.
std::optional<TunnelHealth> tunnelHealthFrom(std::string_view text);

// Status-poll pace: fast while a window shows, slower while hidden and the
// tunnel is settling, slowest once settled.
struct TunnelPace {
  double onScreen = 2;
  double settling = 5;
  double stable = 10;
  double settleTime = 600;
  Date unsettledAt;

  double interval(bool screenVisible, Date now) const;
};

class TunnelController {
 public:
  using StopHandler = std::function<void()>;
  using HealthHandler = std::function<void(std::optional<TunnelHealth>)>;

  virtual ~TunnelController() = default;

  // Returns once the tunnel is proven to carry traffic.
  virtual Task<void> verifyConnection();
  virtual void setAutomaticRecovery(bool) {}
  virtual Task<std::optional<std::string>> networkScope();
  virtual Task<std::optional<std::string>> networkId();
  virtual bool endpointUnreachable() const { return false; }
  virtual bool tunnelRenewsLease() const = 0;
  virtual Task<TunnelAvailability> availability() = 0;
  virtual Task<void> start(std::string params, Date expiry, LeaseTarget target,
                           std::optional<std::string> server) = 0;
  virtual Task<void> renew(Date expiry) = 0;
  virtual Task<void> switchServer(std::string params, Date expiry) = 0;
  // Never throws.
  virtual Task<void> stop() = 0;
  virtual Task<void> hold();
  virtual void setDirectAddresses(std::vector<std::string>) {}
  virtual Task<void> releaseLeftoverHold();
  virtual void setUnexpectedStopHandler(StopHandler handler) = 0;
  virtual void setHealthHandler(HealthHandler) {}
  virtual void networkDidChange() {}
  virtual Task<std::optional<Date>> adoptRunningTunnel() = 0;
  virtual void setScreenVisible(bool) {}
  virtual std::optional<std::string> interfaceName() const { return std::nullopt; }
  virtual Task<std::optional<std::vector<BlockedDay>>> blockedTotals();
  virtual Task<std::optional<TunnelHealthCheck>> health();
};

}  // namespace tivane::kit
