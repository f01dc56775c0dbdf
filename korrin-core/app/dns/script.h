#pragma once

// A DNS script: its HandleDNSQuery answers the lookups that static hosts
// leave open, in place of the server selection.

#include <memory>
#include <string>

#include "app/dns/lua.h"
#include "common/lua/lua.h"
#include "features/dns/dns.h"

namespace korrin::app::dns {

class ScriptEngine {
 public:
  explicit ScriptEngine(common::lua::ProgramPtr program) : program_(std::move(program)) {}
  ~ScriptEngine();

  // Builds the pool (and at once its first state) under ctx; the states see
  // the modules korrin.geodata, korrin.log and this korrin.dns.
  error start(const Context& ctx, LuaDNSModule dns);
  features::dns::LookupResult query(const std::string& domain, const features::dns::IPOption& option);
  void close();

 private:
  common::lua::ProgramPtr program_;
  std::unique_ptr<common::lua::Pool> pool_;
};

}  // namespace korrin::app::dns
