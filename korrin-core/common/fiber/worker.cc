#include "common/fiber/worker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "common/fiber/fd_watch.h"
#include "common/fiber/runtime.h"
#include "common/fiber/switch.h"

namespace korrin::common::fiber::detail {

namespace ctx = boost::context::detail;

namespace {

thread_local Worker* tls_worker = nullptr;
thread_local Fiber* tls_fiber = nullptr;

// Events taken from epoll per pass.
constexpr int kEventBatch = 128;
// Passes over a non-empty run queue between two polls.
constexpr int kBusyPassesPerPoll = 16;

std::atomic<std::uint64_t> next_worker_id{1};

[[noreturn]] void Fatal(const char* what) {
  std::perror(what);
  std::abort();
}

// The runtime sits below the log: the line goes to stderr, where the
// program's own faults go. The flows' handlers catch their faults first and
// log them with the flow's destination; this is for the rest.
void LogEscaped(const char* what) {
  std::fprintf(stderr, "fiber ended by an exception: %s\n", what);
}

}  // namespace

Worker* CurrentWorker() { return tls_worker; }
Fiber* CurrentFiber() { return tls_fiber; }

void Fiber::Interrupt() {
  interrupted.store(true, std::memory_order_seq_cst);
  // Paired with the fiber's check after it published its wait: either it sees
  // the flag, or this sees its wait.
  std::uint64_t w = wait_word.load(std::memory_order_seq_cst);
  if ((w & (kWaiting | kInterruptible)) == (kWaiting | kInterruptible) &&
      TryClaim(w, WakeReason::kInterrupted))
    Schedule(this);
}

void Schedule(Fiber* f) {
  Worker* w = f->worker;
  if (tls_worker == w) {
    w->PushLocal(f);
  } else {
    w->PushRemote(f);
  }
}

std::uint64_t BeginWait(Fiber* f, bool interruptible) {
  std::uint64_t w = f->wait_word.load(std::memory_order_relaxed);
  w = ((w | Fiber::kWaiting | Fiber::kInterruptible) + 1) | Fiber::kWaiting |
      (interruptible ? Fiber::kInterruptible : 0);
  f->wait_word.store(w, std::memory_order_seq_cst);
  return w;
}

WakeReason Suspend(Fiber* f, std::uint64_t word, TimePoint deadline) {
  Worker* w = f->worker;
  if ((word & Fiber::kInterruptible) != 0 && f->interrupted.load(std::memory_order_seq_cst)) {
    if (f->TryClaim(word, WakeReason::kInterrupted)) return f->reason;
  } else if (deadline != kNoDeadline && deadline <= w->Now()) {
    if (f->TryClaim(word, WakeReason::kTimedOut)) return f->reason;
  }
  // A claim by someone else has scheduled the fiber already: it still switches
  // out, to be resumed from that queue.
  clock::TimerHandle timer;
  clock::TimerQueue* timers = nullptr;
  if (deadline != kNoDeadline && f->wait_word.load(std::memory_order_acquire) == word) {
    timers = &w->Timers();
    timer = timers->Arm(deadline, [f, word] {
      if (f->TryClaim(word, WakeReason::kTimedOut)) Schedule(f);
    });
    // A full timer table cannot keep the deadline: the wait ends as if it passed.
    if (!timer && f->TryClaim(word, WakeReason::kTimedOut)) return f->reason;
  }
  w->SwitchOut();
  if (timer) timers->Cancel(timer);
  return f->reason;
}

void FdWaiter::Ready(void* self, std::uint32_t events) {
  auto* n = static_cast<FdWaiter*>(self);
  // Kept even when another registration of the same wait claimed it first:
  // the fiber cannot have run, and so left, before this batch ends.
  n->events = events;
  if (!n->fiber->TryClaim(n->word, WakeReason::kWoken)) return;
  n->fiber->worker->PushLocal(n->fiber);
}

bool WakeFiber(Fiber* f, std::uint64_t word) {
  if (!f->TryClaim(word, WakeReason::kWoken)) return false;
  Schedule(f);
  return true;
}

void FiberEntry(ctx::transfer_t t) {
  auto* f = static_cast<Fiber*>(t.data);
  Worker* w = f->worker;
  w->sched_ctx_ = t.fctx;
  AsanFinishSwitch(nullptr, &w->sched_bottom_, &w->sched_size_);
  // An exception has no caller to reach on a fiber: it ends this fiber alone,
  // with a line in the log, and the worker goes on.
  try {
    f->fn();
  } catch (const std::exception& e) {
    LogEscaped(e.what());
  } catch (...) {
    LogEscaped("(not a std::exception)");
  }
  f->fn = nullptr;
  f->finished = true;
  AsanStartSwitch(nullptr, w->sched_bottom_, w->sched_size_);
  TsanSwitch(w->sched_tsan_);
  ctx::jump_fcontext(w->sched_ctx_, nullptr);
  std::abort();  // an ended fiber is never resumed
}

Worker::Worker(Runtime& rt, std::size_t index, clock::Clock* injected,
               std::chrono::milliseconds trim_parked_after)
    : rt_(rt),
      index_(index),
      id_(next_worker_id.fetch_add(1, std::memory_order_relaxed)),
      injected_(injected),
      trim_period_(trim_parked_after) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) Fatal("epoll_create1");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) Fatal("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) Fatal("epoll_ctl eventfd");
}

Worker::~Worker() {
  ::close(wake_fd_);
  ::close(epoll_);
}

void Worker::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void Worker::Stop() {
  stop_.store(true, std::memory_order_seq_cst);
  Poke();
}

void Worker::Join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::DropLive() {
  live_.fetch_sub(1, std::memory_order_seq_cst);
  Poke();
}

TimePoint Worker::Now() {
  return injected_ != nullptr ? injected_->Now() : std::chrono::steady_clock::now();
}

void Worker::PushLocal(Fiber* f) {
  if (!f->adopted) Adopt(f);
  ready_.Push(f);
  ++ready_count_;
}

void Worker::PushRemote(Fiber* f) {
  {
    tivane::platform::sync::ThreadMutexLock lock(remote_mu_);
    remote_.Push(f);
  }
  Poke();
}

void Worker::Poke() {
  // Paired with the worker's store before its last check: either it sees the
  // push, or this sees it asleep. One write per sleep.
  if (sleeping_.load(std::memory_order_seq_cst) &&
      sleeping_.exchange(false, std::memory_order_seq_cst)) {
    std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void Worker::TakeRemote() {
  FiberQueue taken;
  {
    tivane::platform::sync::ThreadMutexLock lock(remote_mu_);
    taken = std::exchange(remote_, {});
  }
  while (Fiber* f = taken.Pop()) PushLocal(f);
}

bool Worker::RemotePending() {
  tivane::platform::sync::ThreadMutexLock lock(remote_mu_);
  return remote_.head != nullptr;
}

void Worker::Adopt(Fiber* f) {
  f->adopted = true;
  f->live_prev = nullptr;
  f->live_next = live_head_;
  if (live_head_ != nullptr) live_head_->live_prev = f;
  live_head_ = f;
  // Spawned after the stop was seen: it starts interrupted like the rest.
  if (stop_seen_) f->interrupted.store(true, std::memory_order_seq_cst);
}

void Worker::InterruptAll() {
  for (Fiber* f = live_head_; f != nullptr; f = f->live_next) f->Interrupt();
}

void Worker::FireTimers() {
  if (injected_ != nullptr) return;  // the clock's driver fires them
  TimePoint now = Now();
  while (auto due = timers_.Take(now)) timers_.Run(*due);
}

int Worker::PollTimeout() {
  if (injected_ != nullptr) return CapForSweep(-1);
  auto next = timers_.NextDue();
  if (!next) return CapForSweep(-1);
  auto left = *next - Now();
  if (left <= Duration::zero()) return 0;
  // Rounded up: waking a little late is harmless, waking early spins.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return CapForSweep(ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms));
}

int Worker::CapForSweep(int timeout_ms) const {
  if (!trim_pending_) return timeout_ms;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(next_sweep_ -
                                                           std::chrono::steady_clock::now())
                  .count();
  if (left <= 0) return 0;
  return timeout_ms < 0 || left < timeout_ms ? static_cast<int>(left) : timeout_ms;
}

void Worker::SweepStacks() {
  const auto now = std::chrono::steady_clock::now();
  if (!trim_pending_ || now < next_sweep_) return;
  next_sweep_ = now + trim_period_;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  trim_pending_ = false;
  for (Fiber* f = live_head_; f != nullptr; f = f->live_next) {
    if (f->idle_sweeps >= 2) continue;  // trimmed, and not run since
    // Not run through a whole period: its saved context is the top of what
    // its stack uses, and nothing runs it while this worker is here. The
    // page holding the context stays.
    if (++f->idle_sweeps < 2) {
      trim_pending_ = true;
      continue;
    }
    const auto sp = reinterpret_cast<std::uintptr_t>(f->ctx);
    const auto bottom = reinterpret_cast<std::uintptr_t>(f->stack.Bottom());
    const std::uintptr_t end = sp & ~(page - 1);
    if (sp != 0 && end > bottom)
      (void)::madvise(reinterpret_cast<void*>(bottom), end - bottom, MADV_DONTNEED);
    if (auto* release = std::exchange(f->idle_release, nullptr)) release(f->idle_release_arg);
  }
}

bool Worker::ShouldWake() {
  if (stop_.load(std::memory_order_seq_cst) && !stop_seen_) return true;
  if (stop_seen_ && live_.load(std::memory_order_seq_cst) == 0) return true;
  return RemotePending();
}

void Worker::Poll(int timeout_ms) {
  if (timeout_ms != 0) {
    sleeping_.store(true, std::memory_order_seq_cst);
    if (ShouldWake()) {
      sleeping_.store(false, std::memory_order_relaxed);
      timeout_ms = 0;
    }
  }
  epoll_event events[kEventBatch];
  int n = ::epoll_wait(epoll_, events, kEventBatch, timeout_ms);
  sleeping_.store(false, std::memory_order_relaxed);
  if (n < 0) {
    if (errno == EINTR) return;
    Fatal("epoll_wait");
  }
  for (int i = 0; i < n; ++i) {
    const std::uint64_t key = events[i].data.u64;
    if (key == 0) {
      std::uint64_t v;
      while (::read(wake_fd_, &v, sizeof v) < 0 && errno == EINTR) {
      }
      continue;
    }
    // A lasting registration's key has its low bit set; a one-shot wait's is
    // the address of its FdWaiter.
    if ((key & 1) != 0) {
      FdWatch::Ready(key, events[i].events);
    } else {
      FdWaiter::Ready(events[i].data.ptr, events[i].events);
    }
  }
}

void Worker::RunReady() {
  // Only those ready now: a fiber that yields runs again after the next poll.
  for (std::size_t n = ready_count_; n > 0; --n) {
    Fiber* f = ready_.Pop();
    --ready_count_;
    Run(f);
  }
}

void Worker::Run(Fiber* f) {
  f->idle_sweeps = 0;
  if (!trim_pending_) {
    trim_pending_ = true;
    next_sweep_ = std::chrono::steady_clock::now() + trim_period_;
  }
  tls_fiber = f;
  void* save = nullptr;
  AsanStartSwitch(&save, f->stack.Bottom(), f->stack.Usable());
  TsanSwitch(f->tsan);
  ctx::transfer_t t = ctx::jump_fcontext(f->ctx, f);
  AsanFinishSwitch(save, nullptr, nullptr);
  tls_fiber = nullptr;
  if (f->finished) {
    End(f);
  } else {
    f->ctx = t.fctx;
  }
}

void Worker::SwitchOut() {
  void* save = nullptr;
  AsanStartSwitch(&save, sched_bottom_, sched_size_);
  TsanSwitch(sched_tsan_);
  ctx::transfer_t t = ctx::jump_fcontext(sched_ctx_, nullptr);
  sched_ctx_ = t.fctx;
  AsanFinishSwitch(save, &sched_bottom_, &sched_size_);
}

void Worker::End(Fiber* f) {
  if (f->live_prev != nullptr) {
    f->live_prev->live_next = f->live_next;
  } else {
    live_head_ = f->live_next;
  }
  if (f->live_next != nullptr) f->live_next->live_prev = f->live_prev;
  TsanDestroy(f->tsan);
  f->tsan = nullptr;
  rt_.Ended(f->stack);
  f->stack = {};
  f->done_waiters.WakeAll([f]() REQUIRES(f->done_waiters) {
    f->ended = true;
    f->ended_flag.store(true, std::memory_order_release);
  });
  std::shared_ptr<Fiber> self = std::move(f->self);
  live_.fetch_sub(1, std::memory_order_seq_cst);
}

void Worker::Loop() {
  SignalStack signal_stack;  // a stack overflow is reported on it
  tls_worker = this;
  sched_tsan_ = TsanCurrent();
  for (;;) {
    TakeRemote();
    if (!stop_seen_ && stop_.load(std::memory_order_seq_cst)) {
      stop_seen_ = true;
      InterruptAll();
    }
    FireTimers();
    if (ready_.head == nullptr && stop_seen_ && live_.load(std::memory_order_seq_cst) == 0) break;
    // With fibers ready, the reactor is asked only every few passes: a poll
    // is a system call, a switch is not.
    const bool busy = ready_.head != nullptr;
    if (!busy || ++busy_passes_ >= kBusyPassesPerPoll) {
      busy_passes_ = 0;
      if (!busy) SweepStacks();
      Poll(busy ? 0 : PollTimeout());
      FireTimers();
    }
    RunReady();
  }
  tls_worker = nullptr;
}

}  // namespace korrin::common::fiber::detail
