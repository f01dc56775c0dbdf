#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/sync/mutex.h"

namespace korrin::common::clock {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A move-only void() callable kept inline, so that arming a timer allocates
// nothing. Captures larger than kCapacity do not compile: capture a pointer
// (or a std::function, which fits) instead.
class TimerCallback {
 public:
  static constexpr std::size_t kCapacity = 48;

  TimerCallback() = default;
  template <class F, class D = std::decay_t<F>>
    requires(!std::is_same_v<D, TimerCallback> && std::is_invocable_r_v<void, D&>)
  TimerCallback(F&& f) {  // NOLINT: implicit, like std::function
    static_assert(sizeof(D) <= kCapacity && alignof(D) <= alignof(std::max_align_t),
                  "timer callback too large to keep inline: capture a pointer");
    static_assert(std::is_nothrow_move_constructible_v<D>, "timer callback must move without throwing");
    ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
    ops_ = &kOps<D>;
  }
  TimerCallback(TimerCallback&& o) noexcept { Take(o); }
  TimerCallback& operator=(TimerCallback&& o) noexcept {
    if (this != &o) {
      Reset();
      Take(o);
    }
    return *this;
  }
  TimerCallback(const TimerCallback&) = delete;
  TimerCallback& operator=(const TimerCallback&) = delete;
  ~TimerCallback() { Reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  void operator()() { ops_->call(buf_); }
  void Reset() {
    if (const Ops* o = std::exchange(ops_, nullptr)) o->destroy(buf_);
  }

 private:
  struct Ops {
    void (*call)(void*);
    void (*move)(void* dst, void* src);  // leaves src destroyed
    void (*destroy)(void*);
  };
  template <class D>
  static constexpr Ops kOps = {
      [](void* p) { (*static_cast<D*>(p))(); },
      [](void* dst, void* src) {
        ::new (dst) D(std::move(*static_cast<D*>(src)));
        static_cast<D*>(src)->~D();
      },
      [](void* p) { static_cast<D*>(p)->~D(); },
  };

  void Take(TimerCallback& o) noexcept {
    if (o.ops_) {
      o.ops_->move(buf_, o.buf_);
      ops_ = std::exchange(o.ops_, nullptr);
    }
  }

  alignas(std::max_align_t) unsigned char buf_[kCapacity];
  const Ops* ops_ = nullptr;
};

// Names one arming of a timer. It goes stale once the timer has fired and its
// callback has finished, or was cancelled; stale handles are refused, also
// after their slot has been reused.
// Eight-byte aligned so that a std::atomic<TimerHandle> is lock-free on every compiler.
struct alignas(8) TimerHandle {
  std::uint32_t slot = UINT32_MAX;
  std::uint32_t gen = 0;
  explicit operator bool() const { return slot != UINT32_MAX; }
  friend bool operator==(const TimerHandle&, const TimerHandle&) = default;
};

// One-shot timers in a slab of slots with a min-heap of deadlines: arm, re-arm
// and cancel are O(log n) under one mutex, and allocate nothing once the slab
// and heap have grown to the number of live timers. Timers due at the same
// time fire in the order they were (re)armed.
//
// Callbacks never run under the table's lock, so a callback may arm, re-arm
// and cancel any timer, its own included. They run on the thread that drives
// the table (the system clock's timer thread, or the thread advancing a fake
// clock), one at a time per driver, and must be short.
class TimerQueue {
 public:
  // Live timers (armed or running) at most: a bound on the slab, about 100
  // bytes a slot, allocated in chunks as it fills.
  static constexpr std::size_t kMaxTimers = std::size_t{1} << 20;
  static constexpr std::size_t kChunkSlots = 1024;

  explicit TimerQueue(std::size_t max_timers = kMaxTimers);
  // Callbacks of timers still armed are destroyed unrun. The driver must have
  // stopped: no callback may be running.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Arms a one-shot timer. An empty handle when the table is full.
  TimerHandle Arm(TimePoint due, TimerCallback fn);
  // Moves a pending timer to a new due time; a timer whose callback is
  // running is armed again with the same callback (a periodic timer re-arms
  // itself from inside its callback and keeps its handle). False for a stale
  // handle: arm anew.
  bool Rearm(TimerHandle h, TimePoint due);
  // True when the timer was pending and now will not fire. When its callback
  // is running on another thread, waits until it has returned and been
  // destroyed, taking back a re-arm it made, so that the owner may free what
  // it uses; from inside the callback, returns at once.
  bool Cancel(TimerHandle h) { return Cancel(h, true); }
  // Cancel without the wait: for an owner that cancels under a lock its
  // callback takes, and whose callback finds under that lock that it is no
  // longer wanted.
  bool Disarm(TimerHandle h) { return Cancel(h, false); }
  bool Pending(TimerHandle h);
  // Timers armed and not yet fired.
  std::size_t Size();
  std::optional<TimePoint> NextDue();

  // For drivers. Take hands out the earliest timer due at or before limit,
  // marked running on the calling thread; it must then be passed to Run on
  // that thread.
  struct Due {
    TimePoint at;
    std::uint32_t slot;
    void* node;  // its slot, whose address is stable
  };
  std::optional<Due> Take(TimePoint limit);
  void Run(const Due& d) noexcept;
  // Fires timers on steady time until st is stopped.
  void Serve(std::stop_token st);

 private:
  enum class State : std::uint8_t { kFree, kArmed, kRunning, kRunningArmed, kFinishing };
  struct Slot {
    TimerCallback fn;
    std::thread::id runner;                // while running
    std::uint32_t gen = 1;
    std::uint32_t heap_pos = kNotQueued;
    std::uint32_t next_free = kNoSlot;
    State state = State::kFree;
  };
  struct Entry {
    TimePoint due;
    std::uint64_t seq;
    std::uint32_t slot;
    bool Before(const Entry& o) const { return due < o.due || (due == o.due && seq < o.seq); }
  };
  static constexpr std::uint32_t kNotQueued = UINT32_MAX;
  static constexpr std::uint32_t kNoSlot = UINT32_MAX;

  bool Cancel(TimerHandle h, bool wait);
  Slot& At(std::uint32_t i) REQUIRES(mu_) { return chunks_[i / kChunkSlots][i % kChunkSlots]; }
  Slot* LiveLocked(TimerHandle h) REQUIRES(mu_);
  std::uint32_t AllocLocked() REQUIRES(mu_);
  void FreeLocked(std::uint32_t i) REQUIRES(mu_);
  void PushLocked(std::uint32_t i, TimePoint due) REQUIRES(mu_);
  void RemoveLocked(std::uint32_t pos) REQUIRES(mu_);
  void UpdateLocked(std::uint32_t pos, TimePoint due) REQUIRES(mu_);
  void SiftUpLocked(std::uint32_t pos) REQUIRES(mu_);
  void SiftDownLocked(std::uint32_t pos) REQUIRES(mu_);
  void PlaceLocked(std::uint32_t pos, const Entry& e) REQUIRES(mu_);
  Due TakeTopLocked() REQUIRES(mu_);
  void NotifyServerLocked(std::uint32_t pos) REQUIRES(mu_);

  const std::size_t max_timers_;
  // Not sync::Mutex: no fiber may park here, and its waits take a stop token.
  tivane::platform::sync::ThreadMutex mu_;
  std::condition_variable_any serve_cv_;  // an earlier deadline was armed
  std::condition_variable done_cv_;       // a callback finished
  std::vector<std::unique_ptr<Slot[]>> chunks_ GUARDED_BY(mu_);  // reserved up front
  std::vector<Entry> heap_ GUARDED_BY(mu_);
  std::uint32_t free_head_ GUARDED_BY(mu_) = kNoSlot;
  std::uint32_t slots_ GUARDED_BY(mu_) = 0;  // slots made
  std::uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::size_t waiters_ GUARDED_BY(mu_) = 0;  // Cancel calls waiting
  bool serving_ GUARDED_BY(mu_) = false;
};

}  // namespace korrin::common::clock
