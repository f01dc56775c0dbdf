#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/result.h"
#include "common/buf/buffer.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/destination.h"
#include "common/task/owned.h"
#include "features/routing/dispatcher.h"
#include "platform/sync/sync.h"
#include "transport/internet/udp/packet.h"

namespace korrin::transport::internet::udp {

// Receives every datagram that comes back, and owns its payload. Calls for
// one flow never overlap; they run on the flow's input task.
using ResponseCallback = std::function<void(const Context&, Packet)>;

// Sends the datagrams of one local client through the routing dispatcher
// and hands the answers to the callback.
//
// One routed flow at a time: the first Dispatch that finds none makes it for
// its destination, and later datagrams go into that flow whatever
// destination they name, until it ends. A flow ends 60 s (one to two idle
// periods) after its last answer (sending does not count), when a write into
// it fails, when its answers end, or on RemoveRay; the next Dispatch then
// makes a new one. Failures are logged, never reported to the caller.
//
// Dispatch may be called from any thread. The destructor ends the flow and
// waits for its input task, so it must not run inside the callback.
class Dispatcher {
 public:
  static constexpr std::chrono::seconds kIdleTimeout{60};

  struct Options {
    common::clock::Clock* clock = &common::clock::System();  // the idle timer's
    // Called when a flow's answers end; none in the engine.
    std::function<void()> call_close;
  };

  Dispatcher(std::shared_ptr<features::routing::Dispatcher> routing, ResponseCallback callback,
             Options options);
  Dispatcher(std::shared_ptr<features::routing::Dispatcher> routing, ResponseCallback callback)
      : Dispatcher(std::move(routing), std::move(callback), Options{}) {}
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Sends one datagram; the payload is the dispatcher's from now on.
  void Dispatch(const Context& ctx, const common::net::Destination& dest,
                common::buf::BufferPtr payload);
  // Ends the current flow; every later Dispatch is refused.
  void RemoveRay();

 private:
  class ConnEntry;
  struct InputTask {
    std::shared_ptr<std::atomic<bool>> done;
    common::task::Owned thread;
  };

  Result<std::shared_ptr<ConnEntry>> GetInboundRay(const Context& ctx,
                                                   const common::net::Destination& dest);
  void HandleInput(const Context& ctx, const std::shared_ptr<ConnEntry>& entry,
                   const common::net::Destination& dest);
  // Joins the input tasks that have ended. Holds mu_.
  void ReapTasksLocked() REQUIRES(mu_);

  const std::shared_ptr<features::routing::Dispatcher> routing_;
  const ResponseCallback callback_;
  const Options options_;

  tivane::platform::sync::Mutex mu_;
  std::shared_ptr<ConnEntry> conn_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // Input tasks not joined yet: the current flow's and those of flows that
  // ended since the last flow was made, so never more than a few.
  std::vector<InputTask> tasks_ GUARDED_BY(mu_);
};

}  // namespace korrin::transport::internet::udp
