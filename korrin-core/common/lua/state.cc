/*
 * Builds Lua 5.1 states that run scripts with a reduced library, a memory limit and a context that
 * can stop them. Compile reads and parses a file into a shared program; NewState then opens the
 * libraries, caps the stack, runs the setup hook, hides the package table, runs the script and
 * last the init hook. That order matters, as setup can register modules only while the package
 * table is still a global. The allocator's user pointer leads from a lua_State back to its
 * State::Data, where the allocator, the count hook and the protected-call wrappers find the limits
 * and the bound context.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/errors/errors.h"
#include "common/lua/bridge.h"
#include "common/lua/lua.h"
#include "common/lua/pattern.h"
#include "common/platform/filesystem/filesystem.h"

namespace korrin::common::lua {

struct State::Data {
  State* owner = nullptr;
  std::size_t used = 0;
  std::size_t limit = 0;
  bool bound = false;
  Context ctx;
  // The value stack's block, found while NewState grows it, so that its
  // growth can be capped apart from the memory limit.
  bool finding_stack = false;
  void* stack = nullptr;
  // The last refused growth was the value stack's.
  bool stack_refused = false;
};

namespace {

// One value-stack slot of Lua 5.1 (a value and its type tag).
struct StackSlot {
  union {
    void* p;
    lua_Number n;
  } value;
  int tag;
};
constexpr std::size_t kMaxStackBytes = kMaxStackSlots * sizeof(StackSlot);

// Refuses growth past the state's limit, and growth of the value stack past
// its slot limit; the interpreter raises its memory error then. Shrinking
// and freeing never fail.
void* LimitedAlloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* d = static_cast<State::Data*>(ud);
  // A fresh block comes with a null ptr, so only a reallocation can match. The new address is
  // recorded below because the block may move whenever it grows.
  bool stack = ptr != nullptr && (d->finding_stack || ptr == d->stack);
  if (nsize == 0) {
    std::free(ptr);
    d->used -= osize;
    if (stack) d->stack = nullptr;
    return nullptr;
  }
  if (nsize > osize) {
    bool over_stack = stack && !d->finding_stack && nsize > kMaxStackBytes;
    // With used 1000, osize 100, nsize 300 and limit 1100 the new total would be 1000 - 100 + 300
    // = 1200, so the growth is refused.
    if (over_stack || d->used - osize + nsize > d->limit) {
      d->stack_refused = over_stack;
      return nullptr;
    }
  }
  void* p = std::realloc(ptr, nsize);
  if (p) {
    d->used = d->used - osize + nsize;
    if (stack) d->stack = p;
  }
  return p;
}

// Works only for a lua_State made by State, because it takes the allocator's user pointer for a
// Data.
State::Data* DataOf(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<State::Data*>(ud);
}

// Runs after every kHookInstructions VM instructions; raising an error here is what ends a script
// loop that would not return by itself.
void ContextHook(lua_State* L, lua_Debug*) {
  State::Data* d = DataOf(L);
  if (!d->bound) return;
  if (error e = d->ctx.Err()) luaL_error(L, "%s", e->Error().c_str());
}

void RaiseIfDone(lua_State* L) {
  State::Data* d = DataOf(L);
  if (!d->bound) return;
  if (error e = d->ctx.Err()) luaL_error(L, "%s", e->Error().c_str());
}

int SafeToString(lua_State* L) {
  luaL_checkany(L, 1);
  std::string s = SafeText(L, 1);
  lua_pushlstring(L, s.data(), s.size());
  return 1;
}

// idx must be a positive index, because the push before lua_replace would shift a relative one. A
// string without an x in either case holds no hex prefix and is left uncopied.
void RedactAt(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TSTRING) return;
  std::size_t n = 0;
  const char* s = lua_tolstring(L, idx, &n);
  if (!std::memchr(s, 'x', n) && !std::memchr(s, 'X', n)) return;
  std::string r = Redact(std::string_view(s, n));
  lua_pushlstring(L, r.data(), r.size());
  lua_replace(L, idx);
}

// string.format with every argument that is not a boolean, number or string
// replaced by its safe text first; upvalue 1 is the library's own format.
int SafeFormat(lua_State* L) {
  int n = lua_gettop(L);
  for (int i = 2; i <= n; ++i) {
    int t = lua_type(L, i);
    if (t == LUA_TBOOLEAN || t == LUA_TNUMBER || t == LUA_TSTRING) continue;
    std::string s = SafeText(L, i);
    lua_pushlstring(L, s.data(), s.size());
    lua_replace(L, i);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, n, 1);
  return 1;
}

// pcall and xpcall: a caught error reaches the script redacted, and a use
// whose context has ended cannot be caught: the error rises again.
int FinishProtected(lua_State* L, int base) {
  // A caught error leaves false and the message, which for base 0 sit at 1 and 2. Without the
  // raise below, a script could loop over pcall and swallow each error the hook throws.
  int nres = lua_gettop(L) - base;
  if (nres >= 2 && !lua_toboolean(L, base + 1)) {
    RaiseIfDone(L);
    RedactAt(L, base + 2);
  }
  return nres;
}

int SafePcall(lua_State* L) {
  int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, n, LUA_MULTRET);
  return FinishProtected(L, 0);
}

int RedactingHandler(lua_State* L) {
  RedactAt(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_settop(L, 2);
  lua_call(L, 1, 1);
  return 1;
}

int SafeXpcall(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  // The script's handler becomes upvalue 1 of RedactingHandler and so sits behind the redaction:
  // xpcall calls the wrapper, and the wrapper calls the handler.
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, RedactingHandler, 1);
  lua_replace(L, 2);
  int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, n, LUA_MULTRET);
  return FinishProtected(L, 0);
}

void WrapWithOriginal(lua_State* L, const char* name, lua_CFunction wrapper) {
  lua_getglobal(L, name);
  lua_pushcclosure(L, wrapper, 1);
  lua_setglobal(L, name);
}

void RemoveField(lua_State* L, int table, const char* key) {
  lua_pushnil(L);
  lua_setfield(L, table, key);
}

// The one loader of the sandbox: package.preload (upvalue 1) or nothing.
int PreloadLoader(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, lua_upvalueindex(1), name);
  // require adds a string returned by a loader to its own not-found message and goes on to the
  // next loader.
  if (lua_isnil(L, -1)) lua_pushfstring(L, "\n\tno preloaded module: %s", name);
  return 1;
}

// Runs as a C function under PCall, so a refused allocation or a luaL_error inside comes back as
// an error and not as a panic.
int OpenSandbox(lua_State* L) {
  const std::pair<lua_CFunction, const char*> libs[] = {
      {luaopen_package, LUA_LOADLIBNAME}, {luaopen_base, ""},         {luaopen_table, LUA_TABLIBNAME},
      {luaopen_string, LUA_STRLIBNAME},   {luaopen_math, LUA_MATHLIBNAME}, {luaopen_os, LUA_OSLIBNAME},
  };
  for (const auto& [open, name] : libs) {
    lua_pushcfunction(L, open);
    lua_pushstring(L, name);
    lua_call(L, 1, 0);
  }
  // Lua 5.1's base library also opens coroutine and gcinfo; neither belongs.
  for (const char* g : {"dofile", "loadfile", "load", "loadstring", "getfenv", "setfenv",
                        "getmetatable", "setmetatable", "rawget", "rawset", "collectgarbage",
                        "module", "newproxy", "print", "_printregs", "gcinfo", "coroutine"}) {
    lua_pushnil(L);
    lua_setglobal(L, g);
  }
  lua_pushcfunction(L, SafeToString);
  lua_setglobal(L, "tostring");

  // The table is edited in place: a method call such as s:format looks in the same table through
  // the string metatable, so it gets the replacements too.
  lua_getglobal(L, LUA_STRLIBNAME);
  int str = lua_gettop(L);
  RemoveField(L, str, "dump");
  InstallPatternFunctions(L, str);
  lua_getfield(L, str, "format");
  lua_pushcclosure(L, SafeFormat, 1);
  lua_setfield(L, str, "format");
  lua_pop(L, 1);

  WrapWithOriginal(L, "pcall", SafePcall);
  WrapWithOriginal(L, "xpcall", SafeXpcall);

  lua_getglobal(L, LUA_MATHLIBNAME);
  RemoveField(L, lua_gettop(L), "randomseed");
  lua_pop(L, 1);

  lua_getglobal(L, LUA_OSLIBNAME);
  int os = lua_gettop(L);
  std::vector<std::string> drop;
  bool other_keys = false;
  lua_pushnil(L);
  while (lua_next(L, os)) {
    lua_pop(L, 1);
    // lua_tostring would convert a number key in place and confuse lua_next, so such keys are only
    // noted here.
    if (lua_type(L, -1) != LUA_TSTRING) {
      other_keys = true;
      continue;
    }
    std::string k = lua_tostring(L, -1);
    if (k != "clock" && k != "date" && k != "difftime" && k != "time") drop.push_back(k);
  }
  for (const auto& k : drop) RemoveField(L, os, k.c_str());
  if (other_keys) luaL_error(L, "os library with keys that are not names");
  lua_pop(L, 1);

  lua_getglobal(L, LUA_LOADLIBNAME);
  int pkg = lua_gettop(L);
  lua_getfield(L, pkg, "preload");
  if (!lua_istable(L, -1)) luaL_error(L, "package.preload must be a table");
  // The new list holds one loader, which keeps the preload table as its upvalue; preloaded modules
  // stay reachable after NewState removes the package global.
  lua_newtable(L);
  lua_pushvalue(L, -2);
  lua_pushcclosure(L, PreloadLoader, 1);
  lua_rawseti(L, -2, 1);
  // require reads the loaders from the package table it was made with.
  lua_pushvalue(L, -1);
  lua_setfield(L, pkg, "loaders");
  lua_setfield(L, LUA_REGISTRYINDEX, "_LOADERS");
  lua_pop(L, 1);
  for (const char* k : {"loadlib", "seeall", "path", "cpath", "config"}) RemoveField(L, pkg, k);
  lua_pop(L, 1);
  return 0;
}

// Prefers an error object carried as userdata, then string or number text at its full length,
// embedded zeros included. For other values only the type name is given, so no address gets into
// the message.
std::string MessageAt(lua_State* L, int idx) {
  if (error* e = ToUserData<error>(L, idx); e && *e) return (*e)->Error();
  std::size_t n = 0;
  if (lua_type(L, idx) == LUA_TSTRING || lua_type(L, idx) == LUA_TNUMBER) {
    const char* s = lua_tolstring(L, idx, &n);
    return std::string(s, n);
  }
  return std::string("a Lua error of type ") + luaL_typename(L, idx);
}

// Text only: precompiled chunks skip the parser's checks and could crash
// the interpreter.
error RefuseBinary(const std::string& src) {
  if (!src.empty() && src[0] == LUA_SIGNATURE[0]) return errors::New("binary chunks are not loaded");
  return nullptr;
}

}  // namespace

// The data and its limit are set first, since lua_newstate allocates through them at once. L_ is
// null when that allocation fails, so callers check Valid() before use.
State::State(std::size_t memory_limit) : data_(std::make_unique<Data>()) {
  data_->owner = this;
  data_->limit = memory_limit;
  L_ = lua_newstate(LimitedAlloc, data_.get());
  if (L_) lua_sethook(L_, ContextHook, LUA_MASKCOUNT, kHookInstructions);
}

State::~State() {
  if (L_) lua_close(L_);
}

void State::Bind(const Context& ctx) {
  data_->ctx = ctx;
  data_->bound = true;
}

void State::Unbind() {
  data_->bound = false;
  data_->ctx = Context();
}

error State::ContextErr() const { return data_->bound ? data_->ctx.Err() : nullptr; }

const Context* State::BoundContext() const { return data_->bound ? &data_->ctx : nullptr; }

std::size_t State::MemoryUsed() const { return data_->used; }

bool State::CapStack(int slots) {
  if (!lua_checkstack(L_, slots)) return false;
  // The only reallocation a growing check makes is the value stack's own:
  // that tells the allocator which block to cap. Asked for more each time
  // until the stack has to move.
  data_->finding_stack = true;
  // For slots 100 the requests are 100, 200, 400 and so on, until the allocator has recorded a
  // block or the number passes half the slot limit.
  for (int n = std::max(slots, 64); !data_->stack && n <= static_cast<int>(kMaxStackSlots / 2);
       n *= 2) {
    if (!lua_checkstack(L_, n)) break;
  }
  data_->finding_stack = false;
  return data_->stack != nullptr;
}

State* State::From(lua_State* L) { return DataOf(L)->owner; }

// On failure nothing stays on the stack: the call has consumed the function and its arguments, and
// the message is popped here.
error State::PCall(int nargs, int nresults) {
  data_->stack_refused = false;
  int rc = lua_pcall(L_, nargs, nresults, 0);
  if (rc == 0) return nullptr;
  std::string msg = rc == LUA_ERRMEM
                        ? (data_->stack_refused ? "stack overflow" : "not enough memory")
                        : MessageAt(L_, -1);
  lua_pop(L_, 1);
  auto e = errors::New(msg);
  if (error c = ContextErr()) e->Base(c);
  return e;
}

// Needs the package global, so it has to be called before NewState clears it, for example from the
// setup hook.
void PreloadModule(lua_State* L, const char* name, lua_CFunction loader) {
  lua_getglobal(L, LUA_LOADLIBNAME);
  lua_getfield(L, -1, "preload");
  lua_pushcfunction(L, loader);
  lua_setfield(L, -2, name);
  lua_pop(L, 2);
}

void PreloadModuleClosure(lua_State* L, const char* name, lua_CFunction loader, int nupvalues) {
  lua_pushcclosure(L, loader, nupvalues);
  lua_getglobal(L, LUA_LOADLIBNAME);
  lua_getfield(L, -1, "preload");
  // The stack is now closure, package, preload, so -3 is the closure. The last pop of 3 leaves
  // only what lay below the upvalues.
  lua_pushvalue(L, -3);
  lua_setfield(L, -2, name);
  lua_pop(L, 3);
}

std::string Redact(std::string_view text) {
  if (text.find("0x") == std::string_view::npos && text.find("0X") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // In "id 0x1f, x" the prefix and the digits 1f are replaced together and ", x" is copied on. A
    // "0x" at the end of the text, or before a character that is not a hex digit, stays as it is.
    if (text[i] == '0' && i + 2 < text.size() + 0 && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      std::size_t j = i + 2;
      while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
      out += "<address>";
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

Result<ProgramPtr> Compile(const std::string& path) {
  if (path.starts_with("base64+gzip:") || path.starts_with("base64:")) {
    return error(errors::New("currently unavailable"));
  }
  auto file = platform::filesystem::ResolveLuaFile(path);
  if (!file.ok()) return file.err();
  auto bytes = platform::filesystem::ReadFile(*file);
  if (!bytes.ok()) return bytes.err();
  // The leading @ tells Lua that the chunk name is a file name, so its messages show the path and
  // line.
  auto program = std::make_shared<const Program>(
      "@" + *file, std::string(bytes->begin(), bytes->end()));
  if (error e = RefuseBinary(program->Source())) return e;
  // Parsed once here so that a syntax error shows at configuration time.
  State probe;
  if (!probe.Valid()) return error(errors::New("not enough memory"));
  const std::string& src = program->Source();
  if (luaL_loadbuffer(probe.L(), src.data(), src.size(), program->ChunkName().c_str()) != 0) {
    return MakeError(MessageAt(probe.L(), -1));
  }
  return ProgramPtr(program);
}

Result<StatePtr> NewState(const Context& ctx, const ProgramPtr& program, int stack_size,
                          const StateHook& setup, const StateHook& init,
                          std::size_t memory_limit) {
  auto st = std::make_unique<State>(memory_limit);
  if (!st->Valid()) return error(errors::New("not enough memory"));
  lua_State* L = st->L();
  lua_pushcfunction(L, OpenSandbox);
  if (error e = st->PCall(0, 0)) return e;
  if (!st->CapStack(stack_size)) return error(errors::New("stack overflow"));
  // Bound only now, so the context can stop setup, the script and init, but not the opening of the
  // libraries.
  st->Bind(ctx);
  // Unbinds on every return from here on. It is declared after st, so on an error it runs while
  // the state still exists; on success the result already owns the state.
  struct Unbind {
    State* s;
    ~Unbind() { s->Unbind(); }
  } unbind{st.get()};
  if (setup) {
    if (error e = setup(*st)) return e;
  }
  lua_pushnil(L);
  lua_setglobal(L, LUA_LOADLIBNAME);
  // require answers from its loaded table first, and there the standard
  // libraries sit, package among them: it would hand the package table back.
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  // The base library registers coroutine there too, though it is never a
  // global here.
  for (const char* lib : {"_G", LUA_LOADLIBNAME, LUA_TABLIBNAME, LUA_STRLIBNAME, LUA_MATHLIBNAME,
                          LUA_OSLIBNAME, LUA_COLIBNAME}) {
    lua_pushnil(L);
    lua_setfield(L, -2, lib);
  }
  lua_pop(L, 1);
  const std::string& src = program->Source();
  if (error e = RefuseBinary(src)) return e;
  if (luaL_loadbuffer(L, src.data(), src.size(), program->ChunkName().c_str()) != 0) {
    std::string msg = MessageAt(L, -1);
    return MakeError(msg);
  }
  if (error e = st->PCall(0, 0)) return e;
  // Init comes after the script's top level has run, so it can check for globals that the script
  // defines.
  if (init) {
    if (error e = init(*st)) return e;
  }
  return StatePtr(std::move(st));
}

StateFactory NewStateFactory(ProgramPtr program, clock::Duration construction_limit,
                             int stack_size, StateHook setup, StateHook init,
                             std::size_t memory_limit) {
  // Captures by value, so the factory can outlive the arguments. The cancel after the build does
  // not reach the finished state, since NewState has already unbound it.
  return [=](const Context& ctx) -> Result<StatePtr> {
    auto [limited, cancel] = context::WithTimeout(ctx, construction_limit);
    auto st = NewState(limited, program, stack_size, setup, init, memory_limit);
    cancel();
    return st;
  };
}

}  // namespace korrin::common::lua
