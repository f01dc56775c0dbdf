/*
 * Gives Lua scripts access to C++ values held in userdata boxes. A HostType describes a kind of
 * value; PushMetatable turns it into a metatable, built once per Lua state under the type's name,
 * whose closures find their HostType again in upvalue 1. ToBox tells the bridge's userdata from
 * foreign ones by a mark in the metatable, and ReduceMethods and MakeReadOnly later narrow such a
 * metatable in place. The Read functions check script values and return errors, while functions
 * called by Lua raise them. The IP, IP list and uint32 list types are defined here too.
 */
#include "common/lua/bridge.h"

#include <arpa/inet.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <set>

#include "common/errors/errors.h"

namespace korrin::common::lua {
namespace {

// Marks the metatables of the bridge, so that a userdata is known for ours
// before its payload is touched.
constexpr char kBoxMark[] = "__korrinbox";
constexpr char kPlainKey[] = "korrin.plain";

// Lua owns the memory of a userdata and frees it after __gc, so only the destructor runs here.
int CollectBox(lua_State* L) {
  auto* b = static_cast<BoxBase*>(lua_touserdata(L, 1));
  if (b) b->~BoxBase();
  return 0;
}

// Gives the second name of a method: "String" is also registered as "string". The cast keeps a
// char above 0x7F from reaching tolower as a negative number.
std::string LowerFirst(std::string_view s) {
  std::string out(s);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

// Works only in closures made with the HostType as upvalue 1, as by SetClosure, and in functions
// these call directly.
const HostType& TypeOfSelf(lua_State* L) {
  return *static_cast<const HostType*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// __index of objects: methods by name, nothing else.
int ObjectIndex(lua_State* L) {
  lua_getmetatable(L, 1);
  lua_getfield(L, -1, "methods");
  lua_pushvalue(L, 2);
  lua_rawget(L, -2);
  if (lua_isnil(L, -1)) {
    const char* k = lua_tostring(L, 2);
    return luaL_error(L, "no field or method '%s' in %s", k ? k : "?", TypeOfSelf(L).name.c_str());
  }
  return 1;
}

int ObjectNewIndex(lua_State* L) {
  return luaL_error(L, "cannot assign a field of %s", TypeOfSelf(L).name.c_str());
}

int NoArithmetic(lua_State* L) {
  return luaL_error(L, "no arithmetic on %s", TypeOfSelf(L).name.c_str());
}

// ListOf casts without a check, so the type pointer is compared here first; luaL_typerror does not
// return.
BoxBase& CheckBox(lua_State* L, int idx) {
  BoxBase* b = ToBox(L, idx);
  if (!b || b->type != &TypeOfSelf(L)) luaL_typerror(L, idx, TypeOfSelf(L).name.c_str());
  return *b;
}

// __index of lists: a position gives the element, a name a method.
int ListIndex(lua_State* L) {
  const HostType& t = TypeOfSelf(L);
  BoxBase& b = CheckBox(L, 1);
  if (lua_type(L, 2) == LUA_TNUMBER) {
    lua_Number n = lua_tonumber(L, 2);
    std::size_t len = t.length(b);
    // Lua positions start at 1: in a list of 3, n = 3 reads element 2, while 0, 4 and 1.5 give
    // nil. The bounds are tested as numbers, before the cast to size_t.
    if (n >= 1 && n <= static_cast<lua_Number>(len) && std::floor(n) == n) {
      t.push_elem(L, b, static_cast<std::size_t>(n) - 1);
    } else {
      lua_pushnil(L);
    }
    return 1;
  }
  // A direct C++ call stays in the same Lua closure, so TypeOfSelf works there too.
  return ObjectIndex(L);
}

int ListNewIndex(lua_State* L) {
  const HostType& t = TypeOfSelf(L);
  BoxBase& b = CheckBox(L, 1);
  lua_Number n = luaL_checknumber(L, 2);
  std::size_t len = t.length(b);
  // The negated form also turns away NaN, for which each of these comparisons is false.
  if (!(n >= 1 && n <= static_cast<lua_Number>(len) && std::floor(n) == n)) {
    return luaL_error(L, "index out of range");
  }
  t.set_elem(L, b, static_cast<std::size_t>(n) - 1, 3);
  return 0;
}

int ListLen(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(TypeOfSelf(L).length(CheckBox(L, 1))));
  return 1;
}

int ListAdd(lua_State* L) {
  const HostType& t = TypeOfSelf(L);
  t.push_appended(L, CheckBox(L, 1), 2);
  return 1;
}

// for i, v in list() do: positions and elements in order.
int ListNext(lua_State* L) {
  const HostType& t = TypeOfSelf(L);
  BoxBase& b = CheckBox(L, 1);
  auto i = static_cast<std::size_t>(luaL_checknumber(L, 2));
  // The position just handled is also the zero-based index of the next element: after position 1
  // comes element 1 at position 2. Returning nothing gives nil, which ends the loop.
  if (i >= t.length(b)) return 0;
  lua_pushnumber(L, static_cast<lua_Number>(i + 1));
  t.push_elem(L, b, i);
  return 2;
}
// Returns the three values a generic for needs: the iterator, the list and the starting position
// 0. ListNext gets the HostType handed on as its own upvalue.
int ListCall(lua_State* L) {
  CheckBox(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushcclosure(L, ListNext, 1);
  lua_pushvalue(L, 1);
  lua_pushnumber(L, 0);
  return 3;
}

int BoxText(lua_State* L) {
  const HostType& t = TypeOfSelf(L);
  std::string s = t.text ? t.text(CheckBox(L, 1)) : t.name;
  lua_pushlstring(L, s.data(), s.size());
  return 1;
}

int ReadOnly(lua_State* L) { return luaL_error(L, "slice is read-only"); }

// Sets the field in the table on top of the stack. The HostType is kept as a bare pointer, so it
// must outlive the Lua state.
void SetClosure(lua_State* L, const HostType& t, const char* key, lua_CFunction fn) {
  lua_pushlightuserdata(L, const_cast<HostType*>(&t));
  lua_pushcclosure(L, fn, 1);
  lua_setfield(L, -2, key);
}

// Changes the shared metatable, so the lists of this type in this Lua state become read-only
// together, those pushed earlier too. The __readonly flag makes a second call leave it as it is.
void MakeReadOnly(lua_State* L, const HostType& t) {
  PushMetatable(L, t);
  lua_getfield(L, -1, "__readonly");
  bool done = lua_toboolean(L, -1);
  lua_pop(L, 1);
  if (!done) {
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "__readonly");
    lua_pushcfunction(L, ReadOnly);
    lua_setfield(L, -2, "__newindex");
    lua_pushcfunction(L, ReadOnly);
    lua_setfield(L, -2, "__add");
  }
  lua_pop(L, 1);
  // A list of lists hands out its elements read-only too.
  if (!done && t.elem) MakeReadOnly(L, *t.elem);
}

// The direct method at upvalue 1 first, the general one at upvalue 2 when
// the direct one declines.
int DirectThenGeneral(lua_State* L) {
  auto* d = static_cast<const DirectMethod*>(lua_touserdata(L, lua_upvalueindex(1)));
  int base = lua_gettop(L);
  bool handled = false;
  int n = d->fn(L, &handled);
  if (handled) return n;
  // Drops what the direct method left above the arguments, then puts the general one below them; a
  // direct method that declines must leave the arguments themselves unchanged. After the call only
  // the results are on the stack, so the top is their count.
  lua_settop(L, base);
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_insert(L, 1);
  lua_call(L, base, LUA_MULTRET);
  return lua_gettop(L);
}

}  // namespace

void PushMetatable(lua_State* L, const HostType& t) {
  // An existing metatable is left on the stack as it is, so two HostTypes must not share a name.
  if (luaL_newmetatable(L, t.name.c_str()) == 0) return;
  lua_pushboolean(L, 1);
  lua_setfield(L, -2, kBoxMark);
  lua_pushcfunction(L, CollectBox);
  lua_setfield(L, -2, "__gc");
  lua_newtable(L);
  for (const auto& [name, fn] : t.methods) {
    lua_pushcfunction(L, fn);
    // Both names get the same function value; ReduceMethods relies on this to keep or replace the
    // two spellings together.
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, name.c_str());
    lua_setfield(L, -2, LowerFirst(name).c_str());
  }
  lua_setfield(L, -2, "methods");
  SetClosure(L, t, "__tostring", BoxText);
  if (t.list) {
    SetClosure(L, t, "__index", ListIndex);
    SetClosure(L, t, "__newindex", ListNewIndex);
    SetClosure(L, t, "__len", ListLen);
    SetClosure(L, t, "__add", ListAdd);
    SetClosure(L, t, "__call", ListCall);
  } else {
    SetClosure(L, t, "__index", ObjectIndex);
    SetClosure(L, t, "__newindex", ObjectNewIndex);
    SetClosure(L, t, "__pow", NoArithmetic);
    SetClosure(L, t, "__unm", NoArithmetic);
  }
}

BoxBase* ToBox(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return nullptr;
  lua_pushstring(L, kBoxMark);
  lua_rawget(L, -2);
  bool ours = lua_toboolean(L, -1);
  lua_pop(L, 2);
  return ours ? static_cast<BoxBase*>(lua_touserdata(L, idx)) : nullptr;
}

// Expects the userdata on top of the stack and leaves it there. Narrows the methods of its type to
// those in direct and keep, puts the direct versions in front and lets Lua look names up in the
// table without calling ObjectIndex. The metatable is shared, so this acts on the other objects of
// the type in this state as well.
void ReduceMethods(lua_State* L, const std::map<std::string, const DirectMethod*>& direct,
                   const std::vector<std::string>& keep) {
  int ud = lua_gettop(L);
  if (!lua_getmetatable(L, ud)) luaL_error(L, "host object without a metatable");
  int mt = lua_gettop(L);
  lua_getfield(L, mt, "methods");
  int methods = lua_gettop(L);
  if (!lua_istable(L, methods)) luaL_error(L, "host object without methods");
  lua_getfield(L, mt, "__index");
  // __index is the methods table itself only after a reduction, so it serves as the done mark.
  bool reduced = lua_rawequal(L, -1, methods);
  lua_pop(L, 1);
  if (!reduced) {
    // The function values to keep, by the names asked for.
    lua_newtable(L);
    int kept = lua_gettop(L);
    auto mark = [&](const std::string& name) {
      lua_getfield(L, methods, name.c_str());
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return;
      }
      // Marks by function, not by name: asking for "String" keeps "string" too. A name the type
      // lacks is skipped above.
      lua_pushboolean(L, 1);
      lua_rawset(L, kept);
    };
    for (const auto& [name, d] : direct) mark(name);
    for (const auto& name : keep) mark(name);
    // Drop every other entry; keys are collected first, as a table must not
    // change while next walks it.
    std::vector<std::string> drop;
    lua_pushnil(L);
    while (lua_next(L, methods)) {
      lua_pushvalue(L, -1);
      lua_rawget(L, kept);
      bool keepit = lua_toboolean(L, -1);
      // Pops the value and the mark but leaves the key, which the next lua_next needs.
      lua_pop(L, 2);
      // The type is tested first because lua_tostring would turn a number key into a string in
      // place and upset lua_next.
      if (!keepit && lua_type(L, -1) == LUA_TSTRING) drop.emplace_back(lua_tostring(L, -1));
    }
    for (const auto& k : drop) {
      lua_pushnil(L);
      lua_setfield(L, methods, k.c_str());
    }
    for (const auto& [name, d] : direct) {
      lua_getfield(L, methods, name.c_str());
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        continue;
      }
      int general = lua_gettop(L);
      lua_pushlightuserdata(L, const_cast<DirectMethod*>(d));
      lua_pushvalue(L, general);
      lua_pushcclosure(L, DirectThenGeneral, 2);
      int wrapped = lua_gettop(L);
      std::vector<std::string> same;
      lua_pushnil(L);
      while (lua_next(L, methods)) {
        if (lua_rawequal(L, -1, general) && lua_type(L, -2) == LUA_TSTRING) {
          same.emplace_back(lua_tostring(L, -2));
        }
        lua_pop(L, 1);
      }
      for (const auto& k : same) {
        lua_pushvalue(L, wrapped);
        lua_setfield(L, methods, k.c_str());
      }
      lua_settop(L, general - 1);
    }
    lua_pop(L, 1);  // kept
    // With these gone and __index a plain table, an unknown method reads as nil, and assignment or
    // arithmetic raises Lua's own error instead of the bridge's text.
    for (const char* k : {"__newindex", "__pow", "__unm"}) {
      lua_pushnil(L);
      lua_setfield(L, mt, k);
    }
    lua_pushvalue(L, methods);
    lua_setfield(L, mt, "__index");
  }
  lua_settop(L, ud);
}

// Takes the userdata on top of the stack. The mark and __gc let the bridge recognise and collect
// such a box, but it offers no methods.
void SetPlainMetatable(lua_State* L) {
  if (luaL_newmetatable(L, kPlainKey)) {
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, kBoxMark);
    lua_pushcfunction(L, CollectBox);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
}

// Leaves the metatable on the stack. fill runs only on first creation, with the new table on top,
// and must leave it there.
void PushNamedMetatable(lua_State* L, const char* name, void (*fill)(lua_State*)) {
  if (luaL_newmetatable(L, name)) {
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, kBoxMark);
    lua_pushcfunction(L, CollectBox);
    lua_setfield(L, -2, "__gc");
    // getmetatable shows this, not the table.
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    fill(L);
  }
}

void SetNamedMetatable(lua_State* L, const char* name, void (*fill)(lua_State*)) {
  PushNamedMetatable(L, name, fill);
  lua_setmetatable(L, -2);
}

void PushError(lua_State* L, const error& e) {
  if (!e) {
    lua_pushnil(L);
    return;
  }
  PushUserData(L, e);
}

error ReadError(lua_State* L, int idx, std::string_view msg) {
  switch (lua_type(L, idx)) {
    // Nil is no error; a string becomes a new one, with embedded zero bytes kept by the explicit
    // length. Anything else but a filled error box yields msg.
    case LUA_TNIL:
      return nullptr;
    case LUA_TSTRING: {
      std::size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      return errors::New(std::string(s, n));
    }
    case LUA_TUSERDATA:
      if (error* e = ToUserData<error>(L, idx); e && *e) return *e;
      break;
    default:
      break;
  }
  return MakeError(std::string(msg));
}

Result<std::uint32_t> ReadUint32(lua_State* L, int idx, std::string_view msg) {
  // The type test refuses numeric strings such as "5", which lua_tonumber would convert.
  if (lua_type(L, idx) == LUA_TNUMBER) {
    lua_Number n = lua_tonumber(L, idx);
    // The range is tested before the cast, since casting a negative or too large double is
    // undefined; NaN fails n >= 0.
    if (n >= 0 && n <= 4294967295.0 && std::floor(n) == n) return static_cast<std::uint32_t>(n);
  }
  return MakeError(std::string(msg));
}

Result<std::string> ReadOptionalString(lua_State* L, int idx, std::string_view msg) {
  if (lua_isnoneornil(L, idx)) return std::string();
  if (lua_type(L, idx) == LUA_TSTRING) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, idx, &n);
    return std::string(s, n);
  }
  return MakeError(std::string(msg));
}

void PushNumber(lua_State* L, std::uint64_t n) { lua_pushnumber(L, static_cast<lua_Number>(n)); }

namespace {

// The cast is unchecked: b must hold a vector of just this T, which CheckBox ensures for the list
// functions.
template <class T>
const std::vector<T>& ListOf(const BoxBase& b) {
  return static_cast<const Box<std::vector<T>>&>(b).value;
}
template <class T>
std::vector<T>& MutableListOf(BoxBase& b) {
  return static_cast<Box<std::vector<T>>&>(b).value;
}
template <class T>
std::size_t ListLength(const BoxBase& b) {
  return ListOf<T>(b).size();
}

std::string IPText(const IPBytes& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) return inet_ntop(AF_INET, ip.data(), buf, sizeof buf) ? buf : "";
  if (ip.size() == 16) return inet_ntop(AF_INET6, ip.data(), buf, sizeof buf) ? buf : "";
  return "<invalid IP>";
}

std::uint8_t CheckByte(lua_State* L, int idx) {
  auto v = ReadUint32(L, idx, "");
  if (!v.ok() || *v > 255) luaL_error(L, "an IP byte must be a number from 0 to 255");
  return static_cast<std::uint8_t>(*v);
}

int IPString(lua_State* L) {
  auto* ip = ToHost<IPBytes>(L, 1, IPType());
  if (!ip) return luaL_typerror(L, 1, "IP");
  std::string s = IPText(*ip);
  lua_pushlstring(L, s.data(), s.size());
  return 1;
}

int IPEqual(lua_State* L) {
  auto* a = ToHost<IPBytes>(L, 1, IPType());
  auto* b = ToHost<IPBytes>(L, 2, IPType());
  if (!a) return luaL_typerror(L, 1, "IP");
  lua_pushboolean(L, b && *a == *b);
  return 1;
}

const HostType& MakeIPType() {
  // Built on first use and kept until the program exits, so the pointers held in metatables stay
  // valid.
  static const HostType t = [] {
    HostType h;
    h.name = "korrin.IP";
    h.value_type = &typeid(IPBytes);
    h.methods = {{"String", Guarded<IPString>}, {"Equal", Guarded<IPEqual>}};
    h.text = [](const BoxBase& b) { return IPText(ListOf<std::uint8_t>(b)); };
    h.list = true;
    h.length = ListLength<std::uint8_t>;
    h.push_elem = [](lua_State* L, const BoxBase& b, std::size_t i) {
      lua_pushnumber(L, ListOf<std::uint8_t>(b)[i]);
    };
    h.set_elem = [](lua_State* L, BoxBase& b, std::size_t i, int idx) {
      MutableListOf<std::uint8_t>(b)[i] = CheckByte(L, idx);
    };
    h.push_appended = [](lua_State* L, const BoxBase& b, int idx) {
      // Works on a copy, so the list in the script stays unchanged; b.type gives the result the
      // same type.
      IPBytes copy = ListOf<std::uint8_t>(b);
      copy.push_back(CheckByte(L, idx));
      PushHost(L, *b.type, std::move(copy));
    };
    return h;
  }();
  return t;
}

std::string IPListText(const BoxBase& b) {
  std::string out = "[";
  for (const auto& ip : ListOf<IPBytes>(b)) {
    if (out.size() > 1) out += " ";
    out += IPText(ip);
  }
  return out + "]";
}

const HostType& MakeIPListType() {
  static const HostType t = [] {
    HostType h;
    h.name = "korrin.IPList";
    h.value_type = &typeid(std::vector<IPBytes>);
    h.text = IPListText;
    h.list = true;
    h.length = ListLength<IPBytes>;
    h.push_elem = [](lua_State* L, const BoxBase& b, std::size_t i) {
      PushHost(L, IPType(), ListOf<IPBytes>(b)[i]);
    };
    h.set_elem = [](lua_State* L, BoxBase& b, std::size_t i, int idx) {
      auto* ip = ToHost<IPBytes>(L, idx, IPType());
      if (!ip) luaL_typerror(L, idx, "IP");
      MutableListOf<IPBytes>(b)[i] = *ip;
    };
    h.push_appended = [](lua_State* L, const BoxBase& b, int idx) {
      auto* ip = ToHost<IPBytes>(L, idx, IPType());
      if (!ip) luaL_typerror(L, idx, "IP");
      std::vector<IPBytes> copy = ListOf<IPBytes>(b);
      copy.push_back(*ip);
      PushHost(L, *b.type, std::move(copy));
    };
    // Lets MakeReadOnly reach the element type, so a read-only IP list makes IPs read-only as
    // well.
    h.elem = &MakeIPType();
    return h;
  }();
  return t;
}

const HostType& MakeUint32ListType() {
  static const HostType t = [] {
    HostType h;
    h.name = "korrin.Uint32List";
    h.value_type = &typeid(std::vector<std::uint32_t>);
    h.text = [](const BoxBase& b) {
      std::string out = "[";
      for (auto v : ListOf<std::uint32_t>(b)) {
        // out starts as "[", so a length above 1 means an element came before and a space is due:
        // 1 and 2 give "[1 2]".
        if (out.size() > 1) out += " ";
        out += std::to_string(v);
      }
      return out + "]";
    };
    h.list = true;
    h.length = ListLength<std::uint32_t>;
    h.push_elem = [](lua_State* L, const BoxBase& b, std::size_t i) {
      PushNumber(L, ListOf<std::uint32_t>(b)[i]);
    };
    h.set_elem = [](lua_State* L, BoxBase& b, std::size_t i, int idx) {
      auto v = ReadUint32(L, idx, "a list element must be an unsigned 32-bit number");
      if (!v.ok()) luaL_error(L, "%s", v.err()->Error().c_str());
      MutableListOf<std::uint32_t>(b)[i] = *v;
    };
    h.push_appended = [](lua_State* L, const BoxBase& b, int idx) {
      auto v = ReadUint32(L, idx, "a list element must be an unsigned 32-bit number");
      if (!v.ok()) luaL_error(L, "%s", v.err()->Error().c_str());
      std::vector<std::uint32_t> copy = ListOf<std::uint32_t>(b);
      copy.push_back(*v);
      PushHost(L, *b.type, std::move(copy));
    };
    return h;
  }();
  return t;
}

}  // namespace

const HostType& IPType() { return MakeIPType(); }
const HostType& IPListType() { return MakeIPListType(); }
const HostType& Uint32ListType() { return MakeUint32ListType(); }

// Creates the metatable ahead of the first push and pops it, leaving the stack as it was.
SlicePusher::SlicePusher(lua_State* L, const HostType& t) : L_(L), t_(t) {
  PushMetatable(L, t);
  lua_pop(L, 1);
}

SlicePusher NewSlicePusher(lua_State* L, const HostType& t) { return SlicePusher(L, t); }

SlicePusher NewReadOnlySlicePusher(lua_State* L, const HostType& t) {
  MakeReadOnly(L, t);
  return SlicePusher(L, t);
}

std::string SafeText(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL:
    case LUA_TNONE:
      return "nil";
    case LUA_TBOOLEAN:
      return lua_toboolean(L, idx) ? "true" : "false";
    case LUA_TNUMBER:
    case LUA_TSTRING: {
      std::size_t n = 0;
      // A copy, so that a number on the stack is not turned into a string.
      lua_pushvalue(L, idx);
      const char* s = lua_tolstring(L, -1, &n);
      std::string out(s, n);
      lua_pop(L, 1);
      return out;
    }
    case LUA_TUSERDATA:
      if (BoxBase* b = ToBox(L, idx)) {
        if (!b->type) {
          // A box without a HostType tells its content only if it holds an error, and then through
          // Redact; the rest stays opaque.
          if (auto* e = dynamic_cast<Box<error>*>(b); e && e->value) return Redact(e->value->Error());
        } else if (b->type->text) {
          return b->type->text(*b);
        }
      }
      return "<opaque>";
    default:
      return "<opaque>";
  }
}

}  // namespace korrin::common::lua
