/*
 * Tests a map that finds shared values without keeping them alive. An entry lasts as long as
 * somebody outside the map holds the value, and destroying the value removes its entries from the
 * maps it was stored in. The tests follow that removal through its awkward moments: during the
 * destructor, after the key was given to another value, and after the map itself is gone. A last
 * test runs lookups, builds and releases from many threads.
 */
#include "common/utils/weak_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace korrin::common::utils {
namespace {

// The hook runs inside the destructor, which lets a test look at the map after the last reference
// is gone but before the entry has been removed.
struct Value {
  explicit Value(int v, std::function<void()> on_destroy = nullptr)
      : v(v), on_destroy(std::move(on_destroy)) {}
  ~Value() {
    if (on_destroy) on_destroy();
  }
  int v;
  std::function<void()> on_destroy;
};

using Cache = WeakCacheMap<std::string, Value>;

TEST(WeakCacheMap, LoadHoldsTheValueAndReleaseRemovesTheEntry) {
  Cache c;
  EXPECT_FALSE(c.Load("k").second);
  auto v = MakeCacheable<Value>(1);
  c.Store("k", v);
  auto [got, found] = c.Load("k");
  ASSERT_TRUE(found);
  EXPECT_EQ(got, v);
  v.reset();
  // The pointer returned by the first load is now the sole owner; the entry goes when it is reset
  // too.
  EXPECT_TRUE(c.Load("k").second) << "a loaded value keeps the entry alive";
  got.reset();
  EXPECT_FALSE(c.Load("k").second);
  EXPECT_EQ(c.SizeForTest(), 0u);
}

TEST(WeakCacheMap, ReleasedValueIsAbsentBeforeItsEntryIsRemoved) {
  Cache c;
  bool probed = false;
  auto v = MakeCacheable<Value>(1, [&] {
    // The value is being destroyed and its removal has not run yet.
    EXPECT_EQ(c.SizeForTest(), 1u);
    // The entry still counts towards the size, yet a lookup must not hand out an object whose
    // destructor is running.
    EXPECT_FALSE(c.Load("k").second);
    int visited = 0;
    c.Range([&](const std::string&, const std::shared_ptr<Value>&) { return ++visited > 0; });
    EXPECT_EQ(visited, 0);
    probed = true;
  });
  c.Store("k", v);
  v.reset();
  EXPECT_TRUE(probed);
  EXPECT_EQ(c.SizeForTest(), 0u);
}

TEST(WeakCacheMap, LaterStoreSurvivesTheOldValuesRemoval) {
  Cache c;
  auto a = MakeCacheable<Value>(1), b = MakeCacheable<Value>(2);
  c.Store("k", a);
  c.Store("k", b);
  // The removal set off by the first value must see that "k" now belongs to the second one.
  // Erasing by key alone would lose a live entry.
  a.reset();
  auto [got, found] = c.Load("k");
  ASSERT_TRUE(found);
  EXPECT_EQ(got->v, 2);
  got.reset();
  b.reset();
  EXPECT_EQ(c.SizeForTest(), 0u);
}

TEST(WeakCacheMap, ValueUnderTwoKeysAndInTwoMapsGoesFromAll) {
  Cache c1, c2;
  auto v = MakeCacheable<Value>(7);
  c1.Store("a", v);
  c1.Store("b", v);
  c1.Store("b", v);  // again under the same key: still one entry
  c2.Store("a", v);
  EXPECT_EQ(c1.SizeForTest(), 2u);
  v.reset();
  EXPECT_EQ(c1.SizeForTest(), 0u);
  EXPECT_EQ(c2.SizeForTest(), 0u);
}

TEST(WeakCacheMap, RangeSkipsReleasedValuesAndStopsAtFalse) {
  Cache c;
  std::vector<std::shared_ptr<Value>> held;
  // The local pointer ends with each round, so odd values are destroyed at once and only 0, 2 and
  // 4 stay held.
  for (int i = 0; i < 6; ++i) {
    auto v = MakeCacheable<Value>(i);
    c.Store(std::to_string(i), v);
    if (i % 2 == 0) held.push_back(v);
  }
  std::vector<int> seen;
  c.Range([&](const std::string& k, const std::shared_ptr<Value>& v) {
    EXPECT_EQ(k, std::to_string(v->v));
    seen.push_back(v->v);
    return true;
  });
  // Sorted because the test does not rely on the order in which entries are visited.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 2, 4}));

  int calls = 0;
  c.Range([&](const std::string&, const std::shared_ptr<Value>&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);

  // The visitor runs without the lock: it may store and load.
  c.Range([&](const std::string& k, const std::shared_ptr<Value>& v) {
    // Three entries gain three copies, six in total. Had the walk also visited the copies, keys
    // ending in "-copy-copy" would have raised the count.
    c.Store(k + "-copy", v);
    return c.Load(k).second;
  });
  EXPECT_EQ(c.SizeForTest(), 6u);
  // Dropping the three values removes six entries, since each value stands under two keys.
  held.clear();
  EXPECT_EQ(c.SizeForTest(), 0u);
}

TEST(WeakCacheMap, MapMayGoBeforeItsValues) {
  auto v = MakeCacheable<Value>(1);
  {
    Cache c;
    c.Store("k", v);
  }
  v.reset();  // the removal finds the map gone and does nothing
}

TEST(WeakCacheMapDeathTest, RefusesValuesNotMadeCacheable) {
  Cache c;
  auto plain = std::make_shared<Value>(1);
  EXPECT_DEATH(c.Store("k", plain), "not made by MakeCacheable");
}

// Many threads share values through one map the way the matcher factories
// do: look up under a lock of their own, build on a miss, store, use, drop.
TEST(WeakCacheMapConcurrency, SharedValuesComeAndGo) {
  Cache c;
  std::mutex factory;
  std::atomic<int> built{0}, destroyed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed per thread repeats the draws from run to run; the interleaving of the threads
      // still varies.
      std::mt19937 rng(1000 + t);
      std::vector<std::shared_ptr<Value>> held;
      for (int i = 0; i < 3000; ++i) {
        int k = static_cast<int>(rng() % 16);
        std::string key = std::to_string(k);
        std::shared_ptr<Value> v;
        {
          // Lookup, build and store form one step under this lock. Without it two threads could
          // both miss and build the same key.
          std::lock_guard lock(factory);
          auto [got, found] = c.Load(key);
          if (found) {
            v = std::move(got);
          } else {
            v = MakeCacheable<Value>(k, [&] { destroyed++; });
            built++;
            c.Store(key, v);
          }
        }
        ASSERT_EQ(v->v, k);
        held.push_back(std::move(v));
        // Keeps at most four values per thread and drops the oldest early about one time in three,
        // so values are often released while other threads look them up.
        if (held.size() > 4 || rng() % 3 == 0) held.erase(held.begin());
        if (rng() % 50 == 0) {
          c.Range([](const std::string& key, const std::shared_ptr<Value>& v) {
            EXPECT_EQ(key, std::to_string(v->v));
            return true;
          });
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each thread's held values are destroyed before its join returns, so the counts must agree by
  // now.
  EXPECT_EQ(built.load(), destroyed.load());
  EXPECT_EQ(c.SizeForTest(), 0u);
  // There are only 16 keys, so a higher count proves that some key was built more than once.
  EXPECT_GT(built.load(), 16) << "values were released and built again";
}

}  // namespace
}  // namespace korrin::common::utils
