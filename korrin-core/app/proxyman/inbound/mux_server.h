#pragma once

#include <memory>
#include <mutex>

#include "features/routing/dispatcher.h"
#include "platform/sync/sync.h"

namespace korrin::app::proxyman::inbound {

// The reading end of a dispatched flow as the mux server keeps it: a UDP
// flow bound across links can be let go of (an end of stream returned once)
// without ending it.
std::shared_ptr<common::buf::Reader> NewFlowReader(std::shared_ptr<common::buf::Reader> r);

// Stands in front of the core's dispatcher for an inbound's workers: a flow
// to the mux marker address is served as a multiplexed link, whose
// sub-streams are dispatched one by one; every other flow passes through.
class MuxServer final : public features::routing::Dispatcher {
 public:
  // Waits for the instance's dispatcher feature.
  static Result<std::shared_ptr<MuxServer>> New(const Context& ctx);

  Result<transport::Link> Dispatch(const Context& ctx, const common::net::Destination& dest) override;
  error DispatchLink(const Context& ctx, const common::net::Destination& dest,
                     transport::Link link) override;
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }

 private:
  std::shared_ptr<features::routing::Dispatcher> Inner();

  tivane::platform::sync::Mutex mu_;
  std::shared_ptr<features::routing::Dispatcher> dispatcher_ GUARDED_BY(mu_);
};

}  // namespace korrin::app::proxyman::inbound
