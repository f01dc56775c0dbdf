#pragma once
// Waiting on a word, for threads and for the core's fibers alike. The mutex
// and condition variable of this folder park here, and so do the descriptor
// waits and sleeps of the libraries below the core: on a plain thread they
// block it (a futex, poll, a sleep); once the core's fiber runtime has
// installed its bridge, a fiber is suspended instead and its worker runs
// others.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tivane::platform::sync {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kForever = Deadline::max();

// How the fiber runtime takes part: its fibers suspend and are woken through
// these; every member is set.
struct FiberBridge {
  // The fiber running on this thread, or null on a plain thread.
  void* (*current)();
  // Marks the fiber as about to wait (not interruptible); the word names the wait.
  std::uint64_t (*begin_wait)(void* fiber);
  // Suspends until the wait is claimed or the deadline passes; true when claimed.
  bool (*suspend)(void* fiber, std::uint64_t word, Deadline deadline);
  // Ends the wait if nothing else has; the fiber cannot run until scheduled.
  bool (*claim)(void* fiber, std::uint64_t word);
  void (*schedule)(void* fiber);
  // poll and a sleep for the calling fiber.
  int (*poll)(pollfd* fds, nfds_t n, int timeout_ms);
  void (*sleep_until)(Deadline deadline);
  // Sets (or, with a null fn, clears) what the fiber's worker runs once the
  // fiber has stayed parked long enough to have its stack trimmed.
  void (*set_idle_release)(void* fiber, void (*fn)(void*), void* arg);
};

// Once, before the first fiber runs; the bridge lives as long as the process.
void InstallFiberBridge(const FiberBridge* bridge);
bool OnFiber();
// Names the running fiber, or the thread on a plain thread.
const void* CurrentWaiter();

enum class ParkResult : std::uint8_t { kWoken, kChanged, kTimedOut };

// Waits while *word holds expected (checked under the lot's lock, so that an
// Unpark after a change of the word is never lost). kChanged when it held
// something else already.
ParkResult Park(const std::atomic<std::uint32_t>* word, std::uint32_t expected,
                Deadline deadline = kForever);
// Wakes one waiter (or every waiter) of word; returns whether any was woken.
bool UnparkOne(const std::atomic<std::uint32_t>* word);
void UnparkAll(const std::atomic<std::uint32_t>* word);

// The futex calls under the thread waits: waits while *word is 0, false once
// the deadline (steady time) has passed; wakes up to count waiters.
bool FutexWaitZero(std::atomic<std::uint32_t>* word, Deadline deadline);
void FutexWake(std::atomic<std::uint32_t>* word, int count);

// While it lives on a fiber, that fiber's worker may call fn(arg), once, when
// the fiber has stayed parked for a long while (as its stack is trimmed): on
// the worker's thread, with the fiber still parked, so fn may give back only
// what the parked fiber alone uses, or what it can lock without waiting. A
// waiter that parks for a long time keeps no more than it needs to resume.
// Nothing on a plain thread. Scopes do not nest: an inner one clears the
// outer one's at its end.
class IdleRelease {
 public:
  IdleRelease(void (*fn)(void*), void* arg);
  ~IdleRelease();
  IdleRelease(const IdleRelease&) = delete;
  IdleRelease& operator=(const IdleRelease&) = delete;

 private:
  void* fiber_ = nullptr;
};

// poll(2), and sleeps, that suspend a fiber instead of blocking its worker.
int Poll(pollfd* fds, nfds_t n, int timeout_ms);
void SleepUntil(Deadline deadline);
template <class Rep, class Period>
void SleepFor(std::chrono::duration<Rep, Period> d) {
  if (d <= d.zero()) return;
  SleepUntil(std::chrono::steady_clock::now() +
             std::chrono::ceil<std::chrono::steady_clock::duration>(d));
}

}  // namespace tivane::platform::sync
