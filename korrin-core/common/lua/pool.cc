/*
 * Lends out Lua states built by a factory, so that a call can reuse a prepared state when one is
 * idle. WithState runs the whole cycle: Acquire pops or builds a state, the callback runs with a
 * deadline bound to it, and Release keeps the state or destroys it. One mutex guards the idle
 * list, the closed flag and the count of borrowed states, and Close waits until that count is
 * zero.
 */
#include "common/errors/errors.h"
#include "common/lua/lua.h"

namespace korrin::common::lua {

Result<std::unique_ptr<Pool>> NewPool(const Context& ctx, clock::Duration timeout,
                                      StateFactory factory) {
  if (timeout <= clock::Duration::zero()) {
    return MakeError("Lua pool timeout must be positive");
  }
  auto [pctx, cancel] = context::WithCancel(ctx);
  // Building one state up front makes a broken script fail here and not at the first call.
  auto first = factory(pctx);
  if (!first.ok()) {
    cancel();
    return first.err();
  }
  return std::unique_ptr<Pool>(
      new Pool(pctx, cancel, timeout, std::move(factory), std::move(first).value()));
}

// The resting stack height is read from the first state before it moves into the idle list.
// Release cuts each reused state to this height, so the factory has to leave equal stacks.
Pool::Pool(Context ctx, context::CancelFunc cancel, clock::Duration timeout, StateFactory factory,
           StatePtr first)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      timeout_(timeout),
      factory_(std::move(factory)),
      top_(lua_gettop(first->L())) {
  idle_.push_back(std::move(first));
}

Pool::~Pool() { Close(); }

Result<StatePtr> Pool::Acquire(const Context* ctx) {
  {
    tivane::platform::sync::MutexLock lock(mu_);
    if (closed_) return MakeError("Lua pool is closed");
    if (error e = ctx_.Err()) return e;
    if (ctx) {
      if (error e = ctx->Err()) return e;
    }
    // Counted before the factory runs unlocked, so a concurrent Close also waits for a state still
    // being built.
    ++active_;
    if (!idle_.empty()) {
      StatePtr s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  auto built = factory_(ctx ? *ctx : ctx_);
  if (!built.ok()) {
    tivane::platform::sync::MutexLock lock(mu_);
    --active_;
    drained_.notify_all();
  }
  return built;
}

void Pool::Release(StatePtr s, bool reusable) {
  if (reusable) {
    s->Unbind();
    lua_settop(s->L(), top_);
  }
  {
    tivane::platform::sync::MutexLock lock(mu_);
    if (reusable && !closed_ && !ctx_.Err() && idle_.size() < kMaxIdleStates) {
      idle_.push_back(std::move(s));
      --active_;
      drained_.notify_all();
      return;
    }
  }
  s.reset();  // closed outside the lock, and counted back only once closed
  tivane::platform::sync::MutexLock lock(mu_);
  --active_;
  drained_.notify_all();
}

error Pool::WithState(const Context* ctx, clock::Duration timeout,
                      const std::function<error(State&)>& fn) {
  auto acquired = Acquire(ctx);
  if (!acquired.ok()) return acquired.err();
  StatePtr s = std::move(acquired).value();
  // A zero or negative timeout falls back to the pool's own.
  auto [call, cancel] =
      context::WithTimeout(ctx ? *ctx : ctx_, timeout > clock::Duration::zero() ? timeout : timeout_);
  s->Bind(call);
  error result;
  try {
    result = fn(*s);
  } catch (...) {
    cancel();
    Release(std::move(s), false);
    throw;
  }
  cancel();
  // A callback's error drops the state, since the script may have stopped halfway through changing
  // its globals.
  Release(std::move(s), result == nullptr);
  return result;
}

void Pool::Close() {
  std::vector<StatePtr> idle;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    if (!closed_) {
      closed_ = true;
      cancel_();
      idle.swap(idle_);
    }
  }
  idle.clear();
  tivane::platform::sync::MutexLock lock(mu_);
  // A callback that calls Close on its own pool would wait forever, because its own state is still
  // counted.
  drained_.wait(lock, [&]() REQUIRES(mu_) { return active_ == 0; });
}

std::size_t Pool::IdleCount() const {
  tivane::platform::sync::MutexLock lock(mu_);
  return idle_.size();
}

bool PushHandler(lua_State* L, const char* handler) {
  lua_getglobal(L, handler);
  if (lua_isfunction(L, -1)) return true;
  lua_pop(L, 1);
  return false;
}

Result<std::unique_ptr<Pool>> NewHandlerPool(const Context& ctx, ProgramPtr program,
                                             std::string handler, std::string missing,
                                             StateHook setup) {
  // Runs after the script's top level, so a script that does not define the handler already fails
  // in NewPool.
  StateHook init = [handler = std::move(handler), missing = std::move(missing)](State& s) -> error {
    if (!PushHandler(s.L(), handler.c_str())) return MakeError(missing);
    lua_pop(s.L(), 1);
    return nullptr;
  };
  auto factory = NewStateFactory(std::move(program), kScriptBuildLimit, kScriptStackSize,
                                 std::move(setup), std::move(init));
  return NewPool(ctx, kScriptCallLimit, std::move(factory));
}

}  // namespace korrin::common::lua
