#pragma once

#include <boost/context/detail/fcontext.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock/clock.h"
#include "common/fiber/stack.h"
#include "common/fiber/wait_list.h"

namespace korrin::common::fiber {
class Runtime;
}

namespace korrin::common::fiber::detail {

class Worker;

// One fiber. Its owner worker alone runs it, switches it and touches the
// fields marked "owner's"; others reach it only through the atomics.
struct Fiber {
  // Bit 0: suspended in a wait a waker may end; bit 1: an interrupt may end
  // it too; the bits above count the waits, so that a late waker of an
  // earlier wait cannot end a later one.
  static constexpr std::uint64_t kWaiting = 1;
  static constexpr std::uint64_t kInterruptible = 2;

  Worker* worker = nullptr;
  std::function<void()> fn;  // owner's; destroyed on the fiber when it returns
  Stack stack;
  boost::context::detail::fcontext_t ctx = nullptr;  // owner's
  void* tsan = nullptr;
  std::atomic<std::uint64_t> wait_word{0};
  std::atomic<bool> interrupted{false};
  // Written by whoever claimed the wait, read by the fiber once it runs again:
  // the run queue hand-off orders the two.
  WakeReason reason = WakeReason::kWoken;
  bool finished = false;        // owner's
  std::uint8_t idle_sweeps = 0;  // owner's: stack sweeps since it last ran
  // Owner's: run by the sweep that trims a parked fiber (sync::IdleRelease).
  void (*idle_release)(void*) = nullptr;
  void* idle_release_arg = nullptr;
  bool adopted = false;         // owner's: in the worker's live list
  Fiber* next = nullptr;        // run queues (owner's, or under the remote queue's mutex)
  Fiber* live_prev = nullptr;   // owner's
  Fiber* live_next = nullptr;   // owner's
  std::shared_ptr<Fiber> self;  // the runtime's reference until the fiber ends
  WaitList done_waiters;
  bool ended GUARDED_BY(done_waiters) = false;
  std::atomic<bool> ended_flag{false};

  // Ends the wait given by word with reason r when no one else has.
  bool TryClaim(std::uint64_t word, WakeReason r) {
    std::uint64_t expected = word;
    if (!wait_word.compare_exchange_strong(expected, word & ~(kWaiting | kInterruptible),
                                           std::memory_order_acq_rel))
      return false;
    reason = r;
    return true;
  }
  // Any thread: marks the fiber interrupted and ends an interruptible wait it is in.
  void Interrupt();
};

// A first-in first-out list of fibers linked through Fiber::next.
struct FiberQueue {
  Fiber* head = nullptr;
  Fiber* tail = nullptr;
  void Push(Fiber* f) {
    f->next = nullptr;
    if (tail != nullptr) {
      tail->next = f;
    } else {
      head = f;
    }
    tail = f;
  }
  Fiber* Pop() {
    Fiber* f = head;
    if (f != nullptr) {
      head = f->next;
      if (head == nullptr) tail = nullptr;
    }
    return f;
  }
};

// A fiber waiting for a descriptor, named by its epoll registration.
struct FdWaiter {
  Fiber* fiber = nullptr;
  std::uint64_t word = 0;
  std::uint32_t events = 0;  // what epoll reported, once woken
  // On the worker, for an event of this registration.
  static void Ready(void* self, std::uint32_t events);
};

// Makes a claimed fiber runnable on its worker: a queue push on the same
// worker, a push and at most one eventfd write from anywhere else.
void Schedule(Fiber* f);

// A worker thread: a run queue, an epoll reactor, timers, and an eventfd by
// which other threads wake it.
class Worker {
 public:
  Worker(Runtime& rt, std::size_t index, clock::Clock* injected,
         std::chrono::milliseconds trim_parked_after);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Start();
  // Asks the worker to interrupt its fibers and end once none is left.
  void Stop();
  void Join();

  // From the worker's own thread.
  void PushLocal(Fiber* f);
  // From any other thread.
  void PushRemote(Fiber* f);
  // From a fiber of this worker: back to the scheduler until resumed.
  void SwitchOut();
  // A fiber counted before its push, so that the worker does not end under it.
  void AddLive() { live_.fetch_add(1, std::memory_order_seq_cst); }
  // Undoes AddLive for a fiber that was never pushed.
  void DropLive();

  clock::TimerQueue& Timers() { return injected_ != nullptr ? injected_->Timers() : timers_; }
  TimePoint Now();
  // Keeps steady time itself: no clock was injected.
  bool Steady() const { return injected_ == nullptr; }
  int Epoll() const { return epoll_; }
  // Unique in the process, unlike the address of a worker that ended.
  std::uint64_t Id() const { return id_; }
  std::size_t Index() const { return index_; }
  Runtime& Owner() { return rt_; }
  std::size_t Live() const { return live_.load(std::memory_order_acquire); }

 private:
  void Loop();
  void TakeRemote();
  bool RemotePending();
  void FireTimers();
  int PollTimeout();
  void Poll(int timeout_ms);
  void RunReady();
  void Run(Fiber* f);
  void End(Fiber* f);
  void Adopt(Fiber* f);
  void InterruptAll();
  void Poke();
  bool ShouldWake();
  // Every trim period while some fiber ran since it was last trimmed: a
  // fiber that ran in none of the last two periods gives back its stack
  // below its frame.
  void SweepStacks();
  int CapForSweep(int timeout_ms) const;

  Runtime& rt_;
  const std::size_t index_;
  const std::uint64_t id_;
  clock::Clock* const injected_;
  clock::TimerQueue timers_;  // driven by this worker when no clock is injected
  int epoll_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;

  // Owner's.
  FiberQueue ready_;
  std::size_t ready_count_ = 0;
  Fiber* live_head_ = nullptr;
  bool stop_seen_ = false;
  const std::chrono::milliseconds trim_period_;
  bool trim_pending_ = false;  // a fiber ran that the sweeps have not trimmed since
  std::chrono::steady_clock::time_point next_sweep_{};
  int busy_passes_ = 0;
  boost::context::detail::fcontext_t sched_ctx_ = nullptr;
  void* sched_tsan_ = nullptr;
  const void* sched_bottom_ = nullptr;
  std::size_t sched_size_ = 0;

  tivane::platform::sync::ThreadMutex remote_mu_;
  FiberQueue remote_ GUARDED_BY(remote_mu_);

  std::atomic<bool> sleeping_{false};  // in epoll_wait, or about to be
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> live_{0};  // fibers spawned here and not yet ended

  friend void FiberEntry(boost::context::detail::transfer_t t);
};

// The worker whose thread this is, null elsewhere.
Worker* CurrentWorker();

}  // namespace korrin::common::fiber::detail
