#pragma once

#include <array>
#include <functional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "platform/sync/sync.h"

namespace korrin::common::utils {

// A concurrent map with typed keys and values. Readers of different shards
// never contend; each operation is atomic with respect to the others on its
// key. A missing key reads as the zero value.
template <class K, class V, class Hash = std::hash<K>>
class TypedSyncMap {
 public:
  std::pair<V, bool> Load(const K& k) const {
    const Shard& s = ShardOf(k);
    tivane::platform::sync::ReaderLock lock(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return {V{}, false};
    return {it->second, true};
  }

  void Store(const K& k, V v) {
    Shard& s = ShardOf(k);
    tivane::platform::sync::WriterLock lock(s.mu);
    s.m.insert_or_assign(k, std::move(v));
  }

  // The value now stored and whether it was there before.
  std::pair<V, bool> LoadOrStore(const K& k, V v) {
    Shard& s = ShardOf(k);
    tivane::platform::sync::WriterLock lock(s.mu);
    auto [it, inserted] = s.m.try_emplace(k, std::move(v));
    return {it->second, !inserted};
  }

  std::pair<V, bool> LoadAndDelete(const K& k) {
    Shard& s = ShardOf(k);
    tivane::platform::sync::WriterLock lock(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return {V{}, false};
    V v = std::move(it->second);
    s.m.erase(it);
    return {std::move(v), true};
  }

  void Delete(const K& k) { (void)LoadAndDelete(k); }

  std::pair<V, bool> Swap(const K& k, V v) {
    Shard& s = ShardOf(k);
    tivane::platform::sync::WriterLock lock(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) {
      s.m.emplace(k, std::move(v));
      return {V{}, false};
    }
    std::swap(it->second, v);
    return {std::move(v), true};
  }

  bool CompareAndSwap(const K& k, const V& old_v, V new_v) {
    Shard& s = ShardOf(k);
    tivane::platform::sync::WriterLock lock(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end() || !(it->second == old_v)) return false;
    it->second = std::move(new_v);
    return true;
  }

  bool CompareAndDelete(const K& k, const V& old_v) {
    Shard& s = ShardOf(k);
    tivane::platform::sync::WriterLock lock(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end() || !(it->second == old_v)) return false;
    s.m.erase(it);
    return true;
  }

  // Visits entries shard by shard until the visitor returns false. The visitor
  // runs without any lock, on a copy of each shard.
  void Range(const std::function<bool(const K&, const V&)>& visit) const {
    for (const Shard& s : shards_) {
      std::unordered_map<K, V, Hash> copy;
      {
        tivane::platform::sync::ReaderLock lock(s.mu);
        copy = s.m;
      }
      for (const auto& [k, v] : copy) {
        if (!visit(k, v)) return;
      }
    }
  }

  void Clear() {
    for (Shard& s : shards_) {
      tivane::platform::sync::WriterLock lock(s.mu);
      s.m.clear();
    }
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable tivane::platform::sync::SharedMutex mu;
    std::unordered_map<K, V, Hash> m GUARDED_BY(mu);
  };
  Shard& ShardOf(const K& k) { return shards_[Hash{}(k) % kShards]; }
  const Shard& ShardOf(const K& k) const { return shards_[Hash{}(k) % kShards]; }

  std::array<Shard, kShards> shards_;
};

template <class K, class V>
TypedSyncMap<K, V> NewTypedSyncMap() {
  return {};
}

}  // namespace korrin::common::utils
