#pragma once

// Host values seen from Lua: each host type gets one metatable per state,
// with its operations in a "methods" table under their names and under the
// same names with a lower-case first letter.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/base/error_value.h"
#include "common/base/result.h"
#include "common/lua/lua.h"

namespace korrin::common::lua {

struct HostType;

// The payload of every host userdata.
struct BoxBase {
  explicit BoxBase(const HostType* t) : type(t) {}
  virtual ~BoxBase() = default;
  const HostType* type;  // null for plain userdata
};
template <class T>
struct Box final : BoxBase {
  Box(const HostType* t, T v) : BoxBase(t), value(std::move(v)) {}
  T value;
};

// What the bridge knows of a host type. Lists also carry their element
// operations; elements are 1-based on the Lua side.
struct HostType {
  std::string name;  // unique; the metatable's registry key
  const std::type_info* value_type;
  std::vector<std::pair<std::string, lua_CFunction>> methods;  // general methods, object first
  std::string (*text)(const BoxBase&) = nullptr;                // the text form, if any
  // List types only.
  bool list = false;
  std::size_t (*length)(const BoxBase&) = nullptr;
  void (*push_elem)(lua_State*, const BoxBase&, std::size_t) = nullptr;
  void (*set_elem)(lua_State*, BoxBase&, std::size_t, int idx) = nullptr;
  // A copy of the list with the value at idx appended, pushed.
  void (*push_appended)(lua_State*, const BoxBase&, int idx) = nullptr;
  const HostType* elem = nullptr;  // when the elements are host lists themselves
};

// Wraps a host function so that a C++ exception becomes a Lua error; the
// interpreter would otherwise swallow it with no message.
template <int (*F)(lua_State*)>
int Guarded(lua_State* L) {
  std::string msg;
  try {
    return F(L);
  } catch (const std::exception& e) {
    msg = e.what();
  }
  return luaL_error(L, "%s", msg.c_str());
}

// Pushes the host type's metatable, made once per state.
void PushMetatable(lua_State* L, const HostType& t);

// Pushes v as a userdata of type t with t's metatable.
template <class T>
void PushHost(lua_State* L, const HostType& t, T v) {
  void* p = lua_newuserdata(L, sizeof(Box<T>));
  new (p) Box<T>(&t, std::move(v));
  PushMetatable(L, t);
  lua_setmetatable(L, -2);
}

// The host box at idx, or null when the value is not one of ours.
BoxBase* ToBox(lua_State* L, int idx);
template <class T>
T* ToHost(lua_State* L, int idx, const HostType& t) {
  BoxBase* b = ToBox(L, idx);
  if (!b || b->type != &t) return nullptr;
  return &static_cast<Box<T>*>(b)->value;
}

// A host function that receives the object first and tells whether it handled
// the call; when not, it has pushed nothing and the general method runs.
struct DirectMethod {
  int (*fn)(lua_State* L, bool* handled);
};

// Reduces the metatable of the userdata on top of the stack.
void ReduceMethods(lua_State* L, const std::map<std::string, const DirectMethod*>& direct,
                   const std::vector<std::string>& keep);

// Pushes the object with its type's operations reduced to the direct methods
// and the kept names; the metatable's __index becomes the methods table and
// assignment and arithmetic go away. Done once per type and state.
template <class T>
void PushWithDirectMethods(lua_State* L, const HostType& t, T v,
                           const std::map<std::string, const DirectMethod*>& direct,
                           const std::vector<std::string>& keep) {
  PushHost(L, t, std::move(v));
  ReduceMethods(L, direct, keep);
}

// Gives the userdata on top the metatable of plain values: only a collector.
void SetPlainMetatable(lua_State* L);
// A plain userdata holding v, no operations; Lua frees it with the value.
template <class T>
void PushUserData(lua_State* L, T v) {
  void* p = lua_newuserdata(L, sizeof(Box<T>));
  new (p) Box<T>(nullptr, std::move(v));
  SetPlainMetatable(L);
}
// Gives the userdata on top the metatable registered under name: a plain
// value's collector and what fill adds to it (fill runs once per state, with
// the new table on top).
void SetNamedMetatable(lua_State* L, const char* name, void (*fill)(lua_State*));
// Pushes that metatable, made on first use.
void PushNamedMetatable(lua_State* L, const char* name, void (*fill)(lua_State*));
// A plain userdata holding v under the metatable name; ToUserData reads it.
template <class T>
void PushNamedUserData(lua_State* L, const char* name, void (*fill)(lua_State*), T v) {
  void* p = lua_newuserdata(L, sizeof(Box<T>));
  new (p) Box<T>(nullptr, std::move(v));
  SetNamedMetatable(L, name, fill);
}
// The host value of a plain userdata, or null.
template <class T>
T* ToUserData(lua_State* L, int idx) {
  BoxBase* b = ToBox(L, idx);
  if (!b || b->type != nullptr) return nullptr;
  auto* box = dynamic_cast<Box<T>*>(b);
  return box ? &box->value : nullptr;
}

// Nil for no error, else a plain userdata of it.
void PushError(lua_State* L, const error& e);
// Nil: none; a host error: it; a string: an error of that text; else one of msg.
error ReadError(lua_State* L, int idx, std::string_view msg);
Result<std::uint32_t> ReadUint32(lua_State* L, int idx, std::string_view msg);
// Nil gives the empty text and no error.
Result<std::string> ReadOptionalString(lua_State* L, int idx, std::string_view msg);
// The host value of exactly type t at idx.
template <class T>
Result<T> ReadUserData(lua_State* L, int idx, const HostType& t, std::string_view msg) {
  if (T* v = ToHost<T>(L, idx, t)) return *v;
  return MakeError(std::string(msg));
}
void PushNumber(lua_State* L, std::uint64_t n);

// The host types the modules hand to scripts.
using IPBytes = std::vector<std::uint8_t>;
const HostType& IPType();      // 4 or 16 bytes, a list of numbers
const HostType& IPListType();  // a list of IPs
const HostType& Uint32ListType();

// Pushes lists of one type; a null list pushes nil.
class SlicePusher {
 public:
  SlicePusher(lua_State* L, const HostType& t);
  template <class T>
  void Push(const T* list) const {
    if (!list) {
      lua_pushnil(L_);
      return;
    }
    PushHost(L_, t_, *list);
  }

 private:
  lua_State* L_;
  const HostType& t_;
};
SlicePusher NewSlicePusher(lua_State* L, const HostType& t);
// The same, with the list type (and its element type) made read-only in this
// state: assignment and appending raise "slice is read-only".
SlicePusher NewReadOnlySlicePusher(lua_State* L, const HostType& t);

// Text a script may see of any value: addresses never show.
std::string SafeText(lua_State* L, int idx);

}  // namespace korrin::common::lua
