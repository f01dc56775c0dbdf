#pragma once

struct lua_State;

namespace korrin::common::lua {

// The loader of the module "korrin.log": Debug, Info, Warning and Error
// write their arguments' text to the core log.
int OpenLogModule(lua_State* L);

}  // namespace korrin::common::lua
