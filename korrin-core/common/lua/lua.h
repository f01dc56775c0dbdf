#pragma once

// Sandboxed Lua 5.1 states for user scripts, and a pool of them shared by
// many threads. The interpreter is the C++ build: a Lua error is a C++
// exception, so host functions may hold objects with destructors.

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/error_value.h"
#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "platform/sync/sync.h"

namespace korrin::common::lua {

// Bounds of one state, both kept by the state's allocator: its memory, and
// its value stack, which Lua 5.1 would let deep recursion or a long unpack
// grow to tens of thousands of slots.
inline constexpr std::size_t kDefaultMemoryLimit = 32u << 20;
inline constexpr std::size_t kMaxStackSlots = 5120;

// How many VM instructions run between two checks of the state's context.
inline constexpr int kHookInstructions = 1000;
// Idle states kept by a pool.
inline constexpr std::size_t kMaxIdleStates = 16;

// One compiled script file. Immutable; shared by every state built from it.
class Program {
 public:
  Program(std::string chunk_name, std::string source)
      : chunk_name_(std::move(chunk_name)), source_(std::move(source)) {}
  // "@" and the resolved path, the interpreter's mark of a file source.
  const std::string& ChunkName() const { return chunk_name_; }
  const std::string& Source() const { return source_; }

 private:
  std::string chunk_name_;
  std::string source_;
};
using ProgramPtr = std::shared_ptr<const Program>;

// Reads and checks a script file. Inline sources ("base64:", "base64+gzip:")
// are refused with "currently unavailable".
Result<ProgramPtr> Compile(const std::string& path);

// An interpreter state with its allocator bound and its context slot. Move
// only; closing it frees everything the scripts made.
class State {
 public:
  explicit State(std::size_t memory_limit = kDefaultMemoryLimit);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  lua_State* L() const { return L_; }
  bool Valid() const { return L_ != nullptr; }

  // From here until Unbind, running script code stops with a Lua error once
  // the context is done.
  void Bind(const Context& ctx);
  void Unbind();
  // The bound context's error, none when unbound or still running.
  error ContextErr() const;
  // The bound context, null when unbound: host functions that start work of
  // their own run it under this.
  const Context* BoundContext() const;

  std::size_t MemoryUsed() const;
  // Makes room for at least slots values on the stack and caps the stack's
  // growth at kMaxStackSlots from then on; false when it cannot grow.
  bool CapStack(int slots);

  // Calls the function under the arguments on top of the stack in protected
  // mode; an error comes back as a value (with the context's error inside
  // when the context ended the call).
  error PCall(int nargs, int nresults);

  // The State that owns an interpreter state.
  static State* From(lua_State* L);

  struct Data;

 private:
  std::unique_ptr<Data> data_;
  lua_State* L_ = nullptr;
};
using StatePtr = std::unique_ptr<State>;

using StateHook = std::function<error(State&)>;

// Builds a sandboxed state from the program: setup runs before the script's
// top level (modules are preloaded there), init after it (the handler is
// checked there). The context bounds the construction only.
Result<StatePtr> NewState(const Context& ctx, const ProgramPtr& program, int stack_size,
                          const StateHook& setup, const StateHook& init,
                          std::size_t memory_limit = kDefaultMemoryLimit);

using StateFactory = std::function<Result<StatePtr>(const Context& ctx)>;

// A factory whose every state is built under the construction time limit.
StateFactory NewStateFactory(ProgramPtr program, clock::Duration construction_limit,
                             int stack_size, StateHook setup, StateHook init,
                             std::size_t memory_limit = kDefaultMemoryLimit);

// Adds a module to package.preload; setup hooks call it.
void PreloadModule(lua_State* L, const char* name, lua_CFunction loader);
// The same for a loader that needs values of its own: the top nupvalues
// values of the stack become its upvalues (and are popped).
void PreloadModuleClosure(lua_State* L, const char* name, lua_CFunction loader, int nupvalues);

// States shared by many threads, each use bounded by a time limit.
class Pool {
 public:
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // ctx may be null: the pool's context is used then.
  Result<StatePtr> Acquire(const Context* ctx);
  void Release(StatePtr s, bool reusable);
  // Runs fn on a state bound to a context of the given timeout (the pool's
  // when zero). A state whose use failed is closed, never reused.
  error WithState(const Context* ctx, clock::Duration timeout,
                  const std::function<error(State&)>& fn);
  // Interrupts uses running under the pool's context, closes idle states and
  // waits until every state handed out is back.
  void Close();

  std::size_t IdleCount() const;

 private:
  friend Result<std::unique_ptr<Pool>> NewPool(const Context& ctx, clock::Duration timeout,
                                               StateFactory factory);
  Pool(Context ctx, context::CancelFunc cancel, clock::Duration timeout, StateFactory factory,
       StatePtr first);

  Context ctx_;
  context::CancelFunc cancel_;
  clock::Duration timeout_;
  StateFactory factory_;
  int top_ = 0;

  mutable tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar drained_;
  std::vector<StatePtr> idle_ GUARDED_BY(mu_);  // at most kMaxIdleStates
  std::size_t active_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// "Lua pool timeout must be positive" for a timeout of zero or less.
Result<std::unique_ptr<Pool>> NewPool(const Context& ctx, clock::Duration timeout,
                                      StateFactory factory);

// A user script that answers through one global function (the DNS and the
// routing scripts): a state may take kScriptBuildLimit to build, one call
// kScriptCallLimit to run.
inline constexpr std::chrono::seconds kScriptBuildLimit{120};
inline constexpr std::chrono::seconds kScriptCallLimit{6};
inline constexpr int kScriptStackSize = 256;

// The pool of such a script: setup preloads its modules, and a state whose
// top level leaves no function named handler fails with missing.
Result<std::unique_ptr<Pool>> NewHandlerPool(const Context& ctx, ProgramPtr program,
                                             std::string handler, std::string missing,
                                             StateHook setup);
// Pushes the global function handler; false, with nothing pushed, when the
// global is not a function.
bool PushHandler(lua_State* L, const char* handler);

// Every run of "0x" or "0X" and hexadecimal digits replaced by "<address>".
std::string Redact(std::string_view text);

}  // namespace korrin::common::lua
