#include "common/task/task.h"

#include <system_error>

#include "common/fiber/runtime.h"
#include "common/signal/chan.h"
#include "common/signal/semaphore/semaphore.h"
#include "common/signal/ticker.h"
#include "common/signal/waitable.h"

namespace korrin::common::task {
namespace {

// Shared with every function of one Run, so that a function ending after Run
// returned still finds it.
struct RunState {
  explicit RunState(std::size_t n) : tokens(n) {}
  signal::semaphore::Instance tokens;
  signal::Chan<error> errors{1};  // the first failure; later ones are dropped
};

constexpr clock::Duration kTrimAfter = std::chrono::seconds(1);

}  // namespace

const error& ErrNoTask() {
  static const error* const e = new error(MakeError("cannot start a task"));
  return *e;
}

error Run(const Context& ctx, std::vector<Function> functions) {
  const std::size_t n = functions.size();
  if (n == 0) return nullptr;
  auto st = std::make_shared<RunState>(n);
  for (Function& f : functions) {
    signal::Wait(st->tokens.Wait());
    try {
      Go([st, f = std::move(f)] {
        error err;
        try {
          err = f();
        } catch (const std::system_error&) {
          err = ErrNoTask();
        }
        if (err) {
          st->errors.TrySend(std::move(err));
          return;
        }
        st->tokens.Signal();
      });
    } catch (const std::system_error&) {
      return ErrNoTask();
    }
  }
  // The caller waits as long as its tasks run: a flow's whole life. A flow
  // that outlives kTrimAfter gives back the stack its set-up used; a short one
  // ends first, sparing the madvise, the TLB flush on every worker and the
  // page faults of the next fiber on this stack.
  signal::Ticker trim(clock::System(), kTrimAfter);
  for (std::size_t i = 0; i < n;) {
    switch (signal::Select({&st->errors.Receive(), &ctx.Done(), &st->tokens.Wait(), &trim})) {
      case 0:
        return st->errors.Receive().Take();
      case 1:
        return ctx.Err();
      case 2:
        ++i;  // one more success
        break;
      default:
        trim.Stop();
        fiber::ReleaseUnusedStack();
        break;
    }
  }
  return nullptr;
}

Function OnSuccess(Function first, Function second) {
  return [first = std::move(first), second = std::move(second)]() -> error {
    if (error err = first()) return err;
    return second();
  };
}

}  // namespace korrin::common::task
