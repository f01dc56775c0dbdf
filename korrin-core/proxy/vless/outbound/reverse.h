#pragma once

// The reverse path of a VLESS outbound: connections kept open to the server
// with the reverse command, through which the server opens flows back into
// this side as multiplexed sub-streams.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "common/clock/periodic.h"
#include "common/mux/server.h"
#include "common/session/session.h"
#include "features/routing/dispatcher.h"
#include "platform/sync/sync.h"
#include "transport/internet/dialer.h"

namespace korrin::core {
class Instance;
}

namespace korrin::proxy::vless::outbound {

// The target of a bridge's own flow; the server knows the same name.
inline constexpr std::string_view kReverseDomain = "rev.tivane0";
static_assert(kReverseDomain.size() == 11);
// Monitor period, and the wait before its first run.
inline constexpr common::clock::Duration kReverseMonitor = std::chrono::seconds(2);
// Sub-sessions per worker above which another worker is opened.
inline constexpr std::size_t kReverseSessionsPerWorker = 16;
// Bytes each direction between a bridge's VLESS flow and its mux worker holds.
inline constexpr std::int32_t kReversePipeLimit = 16384;

// The sniffing request of a reverse path from its encoded sniffing settings.
// Their type and its builder live above this library, which sets it.
using SniffingBuilder =
    std::function<Result<common::session::SniffingRequest>(const std::string& encoded)>;
void SetReverseSniffingBuilder(SniffingBuilder builder);
// The context with a content record carrying the request, when the settings
// are given and enabled; the context as it was when they are not given.
Result<Context> WithReverseSniffing(const Context& ctx, const std::string& encoded);

// The destination's address is the domain name; port and network aside.
bool IsDomain(const common::net::Destination& d, std::string_view name);

// The sub-connection the server sends its control messages on.
inline constexpr std::string_view kControlDomain = "reverse";

// One bridge: the routing dispatcher of a mux server worker, whose every
// sub-connection goes to the core's dispatcher as from an inbound tagged Tag,
// but the control sub-connection, which is read here.
struct BridgeWorker : std::enable_shared_from_this<BridgeWorker> {
  std::string Tag;
  std::shared_ptr<features::routing::Dispatcher> Dispatcher;
  std::shared_ptr<common::mux::ServerWorker> Worker;
  // 0 active; anything else draining: the state of the server's last
  // control message.
  std::atomic<int> State{0};

  Result<transport::Link> Dispatch(const Context& ctx, const common::net::Destination& dest);
  // Reads control messages, one per buffer, until the sub-connection ends; a
  // buffer that is no message closes the worker.
  void ReadControl(const std::shared_ptr<common::buf::Reader>& reader);
};

class Handler;

class Reverse : public std::enable_shared_from_this<Reverse> {
 public:
  // Runs one bridge flow through the owning handler with the given dialer.
  using ProcessFunc = std::function<error(const Context&, transport::Link)>;

  Reverse(std::string tag, std::weak_ptr<core::Instance> instance, Context ctx, ProcessFunc process,
          common::clock::Clock& clk = common::clock::System());
  ~Reverse();
  // The monitor's first run comes kReverseMonitor after Start.
  error Start();
  error Close();
  error monitor();
  std::size_t Workers();
  std::vector<std::shared_ptr<BridgeWorker>> Snapshot();
  // Open sub-sessions over every worker.
  std::size_t Sessions();

 private:
  const std::string tag_;
  std::weak_ptr<core::Instance> instance_;
  const Context ctx_;
  ProcessFunc process_;
  common::clock::Clock& clock_;
  tivane::platform::sync::Mutex mu_;
  std::vector<std::shared_ptr<BridgeWorker>> workers_ GUARDED_BY(mu_);  // touched by monitor only
  std::unique_ptr<common::clock::Timer> startTimer_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::unique_ptr<common::clock::Periodic> monitorTask_;
};

}  // namespace korrin::proxy::vless::outbound
