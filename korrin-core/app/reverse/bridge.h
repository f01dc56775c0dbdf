#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/reverse/config.pb.h"
#include "common/clock/clock.h"
#include "common/clock/periodic.h"
#include "common/mux/server.h"
#include "common/signal/activity_timer.h"
#include "common/signal/done/done.h"
#include "features/routing/dispatcher.h"
#include "platform/sync/sync.h"

namespace korrin::app::reverse {

using features::routing::Dispatcher;

inline constexpr common::clock::Duration kBridgeMonitorInterval = std::chrono::seconds(2);
inline constexpr common::clock::Duration kBridgeIdleTimeout = std::chrono::seconds(60);
inline constexpr common::clock::Duration kBridgeControlGone = std::chrono::hours(24);
// More open sub-streams per active connection than this ask for another.
inline constexpr std::size_t kBridgeMaxAverageStreams = 16;

// One connection from the bridge to the portal, served by a mux server whose
// sub-streams are routed here.
class BridgeWorker final : public Dispatcher, public std::enable_shared_from_this<BridgeWorker> {
 public:
  static Result<std::shared_ptr<BridgeWorker>> New(const std::string& domain, const std::string& tag,
                                                   std::shared_ptr<Dispatcher> dispatcher,
                                                   common::clock::Clock& clock);

  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  Result<transport::Link> Dispatch(const Context& ctx, const common::net::Destination& dest) override;
  error DispatchLink(const Context& ctx, const common::net::Destination& dest, transport::Link link) override;

  bool IsActive() const;
  bool Closed() const;
  std::size_t Connections() const;
  Control::State State() const { return static_cast<Control::State>(state_.load()); }
  // Reads the portal's control messages until the sub-stream ends.
  void handleInternalConn(transport::Link link);

  std::string Tag;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<common::mux::ServerWorker> Worker;
  std::shared_ptr<common::signal::ActivityTimer> Timer;

 private:
  Context withInbound(const Context& ctx) const;
  std::atomic<int> state_{Control::ACTIVE};
  // Raised once New has set Worker and Timer.
  std::shared_ptr<common::signal::done::Instance> ready_ = common::signal::done::New();
};

class Bridge {
 public:
  Bridge(const BridgeConfig& config, std::shared_ptr<Dispatcher> dispatcher, common::clock::Clock& clock);
  error Start() { return monitorTask_->Start(); }
  error Close() { return monitorTask_->Close(); }
  // Snapshot of the pooled workers, for tests and status.
  std::vector<std::shared_ptr<BridgeWorker>> Workers() const;

 private:
  error monitor();
  void cleanup() REQUIRES(mu_);

  std::shared_ptr<Dispatcher> dispatcher_;
  std::string tag_;
  std::string domain_;
  common::clock::Clock& clock_;
  mutable tivane::platform::sync::Mutex mu_;
  std::vector<std::shared_ptr<BridgeWorker>> workers_ GUARDED_BY(mu_);
  // Workers out of the pool whose connection is still open: their mux server
  // only holds them weakly.
  std::vector<std::shared_ptr<BridgeWorker>> retired_ GUARDED_BY(mu_);
  std::unique_ptr<common::clock::Periodic> monitorTask_;
};

Result<std::shared_ptr<Bridge>> NewBridge(const BridgeConfig& config, std::shared_ptr<Dispatcher> dispatcher,
                                          common::clock::Clock& clock = common::clock::System());

}  // namespace korrin::app::reverse
