/*
 * Lets Lua scripts build domain and IP matchers from rule strings and query them. A build function
 * checks its arguments, parses them, asks the global registry for a matcher and pushes it as a
 * host object holding a shared pointer. Queries have two routes: direct methods take only the
 * exact common argument shape and report through a flag whether they handled the call, while
 * general methods convert looser arguments and raise Lua errors for the rest. Both routes call the
 * same matcher operations and push results through the same helpers.
 */
#include "common/geodata/lua_module.h"

#include <arpa/inet.h>

#include "common/geodata/domain_registry.h"
#include "common/geodata/ip_registry.h"
#include "common/geodata/rule_parser.h"
#include "common/lua/bridge.h"

namespace korrin::common::geodata {
namespace {

using lua::Guarded;
using lua::HostType;
using lua::IPBytes;
using DomainPtr = std::shared_ptr<DynamicDomainMatcher>;
using IPPtr = std::shared_ptr<IPMatcher>;

// Declared ahead because the methods need the types to check their object, while the type
// definitions list those same methods.
const HostType& DomainMatcherType();
const HostType& IPMatcherType();

std::vector<std::string> RuleArgs(lua_State* L) {
  std::vector<std::string> rules;
  int n = lua_gettop(L);
  rules.reserve(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) {
    // Tests the actual type, since lua_tolstring would also accept a number and convert it in
    // place on the stack.
    if (lua_type(L, i) != LUA_TSTRING) luaL_error(L, "geodata rules must be strings");
    std::size_t len = 0;
    const char* s = lua_tolstring(L, i, &len);
    rules.emplace_back(s, len);
  }
  return rules;
}

// Pushes the message with its length instead of passing it to luaL_error, which would read any
// percent sign in it as a format directive.
[[noreturn]] void RaiseError(lua_State* L, const error& e) {
  std::string msg = e->Error();
  lua_pushlstring(L, msg.data(), msg.size());
  lua_error(L);
  __builtin_unreachable();
}

// An IP argument of the general path: an IP object, nil (empty), its text or
// its 4 or 16 raw bytes.
IPBytes CheckIP(lua_State* L, int idx) {
  if (lua_isnoneornil(L, idx)) return {};
  if (auto* ip = lua::ToHost<IPBytes>(L, idx, lua::IPType())) return *ip;
  if (lua_type(L, idx) == LUA_TSTRING) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, idx, &n);
    std::string text(s, n);
    std::uint8_t buf[16];
    // Text is tried before raw bytes because the lengths overlap: "1::2" has four characters but
    // is read as an IPv6 address, not as four raw bytes.
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) return IPBytes(buf, buf + 4);
    if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return IPBytes(buf, buf + 16);
    if (n == 4 || n == 16) return IPBytes(s, s + n);
  }
  // Does not return, as it raises a Lua error; the return after it only satisfies the compiler.
  luaL_typerror(L, idx, "IP");
  return {};
}

// A list argument of the general path: a list object, nil, or a table of IPs.
std::vector<IPBytes> CheckIPs(lua_State* L, int idx) {
  if (lua_isnoneornil(L, idx)) return {};
  if (auto* ips = lua::ToHost<std::vector<IPBytes>>(L, idx, lua::IPListType())) return *ips;
  if (lua_istable(L, idx)) {
    std::vector<IPBytes> out;
    std::size_t n = lua_objlen(L, idx);
    for (std::size_t i = 1; i <= n; ++i) {
      // Reads the element without metamethods and pops it after conversion, so the stack does not
      // grow with the table. The callers pass a positive idx, which these pushes do not shift.
      lua_rawgeti(L, idx, static_cast<int>(i));
      out.push_back(CheckIP(L, lua_gettop(L)));
      lua_pop(L, 1);
    }
    return out;
  }
  luaL_typerror(L, idx, "list of IPs");
  return {};
}

template <class P>
P& CheckSelf(lua_State* L, const HostType& t) {
  auto* self = lua::ToHost<P>(L, 1, t);
  // Reached when index 1 holds another value, for example after m.Match(x) in place of m:Match(x).
  // The error leaves the function, so a null self is never dereferenced.
  if (!self) luaL_typerror(L, 1, t.name.c_str());
  return *self;
}

// An empty result goes to the pusher as a null pointer, not as a pointer to an empty vector.
void PushMatches(lua_State* L, const std::vector<std::uint32_t>& m) {
  lua::NewSlicePusher(L, lua::Uint32ListType()).Push(m.empty() ? nullptr : &m);
}

// Leaves two values on the stack, matched below unmatched, so a caller must return 2 for the
// script to receive both in that order.
void PushFiltered(lua_State* L, const FilteredIPs& f) {
  auto pusher = lua::NewReadOnlySlicePusher(L, lua::IPListType());
  pusher.Push(&f.matched);
  pusher.Push(&f.unmatched);
}

// General methods: any argument shape the bridge can convert.
int DomainMatch(lua_State* L) {
  auto& m = CheckSelf<DomainPtr>(L, DomainMatcherType());
  // A number passes here as its text, because luaL_checkstring converts it; the direct version
  // declines anything but a real string.
  PushMatches(L, m->Match(luaL_checkstring(L, 2)));
  return 1;
}
int DomainMatchAny(lua_State* L) {
  auto& m = CheckSelf<DomainPtr>(L, DomainMatcherType());
  lua_pushboolean(L, m->MatchAny(luaL_checkstring(L, 2)));
  return 1;
}
int IPMatch(lua_State* L) {
  auto& m = CheckSelf<IPPtr>(L, IPMatcherType());
  lua_pushboolean(L, m->Match(CheckIP(L, 2)));
  return 1;
}
int IPAnyMatch(lua_State* L) {
  auto& m = CheckSelf<IPPtr>(L, IPMatcherType());
  lua_pushboolean(L, m->AnyMatch(CheckIPs(L, 2)));
  return 1;
}
int IPMatches(lua_State* L) {
  auto& m = CheckSelf<IPPtr>(L, IPMatcherType());
  lua_pushboolean(L, m->Matches(CheckIPs(L, 2)));
  return 1;
}
int IPFilter(lua_State* L) {
  auto& m = CheckSelf<IPPtr>(L, IPMatcherType());
  PushFiltered(L, m->FilterIPs(CheckIPs(L, 2)));
  return 2;
}
int IPSetReverse(lua_State* L) {
  auto& m = CheckSelf<IPPtr>(L, IPMatcherType());
  // Rejects a missing argument, which lua_toboolean alone would read as false. An explicit nil
  // still passes and clears the flag.
  luaL_checkany(L, 2);
  m->SetReverse(lua_toboolean(L, 2));
  return 0;
}
int IPToggleReverse(lua_State* L) {
  CheckSelf<IPPtr>(L, IPMatcherType())->ToggleReverse();
  return 0;
}
// Listed like every public operation, and removed from what scripts see.
int IPReload(lua_State* L) { return luaL_error(L, "Reload is not available to scripts"); }

const HostType& DomainMatcherType() {
  static const HostType t = [] {
    HostType h;
    h.name = "korrin.DomainMatcher";
    // Must name the same shared pointer type that BuildDomain pushes and that CheckSelf and
    // DirectDomainSelf ask for.
    h.value_type = &typeid(DomainPtr);
    h.methods = {{"Match", Guarded<DomainMatch>}, {"MatchAny", Guarded<DomainMatchAny>}};
    return h;
  }();
  return t;
}

const HostType& IPMatcherType() {
  static const HostType t = [] {
    HostType h;
    h.name = "korrin.IPMatcher";
    h.value_type = &typeid(IPPtr);
    h.methods = {{"Match", Guarded<IPMatch>},           {"AnyMatch", Guarded<IPAnyMatch>},
                 {"Matches", Guarded<IPMatches>},       {"FilterIPs", Guarded<IPFilter>},
                 {"SetReverse", Guarded<IPSetReverse>}, {"ToggleReverse", Guarded<IPToggleReverse>},
                 {"Reload", IPReload}};
    return h;
  }();
  return t;
}

// Direct methods: exactly (object, value of the common shape), no conversion.
IPPtr* DirectIPSelf(lua_State* L) {
  if (lua_gettop(L) != 2) return nullptr;
  return lua::ToHost<IPPtr>(L, 1, IPMatcherType());
}
// Sets ok to false for anything but nil or a list object. Nil yields a static empty list, so the
// returned pointer can outlive this call; tables are left to CheckIPs.
const std::vector<IPBytes>* DirectIPs(lua_State* L, bool* ok) {
  static const std::vector<IPBytes> kEmpty;
  *ok = true;
  if (lua_isnil(L, 2)) return &kEmpty;
  auto* ips = lua::ToHost<std::vector<IPBytes>>(L, 2, lua::IPListType());
  *ok = ips != nullptr;
  return ips;
}

// Returning 0 with handled untouched declines the call, so all argument checks come before the
// flag is set and before anything is pushed. A nil IP answers false without asking the matcher.
const lua::DirectMethod kIPMatch{[](lua_State* L, bool* handled) -> int {
  IPPtr* m = DirectIPSelf(L);
  if (!m) return 0;
  const IPBytes* ip = lua_isnil(L, 2) ? nullptr : lua::ToHost<IPBytes>(L, 2, lua::IPType());
  if (!ip && !lua_isnil(L, 2)) return 0;
  *handled = true;
  lua_pushboolean(L, ip ? (*m)->Match(*ip) : false);
  return 1;
}};

// One body serves both list queries, with the matcher operation as a template argument. The object
// check runs first because it also proves there are exactly two arguments, and DirectIPs reads the
// second.
template <bool (IPMatcher::*Op)(IPList) const>
int DirectListBool(lua_State* L, bool* handled) {
  IPPtr* m = DirectIPSelf(L);
  bool ok = false;
  if (!m) return 0;
  const auto* ips = DirectIPs(L, &ok);
  if (!ok) return 0;
  *handled = true;
  lua_pushboolean(L, ((**m).*Op)(*ips));
  return 1;
}
const lua::DirectMethod kIPAnyMatch{DirectListBool<&IPMatcher::AnyMatch>};
const lua::DirectMethod kIPMatches{DirectListBool<&IPMatcher::Matches>};

const lua::DirectMethod kIPFilter{[](lua_State* L, bool* handled) -> int {
  IPPtr* m = DirectIPSelf(L);
  bool ok = false;
  if (!m) return 0;
  const auto* ips = DirectIPs(L, &ok);
  if (!ok) return 0;
  *handled = true;
  PushFiltered(L, (*m)->FilterIPs(*ips));
  return 2;
}};

// Insisting on a real string means the later lua_tolstring calls convert nothing and cannot return
// null.
DomainPtr* DirectDomainSelf(lua_State* L) {
  if (lua_gettop(L) != 2 || lua_type(L, 2) != LUA_TSTRING) return nullptr;
  return lua::ToHost<DomainPtr>(L, 1, DomainMatcherType());
}
const lua::DirectMethod kDomainMatch{[](lua_State* L, bool* handled) -> int {
  DomainPtr* m = DirectDomainSelf(L);
  if (!m) return 0;
  *handled = true;
  std::size_t n = 0;
  const char* s = lua_tolstring(L, 2, &n);
  // The view points into memory owned by Lua, which stays valid during the call because the string
  // remains at index 2.
  PushMatches(L, (*m)->Match(std::string_view(s, n)));
  return 1;
}};
const lua::DirectMethod kDomainMatchAny{[](lua_State* L, bool* handled) -> int {
  DomainPtr* m = DirectDomainSelf(L);
  if (!m) return 0;
  *handled = true;
  std::size_t n = 0;
  const char* s = lua_tolstring(L, 2, &n);
  lua_pushboolean(L, (*m)->MatchAny(std::string_view(s, n)));
  return 1;
}};

int BuildDomain(lua_State* L) {
  // A rule without a known prefix becomes a RootDomain pattern, so a plain "example.org" means the
  // same as "domain:example.org".
  auto rules = ParseDomainRules(RuleArgs(L), Domain::RootDomain);
  if (!rules.ok()) RaiseError(L, rules.err());
  auto m = GlobalDomainRegistry().BuildDomainMatcher(*rules);
  if (!m.ok()) RaiseError(L, m.err());
  lua::PushWithDirectMethods(L, DomainMatcherType(), std::move(m).value(),
                             {{"Match", &kDomainMatch}, {"MatchAny", &kDomainMatchAny}}, {});
  return 1;
}

int BuildIP(lua_State* L) {
  auto rules = ParseIPRules(RuleArgs(L));
  if (!rules.ok()) RaiseError(L, rules.err());
  auto m = GlobalIPRegistry().BuildIPMatcher(*rules);
  if (!m.ok()) RaiseError(L, m.err());
  // The two reverse setters are passed by name only and have no direct version. Reload is in
  // neither list.
  lua::PushWithDirectMethods(
      L, IPMatcherType(), std::move(m).value(),
      {{"Match", &kIPMatch}, {"AnyMatch", &kIPAnyMatch}, {"Matches", &kIPMatches}, {"FilterIPs", &kIPFilter}},
      {"SetReverse", "ToggleReverse"});
  return 1;
}

}  // namespace

int OpenLuaModule(lua_State* L) {
  lua_newtable(L);
  // Each function is pushed above the table, hence index -2; lua_setfield pops it again, leaving
  // the table on top as the single result.
  lua_pushcfunction(L, Guarded<BuildDomain>);
  lua_setfield(L, -2, "BuildDomainMatcher");
  lua_pushcfunction(L, Guarded<BuildIP>);
  lua_setfield(L, -2, "BuildIPMatcher");
  return 1;
}

}  // namespace korrin::common::geodata
