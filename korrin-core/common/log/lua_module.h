#pragma once

// Only named here: the module is built on the Lua bridge, which sits above
// the log (log/lua/lua_module.cc).
struct lua_State;

namespace korrin::common::log {

// The loader of the module "korrin.log": Debug, Info, Warning and Error
// write their arguments' text to the core log.
int OpenLuaModule(lua_State* L);

}  // namespace korrin::common::log
