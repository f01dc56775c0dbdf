#include "common/lua/log_module.h"

#include <cstdio>

#include "common/log/log.h"
#include "common/lua/bridge.h"

namespace korrin::common::lua {
namespace {

using log::Severity;

// The log line's text of one value: a host error's text, a __tostring
// result, or the interpreter's plain text (with addresses: this goes to the
// operator's log, not back to the script).
std::string LuaLogString(lua_State* L, int idx) {
  if (error* e = ToUserData<error>(L, idx); e && *e) return (*e)->Error();
  if (luaL_callmeta(L, idx, "__tostring")) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    std::string out = s ? std::string(s, n) : std::string();
    lua_pop(L, 1);
    return out;
  }
  switch (lua_type(L, idx)) {
    case LUA_TNIL:
      return "nil";
    case LUA_TBOOLEAN:
      return lua_toboolean(L, idx) ? "true" : "false";
    case LUA_TNUMBER:
    case LUA_TSTRING: {
      lua_pushvalue(L, idx);
      std::size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      std::string out(s, n);
      lua_pop(L, 1);
      return out;
    }
    default: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s: %p", luaL_typename(L, idx), lua_topointer(L, idx));
      return buf;
    }
  }
}

// Upvalue 1 of the four functions is one table: [1] the last source seen,
// [2] the prefix made from it.
std::string Prefix(lua_State* L) {
  lua_Debug ar;
  if (!lua_getstack(L, 1, &ar) || !lua_getinfo(L, "S", &ar) || !ar.source || !*ar.source) return {};
  int cache = lua_upvalueindex(1);
  lua_rawgeti(L, cache, 1);
  bool same = lua_type(L, -1) == LUA_TSTRING && std::string_view(lua_tostring(L, -1)) == ar.source;
  lua_pop(L, 1);
  if (!same) {
    std::string_view src(ar.source);
    if (src.starts_with('@')) src.remove_prefix(1);
    if (auto slash = src.rfind('/'); slash != std::string_view::npos) src.remove_prefix(slash + 1);
    std::string prefix = src.empty() ? std::string() : std::string(src) + ": ";
    lua_pushstring(L, ar.source);
    lua_rawseti(L, cache, 1);
    lua_pushlstring(L, prefix.data(), prefix.size());
    lua_rawseti(L, cache, 2);
  }
  lua_rawgeti(L, cache, 2);
  std::string out = lua_tostring(L, -1);
  lua_pop(L, 1);
  return out;
}

template <Severity S>
int Write(lua_State* L) {
  if (log::GetSeverity() < S) return 0;
  std::string text = Prefix(L);
  int n = lua_gettop(L);
  for (int i = 1; i <= n; ++i) text += LuaLogString(L, i);
  log::Record(std::make_shared<log::GeneralMessage>(S, std::move(text)));
  return 0;
}

}  // namespace

int OpenLogModule(lua_State* L) {
  lua_newtable(L);
  lua_newtable(L);  // the shared prefix cache
  const std::pair<const char*, lua_CFunction> fns[] = {
      {"Debug", Guarded<Write<log::Debug>>},
      {"Info", Guarded<Write<log::Info>>},
      {"Warning", Guarded<Write<log::Warning>>},
      {"Error", Guarded<Write<log::Error>>},
  };
  for (const auto& [name, fn] : fns) {
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, fn, 1);
    lua_setfield(L, -3, name);
  }
  lua_pop(L, 1);
  return 1;
}

}  // namespace korrin::common::lua
