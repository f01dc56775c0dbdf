#include "common/retry/retry.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors/errors.h"

namespace korrin::common::retry {
namespace {

void Sleep(clock::Clock& clk, clock::Duration d) {
  if (d <= clock::Duration::zero()) return;
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  auto t = clk.AfterFunc(d, [&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return fired; });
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
    if (errs.empty() || errs.back()->Error() != e->Error()) errs.push_back(e);
    Sleep(clock_, delay_(i));
  }
  std::string text = "[";
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i) text += " ";
    text += errs[i]->Error();
  }
  text += "]";
  return errors::New(text)->Base(ErrRetryFailed());
}

Strategy ExponentialBackoff(std::uint32_t attempts, clock::Duration step, clock::Clock& clk) {
  return Strategy(attempts, [step](std::uint32_t i) { return step * i; }, clk);
}

}  // namespace korrin::common::retry
