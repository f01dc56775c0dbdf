#pragma once

// The TUN inbound: opens the device, builds the user-space stack over it and
// hands every TCP connection and UDP flow the stack terminates to the
// dispatcher, one task per flow. It listens on nothing itself.
//
// Two context values, read at creation, change how it starts: with
// ipv6RefusalKey true the stack refuses IPv6 flows; with deferredStartupKey
// true Start builds the stack but no packet is read until Activate.

#include <memory>
#include <mutex>
#include <string>

#include "common/common.h"
#include "common/context/context.h"
#include "common/session/session.h"
#include "common/stats/counter.h"
#include "features/policy/manager.h"
#include "features/routing/dispatcher.h"
#include "platform/sync/sync.h"
#include "proxy/proxy.h"
#include "proxy/tun/config.pb.h"
#include "proxy/tun/stack.h"
#include "proxy/tun/tun.h"

namespace korrin::proxy::tun {

inline constexpr common::context::Key<bool> ipv6RefusalKey{"tun refuses IPv6"};
inline constexpr common::context::Key<bool> deferredStartupKey{"tun starts deferred"};

class Handler final : public common::Object,
                      public proxy::Inbound,
                      public common::Runnable,
                      public ConnectionHandler {
 public:
  explicit Handler(Config config) : config_(std::move(config)) {}
  ~Handler() override;

  error Init(const Context& ctx, std::shared_ptr<features::policy::Manager> pm,
             std::shared_ptr<features::routing::Dispatcher> dispatcher);
  error Start() override;
  // Starts the stack's reader of a deferred start; does nothing otherwise.
  error Activate();
  // Closes the stack, then the device; a second call does nothing.
  error Close() override;

  void HandleConnection(std::shared_ptr<FlowConn> conn, common::net::Destination destination) override;
  std::vector<common::net::Network> Network() const override { return {}; }
  error Process(const Context&, common::net::Network, std::shared_ptr<common::net::Conn>,
                features::routing::Dispatcher&) override {
    return nullptr;
  }

  // Which path the stack runs and which offloads the device has, for the
  // engine's report.
  std::string stackPath();

  const Config& config() const { return config_; }
  bool refusesIPv6() const { return refuse_ipv6_; }
  bool deferred() const { return deferred_; }
  const std::string& tag() const { return tag_; }

 private:
  // Set once by Init, read by every flow without a lock.
  Context ctx_;
  Config config_;
  std::string tag_;
  common::session::SniffingRequest sniffing_;
  std::shared_ptr<features::policy::Manager> policy_;
  std::shared_ptr<features::routing::Dispatcher> dispatcher_;
  std::shared_ptr<common::stats::Counter> uplink_, downlink_;
  bool refuse_ipv6_ = false;
  bool deferred_ = false;

  tivane::platform::sync::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool activated_ GUARDED_BY(mu_) = false;
  // The device outlives the stack: the stack's reader blocks in it until
  // the device is closed, and the stack's destructor joins that reader.
  std::unique_ptr<Tun> tun_ GUARDED_BY(mu_);
  std::unique_ptr<Stack> stack_ GUARDED_BY(mu_);
};

// Keeps the package's configuration creator in a static link.
void LinkConfig();

}  // namespace korrin::proxy::tun
