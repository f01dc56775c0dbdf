/*
 * Exposes DNS lookups to Lua scripts as the module "korrin.dns". RegisterLua picks the servers and
 * the lookup function for a client, and PreloadDNSModule stores them as user data that OpenModule
 * reads when a script loads the module. Each Lua function carries that user data as its first
 * upvalue, which keeps the module alive and lets ModuleOf find it. Queries check their arguments
 * and the bound context before they reach C++ lookups.
 */
#include "app/dns/lua.h"

#include <algorithm>
#include <cctype>

#include "app/dns/dns.h"
#include "common/lua/bridge.h"
#include "features/dns/localdns/client.h"

namespace korrin::app::dns {

namespace lua = common::lua;
using features::dns::IPOption;
using features::dns::LookupResult;

namespace {

using ModulePtr = std::shared_ptr<const LuaDNSModule>;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string CheckDomain(lua_State* L, int idx, const char* msg) {
  // Tested by exact type, because lua_tolstring would also accept a number and convert it in
  // place. luaL_error does not return.
  if (lua_type(L, idx) != LUA_TSTRING) luaL_error(L, "%s", msg);
  std::size_t n = 0;
  const char* s = lua_tolstring(L, idx, &n);
  return std::string(s, n);
}

// Three booleans in the order IPv4, IPv6, fake. Other types raise an error, so nil does not pass
// for false.
IPOption CheckFlags(lua_State* L, int first) {
  for (int i = first; i < first + 3; ++i) luaL_checktype(L, i, LUA_TBOOLEAN);
  return {lua_toboolean(L, first) != 0, lua_toboolean(L, first + 1) != 0, lua_toboolean(L, first + 2) != 0};
}

// The context comes from the Lua state and is there just while one is bound, so a query made
// outside that time raises an error.
const Context& CheckActive(lua_State* L, const char* msg) {
  lua::State* st = lua::State::From(L);
  const Context* ctx = st ? st->BoundContext() : nullptr;
  if (!ctx) luaL_error(L, "%s", msg);
  return *ctx;
}

// Addresses, TTL and error: the lookup functions' three results.
int PushLookup(lua_State* L, const LookupResult& r) {
  std::vector<lua::IPBytes> ips;
  ips.reserve(r.ips.size());
  for (const auto& a : r.ips) ips.emplace_back(a.IPView().begin(), a.IPView().end());
  lua::NewReadOnlySlicePusher(L, lua::IPListType()).Push(&ips);
  lua::PushNumber(L, r.ttl);
  lua::PushError(L, r.err);
  return 3;
}

const ModulePtr& ModuleOf(lua_State* L) {
  auto* m = lua::ToUserData<ModulePtr>(L, lua_upvalueindex(1));
  if (!m) luaL_error(L, "korrin.dns is not set up");
  return *m;
}

// server:Query(domain, ipv4, ipv6, fake); upvalues: the module, the index.
int ServerQuery(lua_State* L) {
  const ModulePtr& m = ModuleOf(L);
  // Zero-based position in servers, put there by OpenModule.
  auto index = static_cast<std::size_t>(lua_tonumber(L, lua_upvalueindex(2)));
  std::string domain = CheckDomain(L, 2, "server:Query requires a domain");
  IPOption option = CheckFlags(L, 3);
  const Context& ctx = CheckActive(L, "server:Query requires an active DNS query");
  const LuaDNSServer& server = (*m->servers)[index];
  // Without the fake flag this server is not asked at all, and the script gets the empty-answer
  // error.
  if (!option.FakeEnable && EqualFold(server.name, "FakeDNS")) {
    return PushLookup(L, {{}, 0, features::dns::ErrEmptyAnswer()});
  }
  return PushLookup(L, server.query(ctx, domain, option));
}

// dns.Query(domain, ipv4, ipv6, fake); upvalue: the module.
int ModuleQuery(lua_State* L) {
  // The lookup takes no context, yet a bound one is still required below, as in server:Query.
  const ModulePtr& m = ModuleOf(L);
  std::string domain = CheckDomain(L, 1, "dns.Query requires a domain");
  IPOption option = CheckFlags(L, 2);
  (void)CheckActive(L, "dns.Query requires an active DNS query");
  return PushLookup(L, m->lookup(domain, option));
}

int OpenModule(lua_State* L) {
  const ModulePtr& m = ModuleOf(L);
  lua_newtable(L);
  // A null list leaves Servers out, while an empty one gives an empty table.
  if (m->servers) {
    lua_newtable(L);
    for (std::size_t i = 0; i < m->servers->size(); ++i) {
      lua_newtable(L);
      lua_pushlstring(L, (*m->servers)[i].id.data(), (*m->servers)[i].id.size());
      lua_setfield(L, -2, "ID");
      lua_pushvalue(L, lua_upvalueindex(1));
      // Lua counts from 1, the vector from 0: Servers[1] carries index 0.
      lua_pushnumber(L, static_cast<lua_Number>(i));
      lua_pushcclosure(L, lua::Guarded<ServerQuery>, 2);
      lua_setfield(L, -2, "Query");
      lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    lua_setfield(L, -2, "Servers");
  }
  if (m->lookup) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushcclosure(L, lua::Guarded<ModuleQuery>, 1);
    lua_setfield(L, -2, "Query");
  }
  return 1;
}

}  // namespace

void PreloadDNSModule(lua_State* L, LuaDNSModule module) {
  lua::PushUserData(L, ModulePtr(std::make_shared<const LuaDNSModule>(std::move(module))));
  lua::PreloadModuleClosure(L, "korrin.dns", lua::Guarded<OpenModule>, 1);
}

void RegisterLua(lua_State* L, std::shared_ptr<features::dns::Client> client) {
  LuaDNSModule m;
  if (auto feature = std::dynamic_pointer_cast<DNS>(client)) {
    m.servers = feature->luaModule().servers;
  } else if (std::dynamic_pointer_cast<features::dns::localdns::Client>(client)) {
    // The system resolver does not take the script's context.
    m.servers = std::make_shared<const std::vector<LuaDNSServer>>(std::vector<LuaDNSServer>{
        {"localhost", "localhost",
         [client](const Context&, const std::string& d, const IPOption& o) { return client->LookupIP(d, o); }}});
  }
  // The lambda shares ownership of client, so it lives as long as the module. With a null client
  // the module opens with neither Servers nor Query.
  if (client) {
    m.lookup = [client](const std::string& d, const IPOption& o) { return client->LookupIP(d, o); };
  }
  PreloadDNSModule(L, std::move(m));
}

}  // namespace korrin::app::dns
