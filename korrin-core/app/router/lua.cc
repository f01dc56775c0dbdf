/*
 * Gives routing scripts a read-only view of a flow and a module with balancer picks and process
 * lookup. PreloadRouterModule must run on a state first: it registers the metatables and stores
 * the balancer lookup that later reaches PickOutbound as a closure upvalue. PushRoutingContext
 * then copies a flow into a userdata, and the context methods and FindProcess read that copy after
 * checking its type. Nothing here keeps a pointer to the original routing context.
 */
#include "app/router/lua.h"

#include <map>
#include <optional>
#include <vector>

#include "common/lua/bridge.h"
#include "common/net/find_process.h"
#include "common/platform/platform.h"

namespace korrin::app::router {

namespace lua = common::lua;
namespace net = common::net;

namespace {

// These names identify the userdata types in the state. CheckContext looks its metatable up by
// this name, so pushing and checking must use the same constant.
constexpr char kContextType[] = "korrin.router.Context";
constexpr char kAttributesType[] = "korrin.router.Attributes";

using Attributes = std::map<std::string, std::string>;

// The parts of a flow the context methods and FindProcess read.
struct ContextCopy {
  std::vector<lua::IPBytes> source, target, local;
  // Taken from the address lists before filtering, so a flag can be true while its byte list is
  // empty, as for a target list that holds no IP address.
  bool has_source = false, has_target = false, has_local = false;
  std::shared_ptr<const Attributes> attributes;  // null when the flow has none
  net::Network network = net::Unknown;
  net::Port source_port, target_port;
  std::vector<net::Address> source_addrs, target_addrs;
};

// Drops addresses that are not IPs and stores the raw bytes of the others, so positions may differ
// from the input list.
std::vector<lua::IPBytes> Bytes(const std::vector<net::Address>& list) {
  std::vector<lua::IPBytes> out;
  out.reserve(list.size());
  for (const auto& a : list) {
    if (a.Family().IsIP()) out.emplace_back(a.IPView().begin(), a.IPView().end());
  }
  return out;
}

// Accepts argument 1 only if its metatable is the registered context metatable itself, compared
// without metamethods. The pointer is not read before that comparison succeeds. The returned
// reference points into the userdata, which stays alive while it remains on the stack at index 1.
const ContextCopy& CheckContext(lua_State* L) {
  auto* c = lua::ToUserData<ContextCopy>(L, 1);
  if (!c || !lua_getmetatable(L, 1)) {
    luaL_argerror(L, 1, "routing context expected");
  }
  luaL_getmetatable(L, kContextType);
  bool ours = lua_rawequal(L, -1, -2);
  // Removes both metatables, so the caller finds the stack as it was.
  lua_pop(L, 2);
  if (!ours) luaL_argerror(L, 1, "routing context expected");
  return *c;
}

int PushList(lua_State* L, bool present, const std::vector<lua::IPBytes>& list) {
  lua::NewReadOnlySlicePusher(L, lua::IPListType()).Push(present ? &list : nullptr);
  return 1;
}

int GetSourceIPs(lua_State* L) {
  const ContextCopy& c = CheckContext(L);
  return PushList(L, c.has_source, c.source);
}
int GetTargetIPs(lua_State* L) {
  const ContextCopy& c = CheckContext(L);
  return PushList(L, c.has_target, c.target);
}
int GetLocalIPs(lua_State* L) {
  const ContextCopy& c = CheckContext(L);
  return PushList(L, c.has_local, c.local);
}

// map[name]: the attribute's text, nil when absent.
int AttributeIndex(lua_State* L) {
  auto* m = lua::ToUserData<std::shared_ptr<const Attributes>>(L, 1);
  // The type is tested first because lua_tolstring would also accept a number and convert it in
  // place. With this check a numeric key gives nil.
  if (!m || lua_type(L, 2) != LUA_TSTRING) {
    lua_pushnil(L);
    return 1;
  }
  std::size_t n = 0;
  const char* s = lua_tolstring(L, 2, &n);
  // The pointer is null for a flow without attributes, and the lookup then falls through to nil.
  if (*m) {
    auto it = (*m)->find(std::string(s, n));
    if (it != (*m)->end()) {
      lua_pushlstring(L, it->second.data(), it->second.size());
      return 1;
    }
  }
  lua_pushnil(L);
  return 1;
}

void FillAttributes(lua_State* L) {
  lua_pushcfunction(L, lua::Guarded<AttributeIndex>);
  lua_setfield(L, -2, "__index");
}

int GetAttributes(lua_State* L) {
  const ContextCopy& c = CheckContext(L);
  // Hands over a shared pointer, so the attributes object keeps the map alive even after the
  // script has dropped the context.
  lua::PushNamedUserData(L, kAttributesType, FillAttributes, c.attributes);
  return 1;
}

// Expects the new metatable on top of the stack. The methods go into a table stored as "__index",
// which is how ctx:GetSourceIPs() finds its function.
void FillContext(lua_State* L) {
  lua_newtable(L);
  const std::pair<const char*, lua_CFunction> methods[] = {
      {"GetSourceIPs", lua::Guarded<GetSourceIPs>},
      {"GetTargetIPs", lua::Guarded<GetTargetIPs>},
      {"GetLocalIPs", lua::Guarded<GetLocalIPs>},
      {"GetAttributes", lua::Guarded<GetAttributes>},
  };
  for (const auto& [name, fn] : methods) {
    lua_pushcfunction(L, fn);
    lua_setfield(L, -2, name);
  }
  lua_setfield(L, -2, "__index");
}

using ModulePtr = std::shared_ptr<const BalancerLookup>;

const ModulePtr& ModuleOf(lua_State* L) {
  // Upvalue 1 is set by OpenModule when it creates the closure, so this works only inside
  // functions registered with that upvalue, such as PickOutbound.
  auto* m = lua::ToUserData<ModulePtr>(L, lua_upvalueindex(1));
  if (!m) luaL_error(L, "korrin.router is not set up");
  return *m;
}

int PickOutbound(lua_State* L) {
  const ModulePtr& m = ModuleOf(L);
  if (lua_type(L, 1) != LUA_TSTRING) luaL_argerror(L, 1, "balancer tag must be a string");
  std::size_t n = 0;
  const char* s = lua_tolstring(L, 1, &n);
  std::string tag(s, n);
  // An empty lookup function is treated like an unknown tag, because calling an empty
  // std::function would throw.
  BalancerPick pick = *m ? (*m)(tag) : BalancerPick{};
  // An unknown tag gives nil and an error. A known balancer gives its outbound as a string,
  // together with its own error, so a script has to look at the second result too.
  if (!pick.found) {
    lua_pushnil(L);
    lua::PushError(L, MakeError("balancer " + tag + " not found"));
    return 2;
  }
  lua_pushlstring(L, pick.outbound.data(), pick.outbound.size());
  lua::PushError(L, pick.err);
  return 2;
}

int FindProcess(lua_State* L) {
  const ContextCopy& c = CheckContext(L);
  // Failures return the same four positions as success, namely pid, name, path and error, with 0
  // and empty strings in the first three.
  auto fail = [L](error e) {
    lua_pushnumber(L, 0);
    lua_pushliteral(L, "");
    lua_pushliteral(L, "");
    lua::PushError(L, e);
    return 4;
  };
  if (c.source_addrs.empty()) return fail(MakeError("process lookup requires a source IP"));
  if (c.network != net::TCP && c.network != net::UDP) {
    return fail(MakeError("process lookup requires TCP or UDP"));
  }
  std::string target;
  std::uint16_t target_port = 0;
  if (!c.target_addrs.empty()) {
    // Only the first source and the first target address take part in the lookup. Without a
    // target, an empty address and port 0 are passed.
    target = c.target_addrs.front().String();
    target_port = c.target_port.Value();
  }
  auto found = net::FindProcess(c.network == net::TCP ? "tcp" : "udp", c.source_addrs.front().String(),
                                c.source_port.Value(), target, target_port);
  if (!found.ok()) return fail(found.err());
  lua_pushnumber(L, found->pid);
  lua_pushlstring(L, found->name.data(), found->name.size());
  lua_pushlstring(L, found->path.data(), found->path.size());
  lua_pushnil(L);
  return 4;
}

int OpenModule(lua_State* L) {
  lua_newtable(L);
  const std::pair<const char*, int> numbers[] = {
      {"NetworkUnknown", net::Unknown}, {"NetworkTCP", net::TCP}, {"NetworkUDP", net::UDP}, {"NetworkUNIX", net::UNIX}};
  for (const auto& [name, v] : numbers) {
    lua_pushnumber(L, v);
    lua_setfield(L, -2, name);
  }
  lua_pushlstring(L, common::platform::kLocalOS.data(), common::platform::kLocalOS.size());
  lua_setfield(L, -2, "LocalOS");
  // Copies the lookup userdata from this function's own upvalue so that PickOutbound gets it as
  // upvalue 1. FindProcess works on its argument alone and needs none.
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushcclosure(L, lua::Guarded<PickOutbound>, 1);
  lua_setfield(L, -2, "PickOutbound");
  lua_pushcfunction(L, lua::Guarded<FindProcess>);
  lua_setfield(L, -2, "FindProcess");
  return 1;
}

}  // namespace

void PreloadRouterModule(lua_State* L, BalancerLookup balancers) {
  // Both metatables exist in the state before any script runs.
  lua::PushNamedMetatable(L, kContextType, FillContext);
  lua::PushNamedMetatable(L, kAttributesType, FillAttributes);
  // Removes the two metatables again, leaving the lookup userdata as the one value that the module
  // closure captures.
  lua_pop(L, 2);
  lua::PushUserData(L, ModulePtr(std::make_shared<const BalancerLookup>(std::move(balancers))));
  lua::PreloadModuleClosure(L, "korrin.router", lua::Guarded<OpenModule>, 1);
}

void PushRoutingContext(lua_State* L, const features::routing::Context& ctx) {
  ContextCopy c;
  c.source_addrs = ctx.GetSourceIPs();
  c.target_addrs = ctx.GetTargetIPs();
  auto local = ctx.GetLocalIPs();
  c.has_source = !c.source_addrs.empty();
  c.has_target = !c.target_addrs.empty();
  c.has_local = !local.empty();
  // The bytes serve the script's list methods, while the address objects are kept as well because
  // FindProcess needs them as text.
  c.source = Bytes(c.source_addrs);
  c.target = Bytes(c.target_addrs);
  c.local = Bytes(local);
  if (const auto* attrs = ctx.GetAttributes(); attrs && *attrs) {
    // A deep copy, so the script's view does not depend on how long the flow's own map lives.
    c.attributes = std::make_shared<const Attributes>(**attrs);
  }
  c.network = ctx.GetNetwork();
  c.source_port = ctx.GetSourcePort();
  c.target_port = ctx.GetTargetPort();
  lua::PushNamedUserData(L, kContextType, FillContext, std::move(c));
}

}  // namespace korrin::app::router
