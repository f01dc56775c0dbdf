#pragma once

// The Lua module "korrin.router" and the routing context as routing scripts
// see it.

#include <functional>
#include <memory>
#include <string>

#include "common/base/result.h"
#include "common/lua/lua.h"
#include "features/routing/routing.h"

namespace korrin::app::router {

// What a balancer answered, or found = false when no balancer has the tag.
struct BalancerPick {
  bool found = false;
  std::string outbound;
  error err;
};
using BalancerLookup = std::function<BalancerPick(const std::string& tag)>;

// Preloads "korrin.router" and registers the context and attribute
// metatables in the state.
void PreloadRouterModule(lua_State* L, BalancerLookup balancers);

// Pushes a userdata of the context for one call. It holds a copy of what the
// methods read, so a script that keeps it past the call sees only that copy.
void PushRoutingContext(lua_State* L, const features::routing::Context& ctx);

}  // namespace korrin::app::router
