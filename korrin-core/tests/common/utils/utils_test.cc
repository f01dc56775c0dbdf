/*
 * Tests a typed concurrent map and a generator of padding text. The map is first taken through its
 * operations in sequence, where each result depends on the state left by the step before, and is
 * then raced from eight threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common/utils/padding.h"
#include "common/utils/typed_sync_map.h"

namespace korrin::common::utils {
namespace {

TEST(TypedSyncMap, OperationsOnOneKey) {
  TypedSyncMap<std::string, std::shared_ptr<int>> m;
  EXPECT_EQ(m.Load("a"), std::make_pair(std::shared_ptr<int>(), false));
  // Values compare by pointer identity, so the two must be separate objects for the
  // compare-and-swap steps to tell them apart.
  auto one = std::make_shared<int>(1), two = std::make_shared<int>(2);
  EXPECT_EQ(m.LoadOrStore("a", one), std::make_pair(one, false));
  EXPECT_EQ(m.LoadOrStore("a", two), std::make_pair(one, true));
  EXPECT_FALSE(m.CompareAndSwap("a", two, two));
  EXPECT_TRUE(m.CompareAndSwap("a", one, two));
  EXPECT_EQ(m.Swap("a", one), std::make_pair(two, true));
  EXPECT_FALSE(m.CompareAndDelete("a", two));
  EXPECT_TRUE(m.CompareAndDelete("a", one));
  EXPECT_EQ(m.LoadAndDelete("a").second, false);
  m.Store("b", one);
  m.Store("c", two);
  int seen = 0;
  // Two entries are present, but the first call already returns false, so the walk ends after one.
  m.Range([&](const std::string&, const std::shared_ptr<int>&) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);
  m.Clear();
  EXPECT_FALSE(m.Load("b").second);
}

TEST(TypedSyncMapConcurrency, LoadOrStoreHasOneWinnerPerKey) {
  TypedSyncMap<int, int> m;
  std::atomic<int> winners{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int k = 0; k < 500; ++k) {
        // False means this thread's value was stored. Of 4000 calls exactly 500 may say so, one
        // for each key.
        if (!m.LoadOrStore(k, t).second) winners++;
        (void)m.Load(k);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(winners.load(), 500);
}

TEST(H2Base62Pad, LengthAndAlphabet) {
  EXPECT_EQ(H2Base62Pad(0), "");
  EXPECT_EQ(H2Base62Pad(1).size(), 1u);
  std::string p = H2Base62Pad(100);
  // The argument is not the character count: 100 yields 124 characters.
  EXPECT_EQ(p.size(), 124u);
  for (char c : p) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

}  // namespace
}  // namespace korrin::common::utils
