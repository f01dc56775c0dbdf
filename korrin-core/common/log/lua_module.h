#pragma once

#include "common/lua/lua.h"

namespace korrin::common::log {

// The loader of the module "korrin.log": Debug, Info, Warning and Error
// write their arguments' text to the core log.
int OpenLuaModule(lua_State* L);

}  // namespace korrin::common::log
