#include "common/fiber/runtime.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <thread>

#include "common/fiber/switch.h"
#include "common/fiber/worker.h"

namespace korrin::common::fiber {

namespace ctx = boost::context::detail;

namespace detail {
void FiberEntry(ctx::transfer_t t);
}

const error& ErrFiberLimit() {
  static const error* const e = new error(MakeError("fiber limit reached"));
  return *e;
}

const error& ErrStopping() {
  static const error* const e = new error(MakeError("fiber runtime is stopping"));
  return *e;
}

namespace {

// One per core the process may run on: under taskset, a container's cpuset
// or a unit's CPUAffinity that is fewer than the machine has, and workers
// past it only take turns on the same cores.
std::size_t WorkerCount(std::size_t asked) {
  if (asked != 0) return asked;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

Runtime::Runtime(Options opts)
    : opts_(opts),
      stacks_(opts.stack_size, opts.cached_stacks),
      offload_(opts.offload_threads, opts.offload_queue) {
  std::size_t n = WorkerCount(opts.workers);
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    workers_.push_back(std::make_unique<detail::Worker>(*this, i, opts.clock, opts.trim_parked_after));
  for (auto& w : workers_) w->Start();
}

Runtime::~Runtime() {
  assert(CurrentRuntime() != this && "a runtime cannot end on its own fiber");
  stopping_.store(true, std::memory_order_seq_cst);
  for (auto& w : workers_) w->Stop();
  for (auto& w : workers_) w->Join();
}

Result<FiberHandle> Runtime::Spawn(std::function<void()> fn) {
  detail::Worker* here = detail::CurrentWorker();
  if (here != nullptr && &here->Owner() == this) return SpawnOn(here->Index(), std::move(fn));
  return SpawnOn(next_worker_.fetch_add(1, std::memory_order_relaxed) % workers_.size(),
                 std::move(fn));
}

Result<FiberHandle> Runtime::SpawnBeside(std::function<void()> fn) {
  detail::Worker* here = detail::CurrentWorker();
  if (here != nullptr && &here->Owner() == this) return SpawnOn(here->Index() + 1, std::move(fn));
  return Spawn(std::move(fn));
}

Result<FiberHandle> Runtime::SpawnOn(std::size_t index, std::function<void()> fn) {
  detail::Worker& w = *workers_[index % workers_.size()];
  // Counted before the stop check, so that a stopping worker waits for it.
  w.AddLive();
  if (stopping_.load(std::memory_order_seq_cst)) {
    w.DropLive();
    return ErrStopping();
  }
  if (fibers_.fetch_add(1, std::memory_order_acq_rel) >= opts_.max_fibers) {
    fibers_.fetch_sub(1, std::memory_order_acq_rel);
    w.DropLive();
    return ErrFiberLimit();
  }
  Result<detail::Stack> stack = stacks_.Acquire();
  if (!stack.ok()) {
    fibers_.fetch_sub(1, std::memory_order_acq_rel);
    w.DropLive();
    return stack.err();
  }
  auto f = std::make_shared<detail::Fiber>();
  f->worker = &w;
  f->fn = std::move(fn);
  f->stack = *stack;
  f->ctx = ctx::make_fcontext(f->stack.Top(), f->stack.Usable(), &detail::FiberEntry);
  f->tsan = detail::TsanCreate();
  f->self = f;
  detail::Schedule(f.get());
  return FiberHandle(std::move(f));
}

void Runtime::Ended(const detail::Stack& s) {
  stacks_.Release(s);
  fibers_.fetch_sub(1, std::memory_order_acq_rel);
}

void FiberHandle::Join() const {
  assert(f_ && f_.get() != detail::CurrentFiber() && "a fiber cannot join itself");
  detail::Fiber* f = f_.get();
  f->done_waiters.Wait([f] { return f->ended; }, kNoDeadline, false);
}

void FiberHandle::Interrupt() const {
  if (f_) f_->Interrupt();
}

bool FiberHandle::Done() const { return f_ && f_->ended_flag.load(std::memory_order_acquire); }

bool OnFiber() { return detail::CurrentFiber() != nullptr; }

std::optional<std::size_t> CurrentWorkerIndex() {
  detail::Worker* w = detail::CurrentWorker();
  if (w == nullptr) return std::nullopt;
  return w->Index();
}

bool OnSteadyFiber() {
  detail::Fiber* f = detail::CurrentFiber();
  return f != nullptr && f->worker->Steady();
}

FiberHandle Current() {
  detail::Fiber* f = detail::CurrentFiber();
  return f != nullptr ? FiberHandle(f->self) : FiberHandle();
}

Runtime* CurrentRuntime() {
  detail::Fiber* f = detail::CurrentFiber();
  return f != nullptr ? &f->worker->Owner() : nullptr;
}

void Yield() {
  detail::Fiber* f = detail::CurrentFiber();
  if (f == nullptr) {
    std::this_thread::yield();
    return;
  }
  f->worker->PushLocal(f);
  f->worker->SwitchOut();
}

}  // namespace korrin::common::fiber
