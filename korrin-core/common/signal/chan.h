#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "common/signal/waitable.h"
#include "platform/sync/sync.h"

namespace korrin::common::signal {

// A bounded queue that threads can select on, like a buffered channel.
// Receiving is selectable through RecvCase; sending never blocks (TrySend)
// except through Send, which waits for room.
template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity), room_(this) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t Capacity() const { return capacity_; }

  std::size_t Size() const {
    tivane::platform::sync::MutexLock lock(mu_);
    return items_.size();
  }

  // Adds the item when there is room; false (item dropped) when full.
  bool TrySend(T item) {
    {
      tivane::platform::sync::MutexLock lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    recv_.Notify();
    return true;
  }

  // Waits for room, then adds the item.
  void Send(T item) {
    for (;;) {
      {
        tivane::platform::sync::MutexLock lock(mu_);
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          break;
        }
      }
      Wait(room_);
    }
    recv_.Notify();
  }

  std::optional<T> TryRecv() {
    std::optional<T> out;
    {
      tivane::platform::sync::MutexLock lock(mu_);
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    room_.Notify();
    return out;
  }

  T Recv() {
    Wait(recv_);
    return recv_.Take();
  }

  // The receive side as a select source: once selected, Take() yields the item.
  class RecvCase final : public Waitable {
   public:
    explicit RecvCase(Chan* c) : chan_(c) {}
    bool TryTake() override {
      if (slot_) return true;
      slot_ = chan_->TryRecv();
      return slot_.has_value();
    }
    T Take() {
      T v = std::move(*slot_);
      slot_.reset();
      return v;
    }
    void Notify() { WakeWaiters(); }

   private:
    Chan* chan_;
    std::optional<T> slot_;
  };

  // Only one thread may select on the receive case at a time.
  RecvCase& Receive() { return recv_; }

 private:
  class RoomCase final : public Waitable {
   public:
    explicit RoomCase(Chan* c) : chan_(c) {}
    bool TryTake() override {
      tivane::platform::sync::MutexLock lock(chan_->mu_);
      return chan_->items_.size() < chan_->capacity_;
    }
    void Notify() { WakeWaiters(); }

   private:
    Chan* chan_;
  };

  const std::size_t capacity_;
  mutable tivane::platform::sync::Mutex mu_;
  std::deque<T> items_ GUARDED_BY(mu_);
  RecvCase recv_{this};
  RoomCase room_;
};

}  // namespace korrin::common::signal
