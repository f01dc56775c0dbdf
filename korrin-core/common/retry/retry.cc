/*
 * Runs a function repeatedly until it succeeds, its attempts run out or a context ends, waiting on
 * an injected clock between tries. Failures are gathered into one bracketed text, and the reason
 * for giving up becomes the inner error of the result.
 */
#include "common/retry/retry.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/signal/done/done.h"
#include "common/signal/waitable.h"
#include "platform/sync/sync.h"

namespace korrin::common::retry {
namespace {

void Sleep(clock::Clock& clk, clock::Duration d) {
  if (d <= clock::Duration::zero()) return;
  tivane::platform::sync::Mutex mu;
  tivane::platform::sync::CondVar cv;
  bool fired = false;
  auto t = clk.AfterFunc(d, [&] {
    // Notifying under the lock keeps the waiter from returning and destroying cv while the
    // callback still uses it.
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return fired; });
}

// False when ctx ended first.
bool SleepUnlessDone(clock::Clock& clk, clock::Duration d, const Context& ctx) {
  // Checked before the zero-delay shortcut, so an ended context stops the retries even without a
  // wait.
  if (ctx.Err()) return false;
  if (d <= clock::Duration::zero()) return true;
  auto fired = signal::done::New();
  auto t = clk.AfterFunc(d, [fired] { fired->Close(); });
  // Index 1 is the timer; otherwise ctx ended first and the timer is stopped.
  if (signal::Select({&ctx.Done(), &fired->Wait()}) == 1) return true;
  t->Stop();
  return false;
}

std::string ListText(const std::vector<error>& errs) {
  std::string text = "[";
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i) text += " ";
    text += errs[i]->Error();
  }
  return text + "]";
}

}  // namespace

const error& ErrRetryFailed() {
  static const error* const e = new error(errors::New("all retry attempts failed"));
  return *e;
}

error Strategy::On(const std::function<error()>& fn) const {
  std::vector<error> errs;
  for (std::uint32_t i = 0; i < attempts_; ++i) {
    error e = fn();
    if (!e) return nullptr;
    // Only neighbouring repeats are dropped: failures a, a, b, a are listed as [a b a].
    if (errs.empty() || errs.back()->Error() != e->Error()) errs.push_back(e);
    Sleep(clock_, delay_(i));
  }
  return errors::New(ListText(errs))->Base(ErrRetryFailed());
}

error Strategy::On(const Context& ctx, const std::function<error()>& fn) const {
  std::vector<error> errs;
  for (std::uint32_t i = 0; i < attempts_; ++i) {
    // A context that ended before the first attempt gives "[]" around its error, and fn is not
    // called.
    if (error c = ctx.Err()) return errors::New(ListText(errs))->Base(c);
    error e = fn();
    if (!e) return nullptr;
    if (errs.empty() || errs.back()->Error() != e->Error()) errs.push_back(e);
    if (!SleepUnlessDone(clock_, delay_(i), ctx))
      return errors::New(ListText(errs))->Base(ctx.Err());
  }
  return errors::New(ListText(errs))->Base(ErrRetryFailed());
}

Strategy ExponentialBackoff(std::uint32_t attempts, clock::Duration step, clock::Clock& clk) {
  // Three failed attempts with a 200 ms step wait 0, 200 and 400 ms.
  return Strategy(attempts, [step](std::uint32_t i) { return step * i; }, clk);
}

}  // namespace korrin::common::retry
