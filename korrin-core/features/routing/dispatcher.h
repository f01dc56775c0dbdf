#pragma once

#include "common/base/result.h"
#include "common/buf/link.h"
#include "common/net/destination.h"
#include "features/feature.h"

namespace korrin::features::routing {

// Hands each flow to the outbound its route picks.
class Dispatcher : public Feature {
 public:
  // The caller's end of a new flow to dest; routing runs in a task of its own.
  virtual Result<transport::Link> Dispatch(const Context& ctx,
                                           const common::net::Destination& dest) = 0;
  // Routes a flow whose link the caller made itself.
  virtual error DispatchLink(const Context& ctx, const common::net::Destination& dest,
                             transport::Link link) = 0;
  FeatureType Type() const override { return TypeOf<Dispatcher>(); }
};

}  // namespace korrin::features::routing
