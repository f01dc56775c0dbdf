#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "common/fiber/runtime.h"

namespace korrin::common::geodata {

namespace detail {
// A small per-thread number that spreads readers over the counter shards.
unsigned ReaderShard();
}  // namespace detail

// Holds an immutable value that readers use without a lock while a writer may
// replace it. A reader pins the current value for the length of one call; a
// replacement waits until no reader can still see the old value and then
// drops its reference to it. Readers of different threads count on separate
// cache lines, so lookups from many threads do not contend.
//
// Writers must be serialised by the caller, and must not replace the value
// from inside a Read of the same pointer (the wait would never end). The
// pointer must outlive its readers.
template <class T>
class PublishedPtr {
 public:
  explicit PublishedPtr(std::shared_ptr<const T> v) : owner_(std::move(v)), ptr_(owner_.get()) {}
  PublishedPtr(const PublishedPtr&) = delete;
  PublishedPtr& operator=(const PublishedPtr&) = delete;

  // Calls f with the current value and returns what f returns.
  template <class F>
  decltype(auto) Read(F&& f) const {
    Shard& s = shards_[detail::ReaderShard() % kShards];
    std::uint64_t e;
    for (;;) {
      e = epoch_.load();
      s.count[e & 1].fetch_add(1);
      if (epoch_.load() == e) break;
      s.count[e & 1].fetch_sub(1, std::memory_order_release);  // a replacement began: retry
    }
    struct Unpin {
      std::atomic<std::int64_t>& c;
      ~Unpin() { c.fetch_sub(1, std::memory_order_release); }
    } unpin{s.count[e & 1]};
    return f(*ptr_.load());
  }

  // The value for a writer, which already excludes other writers.
  const std::shared_ptr<const T>& Current() const { return owner_; }

  // Publishes v and returns the old value once no reader holds it.
  std::shared_ptr<const T> Exchange(std::shared_ptr<const T> v) {
    std::shared_ptr<const T> old = std::exchange(owner_, std::move(v));
    ptr_.store(owner_.get());
    // Readers that come in from here on count under the other parity and
    // see the new value; wait for the ones counted under the old parity.
    std::uint64_t e = epoch_.load();
    epoch_.store(e + 1);
    for (Shard& s : shards_) {
      while (s.count[e & 1].load() != 0) common::fiber::Yield();
    }
    return old;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::atomic<std::int64_t> count[2] = {0, 0};
  };

  std::shared_ptr<const T> owner_;
  std::atomic<const T*> ptr_;
  std::atomic<std::uint64_t> epoch_{0};
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace korrin::common::geodata
