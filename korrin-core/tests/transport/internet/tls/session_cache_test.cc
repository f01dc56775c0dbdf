// The client session cache on its own: its bound and order of eviction
// against a naive model, and concurrent use.

#include "transport/internet/tls/session_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace korrin::transport::internet::tls {
namespace {

// The sessions stay empty, since these tests compare them by pointer and never resume one.
SessionPtr NewSession() { return AdoptSession(SSL_SESSION_new()); }

// Most recent first; a linear scan is obviously right.
class NaiveLru {
 public:
  explicit NaiveLru(size_t cap) : cap_(cap) {}
  const SSL_SESSION* Get(const std::string& k) {
    auto it = Find(k);
    if (it == items_.end()) return nullptr;
    // The pair is copied out first, because erase invalidates the iterator and the entry still has
    // to go back in at the front.
    auto item = *it;
    items_.erase(it);
    items_.insert(items_.begin(), item);
    return item.second;
  }
  void Put(const std::string& k, const SSL_SESSION* s) {
    // Dropping the old entry first keeps each key unique and turns a repeated Put into a move to
    // the front. It also makes a Put of null a plain removal. The list grows by at most one entry
    // per call, so a single pop_back restores the bound.
    if (auto it = Find(k); it != items_.end()) items_.erase(it);
    if (s == nullptr) return;
    items_.insert(items_.begin(), {k, s});
    if (items_.size() > cap_) items_.pop_back();
  }
  void RemoveIf(const std::string& k, const SSL_SESSION* s) {
    // The key must still hold this very session. If a later Put replaced it, the newer entry
    // stays.
    if (auto it = Find(k); it != items_.end() && it->second == s) items_.erase(it);
  }
  size_t size() const { return items_.size(); }

 private:
  std::vector<std::pair<std::string, const SSL_SESSION*>>::iterator Find(const std::string& k) {
    return std::find_if(items_.begin(), items_.end(), [&](const auto& p) { return p.first == k; });
  }
  size_t cap_;
  std::vector<std::pair<std::string, const SSL_SESSION*>> items_;
};

TEST(SessClientSessionCacheTest, EvictsTheLeastRecentlyUsedPastOneHundredTwentyEight) {
  LRUClientSessionCache cache;
  ASSERT_EQ(cache.capacity(), 128u);
  std::vector<SessionPtr> s;
  for (int i = 0; i < 129; ++i) s.push_back(NewSession());
  for (int i = 0; i < 128; ++i) cache.Put("host-" + std::to_string(i), s[i]);
  EXPECT_EQ(cache.Get("host-0"), s[0]);  // host-0 is now the most recent, host-1 the least
  cache.Put("host-128", s[128]);
  EXPECT_EQ(cache.Len(), 128u);
  EXPECT_EQ(cache.Get("host-1"), nullptr);
  EXPECT_EQ(cache.Get("host-0"), s[0]);
  EXPECT_EQ(cache.Get("host-2"), s[2]);
  EXPECT_EQ(cache.Get("host-128"), s[128]);
  // An evicted session lives on while someone holds it.
  EXPECT_EQ(s[1].use_count(), 1);
}

TEST(SessClientSessionCacheTest, MatchesANaiveModelUnderRandomOperations) {
  for (size_t cap : {1u, 7u, 128u}) {
    SCOPED_TRACE(cap);
    LRUClientSessionCache cache(cap);
    NaiveLru model(cap);
    std::vector<SessionPtr> pool;
    for (int i = 0; i < 16; ++i) pool.push_back(NewSession());
    std::mt19937 rng(static_cast<unsigned>(cap));
    for (int step = 0; step < 20000; ++step) {
      // The key range is a little over twice the capacity, so hits, misses and evictions all
      // occur: 5 keys for a bound of 1, 17 for 7 and 259 for 128.
      std::string key = "k" + std::to_string(rng() % (cap * 2 + 3));
      // With only 16 sessions, one session often sits under several keys, and RemoveIf meets both
      // matching and differing sessions.
      const SessionPtr& s = pool[rng() % pool.size()];
      switch (rng() % 4) {
        // Get also refreshes the entry's recency on both sides, so a wrong order shows up later as
        // a different eviction.
        case 0: ASSERT_EQ(cache.Get(key).get(), model.Get(key)) << "step " << step; break;
        case 1:
          cache.Put(key, s);
          model.Put(key, s.get());
          break;
        case 2:
          cache.Put(key, nullptr);
          model.Put(key, nullptr);
          break;
        case 3:
          cache.RemoveIf(key, s.get());
          model.RemoveIf(key, s.get());
          break;
      }
      ASSERT_EQ(cache.Len(), model.size()) << "step " << step;
    }
  }
}

TEST(SessClientSessionCacheTest, ConcurrentUseKeepsTheBoundAndNeverMixesKeys) {
  LRUClientSessionCache cache;
  constexpr int kKeys = 300, kThreads = 6;
  std::vector<SessionPtr> sessions;
  std::map<const SSL_SESSION*, int> key_of;
  for (int i = 0; i < kKeys; ++i) {
    sessions.push_back(NewSession());
    // The map is filled before the threads start and only read afterwards, so the lookups need no
    // lock.
    key_of[sessions.back().get()] = i;
  }
  std::atomic<int> mixed{0};
  {
    // The jthread destructors join at the end of this block, so the checks below run after the
    // last operation.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(t);
        for (int i = 0; i < 20000; ++i) {
          int k = static_cast<int>(rng() % kKeys);
          std::string key = "host-" + std::to_string(k);
          if (rng() % 2) {
            // Key k is only ever stored with sessions[k], so a Get that yields another index's
            // session means entries were mixed up.
            cache.Put(key, sessions[k]);
          } else if (SessionPtr got = cache.Get(key); got && key_of.at(got.get()) != k) {
            ++mixed;
          }
          if (rng() % 16 == 0) cache.RemoveIf(key, sessions[k].get());
        }
      });
    }
  }
  EXPECT_EQ(mixed.load(), 0);
  // The 300 keys exceed the bound, so the threads also compete over evictions.
  EXPECT_LE(cache.Len(), kClientSessionCacheCapacity);
}

}  // namespace
}  // namespace korrin::transport::internet::tls
