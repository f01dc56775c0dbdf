#include "common/fiber/runtime.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <mutex>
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

// The handler that was there before ours, for faults that are not a fiber's
// overflow: a sanitizer's report, or the default action and its core dump.
struct sigaction previous_segv {};

// Async-signal-safe formatting into a fixed buffer.
struct Line {
  char buf[256];
  std::size_t n = 0;
  void Put(const char* s) {
    while (*s != '\0' && n < sizeof buf) buf[n++] = *s++;
  }
  void Hex(std::uintptr_t v) {
    char d[2 + 2 * sizeof v];
    std::size_t i = sizeof d;
    do {
      d[--i] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    d[--i] = 'x';
    d[--i] = '0';
    while (i < sizeof d && n < sizeof buf) buf[n++] = d[i++];
  }
  void Dec(std::size_t v) {
    char d[24];
    std::size_t i = sizeof d;
    do {
      d[--i] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (i < sizeof d && n < sizeof buf) buf[n++] = d[i++];
  }
};

void Restore(const struct sigaction& act) { (void)::sigaction(SIGSEGV, &act, nullptr); }

// On the worker's alternate stack. A fault in the guard page of the fiber
// running on this thread is its stack overflowing: said so, and the process
// ends by the default action when the access is made again on return.
void OnSegv(int sig, siginfo_t* info, void* uc) {
  const int saved_errno = errno;
  const detail::Fiber* f = detail::CurrentFiber();
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (f != nullptr && f->stack.base != nullptr && info->si_code > 0) {
    const auto guard = reinterpret_cast<std::uintptr_t>(f->stack.base);
    if (addr >= guard && addr < guard + f->stack.guard) {
      Line l;
      l.Put("fiber stack overflow: fiber ");
      l.Hex(reinterpret_cast<std::uintptr_t>(f));
      l.Put(" on worker ");
      l.Dec(f->worker->Index());
      l.Put(" ran past its ");
      l.Dec(f->stack.Usable());
      l.Put("-byte stack into the guard page at ");
      l.Hex(guard);
      l.Put(" (fault at ");
      l.Hex(addr);
      l.Put(")\n");
      (void)!::write(STDERR_FILENO, l.buf, l.n);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      Restore(dfl);
      errno = saved_errno;
      return;
    }
  }
  // Not ours: as if this handler had never been installed.
  if ((previous_segv.sa_flags & SA_SIGINFO) != 0 && previous_segv.sa_sigaction != nullptr) {
    errno = saved_errno;
    previous_segv.sa_sigaction(sig, info, uc);
    return;
  }
  if (previous_segv.sa_handler != SIG_DFL && previous_segv.sa_handler != SIG_IGN) {
    errno = saved_errno;
    previous_segv.sa_handler(sig);
    return;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  Restore(dfl);
  // A fault is made again on return; a signal that was sent is sent again,
  // and arrives once this handler has returned.
  if (info->si_code <= 0) (void)::raise(sig);
  errno = saved_errno;
}

void WatchStackOverflow() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction act {};
    act.sa_sigaction = &OnSegv;
    act.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&act.sa_mask);
    (void)::sigaction(SIGSEGV, &act, &previous_segv);
  });
}

}  // namespace

Runtime::Runtime(Options opts)
    : opts_(opts),
      stacks_(opts.stack_size, opts.cached_stacks),
      offload_(opts.offload_threads, opts.offload_queue) {
  WatchStackOverflow();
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
  f->done_waiters.Wait([f]() REQUIRES(f->done_waiters) { return f->ended; }, kNoDeadline, false);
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
