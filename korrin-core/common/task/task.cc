#include "common/task/task.h"

#include <system_error>

#include "common/signal/chan.h"
#include "common/signal/semaphore/semaphore.h"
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
  // The caller waits as long as its tasks run: a flow's whole life (its
  // worker gives back the stack its set-up used once it has waited a while).
  for (std::size_t i = 0; i < n;) {
    switch (signal::Select({&st->errors.Receive(), &ctx.Done(), &st->tokens.Wait()})) {
      case 0:
        return st->errors.Receive().Take();
      case 1:
        return ctx.Err();
      default:
        ++i;  // one more success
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
