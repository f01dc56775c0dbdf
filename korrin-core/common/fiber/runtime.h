#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/base/error_value.h"
#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/fiber/offload.h"
#include "common/fiber/stack.h"
#include "common/fiber/wait_list.h"

namespace korrin::common::fiber {

namespace detail {
struct Fiber;
class Worker;
}  // namespace detail

struct Options {
  // Worker threads; 0 for one per core the process may run on.
  std::size_t workers = 0;
  // Usable stack of each fiber, rounded up to pages, with a guard page below.
  // Virtual: a fiber keeps resident only the pages it has touched.
  std::size_t stack_size = 64 * 1024;
  // Fibers alive at once, at most. Each stack is two mappings, and the kernel
  // allows about 65,000 per process (vm.max_map_count).
  std::size_t max_fibers = 16 * 1024;
  // Stacks kept mapped for reuse after their fiber ended.
  std::size_t cached_stacks = 256;
  // A fiber that has not run for this long (up to twice it) gives back the
  // pages of its stack below its frame: a flow parked after its handshake or
  // a burst keeps only the depth of its wait. Steady time, whatever the clock.
  std::chrono::milliseconds trim_parked_after{1000};
  // Threads for calls with no readiness form, and calls queued for them at most.
  std::size_t offload_threads = 4;
  std::size_t offload_queue = 1024;
  // Timers and deadlines on this clock instead of steady time kept by each
  // worker; its driver (a fake clock's Advance) then fires them.
  clock::Clock* clock = nullptr;
};

// Refers to one fiber. Dropping it leaves the fiber running: the runtime owns
// every fiber until it ends, and its destructor waits for them all.
class FiberHandle {
 public:
  FiberHandle() = default;
  explicit operator bool() const { return f_ != nullptr; }

  // Waits until the fiber has ended: suspends the calling fiber, or blocks a
  // plain thread. Not interruptible, since the caller usually owns what the
  // fiber uses. A fiber must not join itself.
  void Join() const;
  // From any thread: the fiber's interruptible waits (descriptors, sleeps,
  // events) end with ErrInterrupted(), this one and every later one.
  void Interrupt() const;
  bool Done() const;
  // The same fiber.
  friend bool operator==(const FiberHandle&, const FiberHandle&) = default;

 private:
  friend class Runtime;
  friend FiberHandle Current();
  explicit FiberHandle(std::shared_ptr<detail::Fiber> f) : f_(std::move(f)) {}
  std::shared_ptr<detail::Fiber> f_;
};

// Fibers on a fixed set of worker threads. A fiber stays on the worker that
// started it; a wake-up from that worker is a switch in user space, from
// anywhere else a queue push and at most one eventfd write.
class Runtime {
 public:
  explicit Runtime(Options opts = {});
  // Interrupts every fiber and returns once all have ended. Must not run on
  // one of its own fibers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts fn on the caller's worker when called from one of this runtime's
  // fibers, else on the workers in turn. Refused with an error when the fiber
  // limit is reached, no stack can be mapped, or the runtime is ending; the
  // caller decides what to do and nothing else is affected.
  Result<FiberHandle> Spawn(std::function<void()> fn);
  Result<FiberHandle> SpawnOn(std::size_t worker, std::function<void()> fn);
  // As Spawn, but on the worker after the caller's: the other half of a flow,
  // so that the two run on two cores.
  Result<FiberHandle> SpawnBeside(std::function<void()> fn);

  std::size_t Workers() const { return workers_.size(); }
  // Fibers started and not yet ended.
  std::size_t Fibers() const { return fibers_.load(std::memory_order_acquire); }

 private:
  friend class detail::Worker;
  friend error Offload(std::function<void()> fn);
  void Ended(const detail::Stack& s);
  detail::OffloadPool& Offloads() { return offload_; }

  const Options opts_;
  detail::StackPool stacks_;
  std::atomic<std::size_t> fibers_{0};
  std::atomic<std::size_t> next_worker_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<detail::Worker>> workers_;
  // Last, so that it goes first: its calls' fibers have all ended by then.
  detail::OffloadPool offload_;
};

// "fiber limit reached"
const error& ErrFiberLimit();
// "fiber runtime is stopping"
const error& ErrStopping();

// True on a fiber of any runtime.
bool OnFiber();
// True on a fiber whose runtime keeps steady time (no injected clock), so that
// its waits' deadlines are the system clock's points.
bool OnSteadyFiber();
// The index of the worker the caller runs on (below its runtime's Workers()),
// or none on a plain thread.
std::optional<std::size_t> CurrentWorkerIndex();
// The calling fiber; empty on a plain thread.
FiberHandle Current();
// The runtime of the calling fiber; null on a plain thread.
Runtime* CurrentRuntime();
// Lets the worker run its other ready fibers and poll, then goes on. On a
// plain thread, std::this_thread::yield.
void Yield();

}  // namespace korrin::common::fiber
