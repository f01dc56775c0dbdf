#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sync/sync.h"

namespace korrin::common::utils {

// Callbacks that run once, after the value they are attached to has been
// destroyed. They live in the value's shared-ownership deleter.
class ReleaseHooks {
 public:
  void Add(std::function<void()> fn);
  // Runs and forgets every hook; hooks added afterwards never run.
  void Run();

 private:
  tivane::platform::sync::Mutex mu_;
  bool ran_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> fns_ GUARDED_BY(mu_);
};

// The deleter of a cacheable value: destroys the value, then runs its hooks.
// The deleter type does not depend on the value type, so the hooks can be
// found from any shared pointer of the value (upcast or aliased).
struct ReleaseDeleter {
  std::unique_ptr<ReleaseHooks> hooks = std::make_unique<ReleaseHooks>();
  template <class T>
  void operator()(T* p) const {
    delete p;
    hooks->Run();
  }
};

// Makes a value that a WeakCacheMap can hold. Values made any other way are
// refused by Store.
template <class T, class... Args>
std::shared_ptr<T> MakeCacheable(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), ReleaseDeleter{});
}

namespace detail {
[[noreturn]] void NotCacheable();
}  // namespace detail

// A thread-safe map that does not keep its values alive: an entry is usable
// while some owner still holds the value, and is removed once the last owner
// has released it. Values must come from MakeCacheable.
//
// Every operation holds the map's lock only briefly and never creates or
// releases a value under it; the removal runs on the thread that drops the
// last owner, so that thread must not hold this map's lock. The map's state
// is shared with the removals, which therefore stay safe when the map itself
// is gone first. Size: one entry per stored value still alive.
template <class K, class V, class Hash = std::hash<K>>
class WeakCacheMap {
 public:
  WeakCacheMap() : state_(std::make_shared<State>()) {}

  // The value and true when the key is present and its value still alive.
  std::pair<std::shared_ptr<V>, bool> Load(const K& key) const {
    std::shared_ptr<V> v;
    {
      tivane::platform::sync::MutexLock lock(state_->mu);
      auto it = state_->m.find(key);
      if (it != state_->m.end()) v = it->second.ref.lock();
    }
    bool found = v != nullptr;
    return {std::move(v), found};
  }

  // Enters or replaces the key's entry; the entry goes when value is released,
  // unless a later Store has replaced it by then.
  void Store(const K& key, const std::shared_ptr<V>& value) {
    auto* deleter = std::get_deleter<ReleaseDeleter>(value);
    if (!deleter) detail::NotCacheable();
    std::uint64_t gen;
    {
      tivane::platform::sync::MutexLock lock(state_->mu);
      auto it = state_->m.find(key);
      if (it != state_->m.end() && !it->second.ref.owner_before(value) &&
          !value.owner_before(it->second.ref) && !it->second.ref.expired()) {
        return;  // already there: one removal hook is enough
      }
      gen = ++state_->gen;
      state_->m.insert_or_assign(key, Entry{value, gen});
    }
    std::weak_ptr<State> weak_state = state_;
    deleter->hooks->Add([weak_state, key, gen] {
      auto s = weak_state.lock();
      if (!s) return;
      tivane::platform::sync::MutexLock lock(s->mu);
      auto it = s->m.find(key);
      if (it != s->m.end() && it->second.gen == gen) s->m.erase(it);
    });
  }

  // Visits the live entries, in no defined order, until visit returns false.
  // Runs on a snapshot without the lock, so visit may Load or Store.
  void Range(const std::function<bool(const K&, const std::shared_ptr<V>&)>& visit) const {
    std::vector<std::pair<K, std::weak_ptr<V>>> snapshot;
    {
      tivane::platform::sync::MutexLock lock(state_->mu);
      snapshot.reserve(state_->m.size());
      for (const auto& [k, e] : state_->m) snapshot.emplace_back(k, e.ref);
    }
    for (const auto& [k, w] : snapshot) {
      std::shared_ptr<V> v = w.lock();
      if (v && !visit(k, v)) return;
    }
  }

  // Entries present, released values included until their removal has run.
  std::size_t SizeForTest() const {
    tivane::platform::sync::MutexLock lock(state_->mu);
    return state_->m.size();
  }

 private:
  struct Entry {
    std::weak_ptr<V> ref;
    std::uint64_t gen;  // tells an entry from a later one under the same key
  };
  struct State {
    tivane::platform::sync::Mutex mu;
    std::uint64_t gen GUARDED_BY(mu) = 0;
    std::unordered_map<K, Entry, Hash> m GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;
};

}  // namespace korrin::common::utils
