#pragma once

#include "common/lua/lua.h"

namespace korrin::common::geodata {

// The loader of the module "korrin.geodata": domain and IP matchers built
// from rule strings, for scripts.
int OpenLuaModule(lua_State* L);

}  // namespace korrin::common::geodata
