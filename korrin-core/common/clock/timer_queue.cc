/*
 * Keeps one-shot timers in reusable slots, ordered by a binary min-heap of deadlines; each slot
 * records its heap position, so it can be moved or removed without a search. Arming fills a slot
 * and pushes an entry. A driver, either Serve's loop or a caller of Take, pops the earliest entry
 * and hands it to Run, which calls the callback unlocked and then frees the slot or leaves it
 * armed again. One mutex guards slots and heap, and the functions ending in Locked expect it held.
 */
#include "common/clock/timer_queue.h"

#include <algorithm>

namespace korrin::common::clock {

TimerQueue::TimerQueue(std::size_t max_timers)
    : max_timers_(std::min<std::size_t>(std::max<std::size_t>(max_timers, 1), kNoSlot - 1)) {
  // Rounds up to whole chunks: 1025 timers give (1025 + 1023) / 1024 = 2.
  chunks_.reserve((max_timers_ + kChunkSlots - 1) / kChunkSlots);
}

TimerQueue::~TimerQueue() {
  // A callback's captures may cancel other timers as they go: destroy them
  // with the table still whole and empty, outside the lock.
  std::vector<TimerCallback> live;
  {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    live.reserve(heap_.size());
    for (const Entry& e : heap_) {
      Slot& s = At(e.slot);
      live.push_back(std::move(s.fn));
      s.heap_pos = kNotQueued;
      FreeLocked(e.slot);
    }
    heap_.clear();
  }
}

// A handle matches only while its slot still carries the generation it was given; FreeLocked
// changes that number, so older handles to a reused slot yield null.
TimerQueue::Slot* TimerQueue::LiveLocked(TimerHandle h) {
  if (h.slot >= slots_) return nullptr;
  Slot& s = At(h.slot);
  return s.gen == h.gen && s.state != State::kFree ? &s : nullptr;
}

std::uint32_t TimerQueue::AllocLocked() {
  if (free_head_ == kNoSlot) {
    if (slots_ >= max_timers_) return kNoSlot;
    // Slots are made in index order, so a chunk is needed only when the last one is full: slot
    // 1024 opens chunk 1 at offset 0.
    if (slots_ % kChunkSlots == 0) chunks_.push_back(std::make_unique<Slot[]>(kChunkSlots));
    return slots_++;
  }
  std::uint32_t i = free_head_;
  free_head_ = At(i).next_free;
  return i;
}

void TimerQueue::FreeLocked(std::uint32_t i) {
  Slot& s = At(i);
  s.state = State::kFree;
  s.runner = {};
  ++s.gen;
  if (s.gen == 0) s.gen = 1;  // 0 is never a live generation
  s.next_free = free_head_;
  free_head_ = i;
}

TimerHandle TimerQueue::Arm(TimePoint due, TimerCallback fn) {
  tivane::platform::sync::ThreadMutexLock lock(mu_);
  std::uint32_t i = AllocLocked();
  if (i == kNoSlot) return {};
  Slot& s = At(i);
  s.fn = std::move(fn);
  s.state = State::kArmed;
  PushLocked(i, due);
  return {i, s.gen};
}

bool TimerQueue::Rearm(TimerHandle h, TimePoint due) {
  tivane::platform::sync::ThreadMutexLock lock(mu_);
  Slot* s = LiveLocked(h);
  if (!s) return false;
  switch (s->state) {
    case State::kArmed:
    case State::kRunningArmed:
      UpdateLocked(s->heap_pos, due);
      return true;
    case State::kRunning:
      // A running timer has no heap entry, so it is pushed anew rather than updated. Run sees this
      // state once the callback returns and keeps the slot.
      s->state = State::kRunningArmed;
      PushLocked(h.slot, due);
      return true;
    // A finishing timer is refused: its callback is already being destroyed.
    default:
      return false;
  }
}

bool TimerQueue::Cancel(TimerHandle h, bool wait) {
  TimerCallback dead;  // destroyed after the lock is released
  tivane::platform::sync::ThreadMutexLock lock(mu_);
  bool was_pending = false;
  for (;;) {
    Slot* s = LiveLocked(h);
    if (!s) return was_pending;
    if (s->state == State::kArmed) {
      RemoveLocked(s->heap_pos);
      dead = std::move(s->fn);
      FreeLocked(h.slot);
      return true;
    }
    if (s->state == State::kRunningArmed) {
      RemoveLocked(s->heap_pos);
      s->state = State::kRunning;
      was_pending = true;
    }
    // A callback that cancels its own timer must not wait, as it would be waiting for itself to
    // return.
    if (!wait || s->runner == std::this_thread::get_id()) return was_pending;
    ++waiters_;
    lock.Wait(done_cv_, [&]() REQUIRES(mu_) {
      // A changed generation means the slot was freed, perhaps reused already. kArmed means the
      // callback re-armed its timer and has returned, so the next pass removes that arming.
      return s->gen != h.gen || s->state == State::kFree || s->state == State::kArmed;
    });
    --waiters_;
    // Re-armed by the callback meanwhile: that arming goes too, so that
    // nothing of the timer is left when Cancel returns.
  }
}

bool TimerQueue::Pending(TimerHandle h) {
  tivane::platform::sync::ThreadMutexLock lock(mu_);
  Slot* s = LiveLocked(h);
  return s && s->heap_pos != kNotQueued;
}

std::size_t TimerQueue::Size() {
  tivane::platform::sync::ThreadMutexLock lock(mu_);
  return heap_.size();
}

std::optional<TimePoint> TimerQueue::NextDue() {
  tivane::platform::sync::ThreadMutexLock lock(mu_);
  if (heap_.empty()) return std::nullopt;
  return heap_.front().due;
}

std::optional<TimerQueue::Due> TimerQueue::Take(TimePoint limit) {
  tivane::platform::sync::ThreadMutexLock lock(mu_);
  if (heap_.empty() || heap_.front().due > limit) return std::nullopt;
  return TakeTopLocked();
}

TimerQueue::Due TimerQueue::TakeTopLocked() {
  Entry top = heap_.front();
  RemoveLocked(0);
  Slot& s = At(top.slot);
  s.state = State::kRunning;
  // Lets Cancel recognise a call made from inside the callback.
  s.runner = std::this_thread::get_id();
  return {top.due, top.slot, &s};
}

// An exception leaving the callback ends the process, because of noexcept.
void TimerQueue::Run(const Due& d) noexcept {
  // The slot cannot be reused while running: its address and callback stay.
  auto* s = static_cast<Slot*>(d.node);
  s->fn();
  {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    if (s->state == State::kRunningArmed) {
      s->state = State::kArmed;
      s->runner = {};
      if (waiters_) done_cv_.notify_all();
      return;
    }
    // From here Rearm fails, while a waiting Cancel on another thread stays blocked until the
    // captures are gone and the slot is freed.
    s->state = State::kFinishing;
  }
  // Its captures may arm or cancel timers as they go.
  s->fn.Reset();
  tivane::platform::sync::ThreadMutexLock lock(mu_);
  FreeLocked(d.slot);
  if (waiters_) done_cv_.notify_all();
}

void TimerQueue::Serve(std::stop_token st) {
  for (;;) {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    serving_ = true;
    for (;;) {
      if (st.stop_requested()) {
        serving_ = false;
        return;
      }
      if (heap_.empty()) {
        lock.Wait(serve_cv_, st, [&]() REQUIRES(mu_) { return !heap_.empty(); });
        continue;
      }
      // A copy: the entry may go while we wait.
      TimePoint due = heap_.front().due;
      if (due <= std::chrono::steady_clock::now()) break;
      // Wakes early only for a stop or an earlier deadline. If the top entry was cancelled or
      // postponed, the old time passes and the loop looks at the heap again.
      lock.WaitUntil(serve_cv_, st, due,
                     [&]() REQUIRES(mu_) { return !heap_.empty() && heap_.front().due < due; });
    }
    Due d = TakeTopLocked();
    // Run takes mu_ itself and calls the callback, so the lock must go first.
    lock.unlock();
    Run(d);
  }
}

void TimerQueue::PushLocked(std::uint32_t i, TimePoint due) {
  auto pos = static_cast<std::uint32_t>(heap_.size());
  heap_.push_back({due, seq_++, i});
  At(i).heap_pos = pos;
  SiftUpLocked(pos);
  NotifyServerLocked(At(i).heap_pos);
}

void TimerQueue::UpdateLocked(std::uint32_t pos, TimePoint due) {
  Entry e = heap_[pos];
  e.due = due;
  // A fresh sequence number puts a re-armed timer behind those already set for the same time.
  e.seq = seq_++;
  PlaceLocked(pos, e);
  std::uint32_t slot = e.slot;
  // The new time may be earlier or later, so both directions are tried; at most one moves the
  // entry. Its position is read again from the slot after each step.
  SiftUpLocked(pos);
  SiftDownLocked(At(slot).heap_pos);
  NotifyServerLocked(At(slot).heap_pos);
}

void TimerQueue::RemoveLocked(std::uint32_t pos) {
  At(heap_[pos].slot).heap_pos = kNotQueued;
  Entry last = heap_.back();
  heap_.pop_back();
  if (pos == heap_.size()) return;
  PlaceLocked(pos, last);
  // The last entry may come from another subtree and be earlier than its new parent, so sifting
  // down alone would not restore the order.
  SiftUpLocked(pos);
  SiftDownLocked(At(last.slot).heap_pos);
}

void TimerQueue::PlaceLocked(std::uint32_t pos, const Entry& e) {
  heap_[pos] = e;
  At(e.slot).heap_pos = pos;
}

void TimerQueue::SiftUpLocked(std::uint32_t pos) {
  // A copy, since the moves below overwrite its place. Parents slide down until it fits: from
  // position 5 the parent is (5 - 1) / 2 = 2, then 0.
  Entry e = heap_[pos];
  while (pos > 0) {
    std::uint32_t parent = (pos - 1) / 2;
    if (!e.Before(heap_[parent])) break;
    PlaceLocked(pos, heap_[parent]);
    pos = parent;
  }
  PlaceLocked(pos, e);
}

void TimerQueue::SiftDownLocked(std::uint32_t pos) {
  Entry e = heap_[pos];
  auto n = static_cast<std::uint32_t>(heap_.size());
  for (;;) {
    std::uint32_t child = 2 * pos + 1;
    if (child >= n) break;
    // Takes the earlier child, so that the one moved up is not later than its sibling: position 2
    // has children 5 and 6.
    if (child + 1 < n && heap_[child + 1].Before(heap_[child])) ++child;
    if (!heap_[child].Before(e)) break;
    PlaceLocked(pos, heap_[child]);
    pos = child;
  }
  PlaceLocked(pos, e);
}

void TimerQueue::NotifyServerLocked(std::uint32_t pos) {
  // Only a new earliest deadline changes how long the server sleeps.
  if (pos == 0 && serving_) serve_cv_.notify_one();
}

}  // namespace korrin::common::clock
