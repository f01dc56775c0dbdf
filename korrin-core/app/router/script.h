#pragma once

// A routing script: its HandleRoute picks the outbound of every flow in
// place of the rules.

#include <memory>

#include "app/router/lua.h"
#include "common/lua/lua.h"
#include "features/dns/dns.h"
#include "features/routing/routing.h"

namespace korrin::app::router {

class ScriptEngine {
 public:
  explicit ScriptEngine(common::lua::ProgramPtr program) : program_(std::move(program)) {}
  ~ScriptEngine();

  // Builds the pool (and at once its first state) under ctx.
  error start(const korrin::Context& ctx, std::shared_ptr<features::dns::Client> dns, BalancerLookup balancers);
  // The route of one flow; its context is the one passed in.
  Result<std::shared_ptr<features::routing::Route>> pickRoute(const features::routing::Context& ctx);
  void close();

 private:
  common::lua::ProgramPtr program_;
  std::unique_ptr<common::lua::Pool> pool_;
};

}  // namespace korrin::app::router
