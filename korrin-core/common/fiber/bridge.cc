// The fibers' side of platform/sync: its mutexes, condition variables,
// descriptor waits and sleeps suspend a fiber instead of blocking its worker.
#include <poll.h>

#include <cerrno>

#include "common/fiber/wait.h"
#include "common/fiber/worker.h"
#include "platform/sync/park.h"

namespace korrin::common::fiber::detail {
namespace {

namespace sync = tivane::platform::sync;

// Steady time to the fiber's clock, which tests may drive by hand.
TimePoint OnFiberClock(Fiber* f, sync::Deadline d) {
  if (d == sync::kForever) return kNoDeadline;
  return f->worker->Now() + (d - std::chrono::steady_clock::now());
}

void* BridgeCurrent() { return CurrentFiber(); }

std::uint64_t BridgeBeginWait(void* f) { return BeginWait(static_cast<Fiber*>(f), false); }

bool BridgeSuspend(void* p, std::uint64_t word, sync::Deadline d) {
  auto* f = static_cast<Fiber*>(p);
  return Suspend(f, word, OnFiberClock(f, d)) == WakeReason::kWoken;
}

bool BridgeClaim(void* f, std::uint64_t word) {
  return static_cast<Fiber*>(f)->TryClaim(word, WakeReason::kWoken);
}

void BridgeSchedule(void* f) { Schedule(static_cast<Fiber*>(f)); }

int BridgePoll(pollfd* fds, nfds_t n, int timeout_ms) {
  // A look without a wait needs no registration.
  if (timeout_ms == 0) return ::poll(fds, n, 0);
  Fiber* f = CurrentFiber();
  TimePoint deadline = kNoDeadline;
  if (timeout_ms >= 0) deadline = f->worker->Now() + std::chrono::milliseconds(timeout_ms);
  Result<int> r = WaitFds(fds, n, deadline, false);
  if (r.ok()) return r.value();
  if (Is(r.err(), ErrTimedOut())) return 0;
  errno = EINTR;
  return -1;
}

void BridgeSleepUntil(sync::Deadline d) {
  Fiber* f = CurrentFiber();
  // Nothing wakes it but its deadline.
  Suspend(f, BeginWait(f, false), OnFiberClock(f, d));
}

// Only the fiber itself sets it, and its worker reads it while the fiber is
// parked: the two never run at once.
void BridgeSetIdleRelease(void* p, void (*fn)(void*), void* arg) {
  auto* f = static_cast<Fiber*>(p);
  f->idle_release = fn;
  f->idle_release_arg = arg;
}

const sync::FiberBridge kBridge{BridgeCurrent,    BridgeBeginWait,     BridgeSuspend,
                                BridgeClaim,      BridgeSchedule,      BridgePoll,
                                BridgeSleepUntil, BridgeSetIdleRelease};

[[maybe_unused]] const bool kInstalled = [] {
  sync::InstallFiberBridge(&kBridge);
  return true;
}();

}  // namespace
}  // namespace korrin::common::fiber::detail
