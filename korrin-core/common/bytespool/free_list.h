#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/sync/mutex.h"

namespace korrin::common::bytespool {

// A bounded stack of free items shared by every thread: the slow path behind
// the per-thread caches. Items are plain handles (pointers, block records).
template <class T>
class SharedStack {
 public:
  explicit SharedStack(std::size_t bound) : items_(new T[bound]), bound_(bound) {}
  SharedStack(const SharedStack&) = delete;
  SharedStack& operator=(const SharedStack&) = delete;

  // Moves up to n items into out; returns how many.
  std::size_t Take(T* out, std::size_t n) {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    std::size_t k = std::min(n, size_);
    size_ -= k;
    std::copy_n(items_.get() + size_, k, out);
    return k;
  }

  // Keeps as many of the n items as there is room for; returns how many. The
  // caller disposes of the rest.
  std::size_t Put(const T* in, std::size_t n) {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    std::size_t k = std::min(n, bound_ - size_);
    std::copy_n(in, k, items_.get() + size_);
    size_ += k;
    return k;
  }

  std::size_t Size() {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    return size_;
  }

 private:
  // A plain mutex on purpose: it must never suspend a fiber, since callers
  // hold a thread's own cache around it.
  tivane::platform::sync::ThreadMutex mu_;
  std::unique_ptr<T[]> items_ GUARDED_BY(mu_);
  std::size_t size_ GUARDED_BY(mu_) = 0;
  const std::size_t bound_;
};

// The free items one thread keeps for itself, so that the steady state takes
// no lock. It refills from and spills to the shared stack in batches of half
// its limit, so that a thread that only frees (the writing end of a copy loop)
// and one that only allocates (the reading end) meet there once per batch.
template <class T, std::size_t kMax>
class LocalCache {
 public:
  explicit LocalCache(std::size_t limit) : limit_(std::clamp<std::size_t>(limit, 2, kMax)) {}
  LocalCache(const LocalCache&) = delete;
  LocalCache& operator=(const LocalCache&) = delete;

  bool Pop(SharedStack<T>& shared, T* out) {
    if (n_ == 0) n_ = shared.Take(items_, limit_ / 2);
    if (n_ == 0) return false;
    *out = items_[--n_];
    return true;
  }

  template <class Dispose>
  void Push(SharedStack<T>& shared, T item, Dispose&& dispose) {
    if (n_ == limit_) Spill(shared, limit_ / 2, dispose);
    items_[n_++] = item;
  }

  // Hands everything over, at thread exit.
  template <class Dispose>
  void Drain(SharedStack<T>& shared, Dispose&& dispose) {
    Spill(shared, n_, dispose);
  }

 private:
  template <class Dispose>
  void Spill(SharedStack<T>& shared, std::size_t count, Dispose& dispose) {
    T* from = items_ + (n_ - count);
    std::size_t kept = shared.Put(from, count);
    for (std::size_t i = kept; i < count; ++i) dispose(from[i]);
    n_ -= count;
  }

  const std::size_t limit_;
  std::size_t n_ = 0;
  T items_[kMax];
};

}  // namespace korrin::common::bytespool
