/*
 * Checks which IP addresses count as belonging to this machine, first against the real interfaces
 * and then through a cache fed by a scripted lister and a fake clock. The lister supplies the
 * address list and counts its calls, so a test can tell a cached answer from a fresh listing.
 * Moving the clock past sixty seconds makes the cached entry stale. The concurrent test does this
 * repeatedly while four threads look up an address that stays listed. Clock and lister are
 * declared before the cache that uses them, so they outlive it.
 */
#include "common/net/local_ip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock/fake_clock.h"
#include "common/net/address.h"

namespace korrin::common::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kLoop4 = {127, 0, 0, 1};
const Bytes kLoop4Mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

TEST(IsLocal, MachineInterfaces) {
  struct Case {
    Bytes ip;
    bool local;
  };
  const Case cases[] = {
      {kLoop4, true},
      {kLoop4Mapped, true},
      {LoopbackIPv6().IP(), true},
      {{203, 0, 113, 77}, false},  // TEST-NET-3, on no interface here
      {{127, 0, 0, 2}, false},     // in 127/8, but not an interface address
      {{127, 0, 0, 1, 0}, false},  // malformed
      {{}, false},
  };
  // Malformed and empty addresses must give a successful false and not an error, so ok is asserted
  // before the value is compared.
  for (const auto& c : cases) {
    Result<bool> r = IsLocal(c.ip);
    ASSERT_TRUE(r.ok()) << r.err()->Error();
    EXPECT_EQ(*r, c.local) << IPAddress(c.ip).String();
  }
  // Every address the system lists is local, in both forms for IPv4.
  Result<std::vector<IPNet>> addrs = InterfaceAddrs();
  ASSERT_TRUE(addrs.ok());
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(addrs->empty());
  for (const IPNet& n : *addrs) {
    EXPECT_EQ(n.ip.size(), n.mask.size());
    EXPECT_TRUE(*IsLocal(n.ip)) << IPAddress(n.ip).String();
    if (n.ip.size() == 4) {
      Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      mapped.insert(mapped.end(), n.ip.begin(), n.ip.end());
      EXPECT_TRUE(*IsLocal(mapped)) << IPAddress(n.ip).String();
    }
  }
}

// A lister whose answer the test sets, counting how often it is asked.
struct ScriptedLister {
  // Guards addrs and calls, which the reader threads and the test thread use at the same time in
  // the concurrent test.
  std::mutex mu;
  std::vector<IPNet> addrs;
  error fail;
  int calls = 0;

  // The returned function keeps a pointer to this object, so the object must outlive whatever
  // holds the function. The call is counted before fail is looked at, so failed listings count
  // too.
  InterfaceLister Fn() {
    return [this]() -> Result<std::vector<IPNet>> {
      std::lock_guard lock(mu);
      ++calls;
      if (fail) return fail;
      return addrs;
    };
  }
  void Set(std::vector<IPNet> a) {
    std::lock_guard lock(mu);
    addrs = std::move(a);
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

IPNet Net4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {{a, b, c, d}, {255, 255, 255, 0}};
}

TEST(LocalIPCache, RefreshesAfterSixtySeconds) {
  clock::FakeClock clk;
  ScriptedLister lister;
  lister.Set({Net4(10, 1, 1, 1)});
  LocalIPCache cache(clk, lister.Fn());
  const Bytes first = {10, 1, 1, 1}, second = {10, 2, 2, 2};

  EXPECT_TRUE(*cache.IsLocal(first));
  EXPECT_EQ(lister.Calls(), 1);
  lister.Set({Net4(10, 2, 2, 2)});

  // Up to and including 60 s the old list answers.
  clk.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(*cache.IsLocal(first));
  EXPECT_FALSE(*cache.IsLocal(second));
  // 59 + 1 puts the clock at exactly 60 s after the listing, and the limit itself still counts as
  // fresh.
  clk.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(*cache.IsLocal(first));
  EXPECT_EQ(lister.Calls(), 1);

  // One nanosecond more makes the entry stale. The next lookup lists again and the two answers
  // swap, while the lookup after it uses the new entry, so the count rises by one and not two.
  clk.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(*cache.IsLocal(first));
  EXPECT_TRUE(*cache.IsLocal(second));
  EXPECT_EQ(lister.Calls(), 2);

  // The new entry is timed from its own listing.
  clk.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(*cache.IsLocal(second));
  EXPECT_EQ(lister.Calls(), 2);
}

TEST(LocalIPCache, ListingFailureIsReturned) {
  clock::FakeClock clk;
  ScriptedLister lister;
  lister.fail = SystemError("getifaddrs", ENOMEM);
  LocalIPCache cache(clk, lister.Fn());

  Result<bool> r = cache.IsLocal(Bytes{10, 1, 1, 1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err(), lister.fail);

  // The clock has not moved since the failure, so the success below shows that a failed listing is
  // not kept as an answer.
  lister.fail = nullptr;
  lister.Set({Net4(10, 1, 1, 1)});
  EXPECT_TRUE(*cache.IsLocal(Bytes{10, 1, 1, 1}));

  // A stale entry whose refresh fails: the error comes back, and the next
  // call tries again.
  clk.Advance(std::chrono::seconds(61));
  lister.fail = SystemError("getifaddrs", EMFILE);
  r = cache.IsLocal(Bytes{10, 1, 1, 1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrnoOf(r.err()), EMFILE);
  lister.fail = nullptr;
  EXPECT_TRUE(*cache.IsLocal(Bytes{10, 1, 1, 1}));
  // The four listings are the first failure, the first success, the failed refresh and the retry.
  EXPECT_EQ(lister.Calls(), 4);
}

TEST(LocalIPCache, IPv6AndMappedMatching) {
  clock::FakeClock clk;
  ScriptedLister lister;
  Bytes v6 = ParseAddress("2001:db8::5").IP();
  Bytes mapped_listed = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 9};
  // The IPv4 address is listed in its 16-byte mapped form, so the 4-byte lookup below matches only
  // if the two forms are treated as one address.
  lister.Set({{v6, Bytes(16, 0xff)}, {mapped_listed, Bytes(16, 0xff)}});
  LocalIPCache cache(clk, lister.Fn());
  EXPECT_TRUE(*cache.IsLocal(v6));
  EXPECT_TRUE(*cache.IsLocal(Bytes{192, 0, 2, 9}));
  EXPECT_TRUE(*cache.IsLocal(mapped_listed));
  EXPECT_FALSE(*cache.IsLocal(ParseAddress("2001:db8::6").IP()));
  // ::192.0.2.9 (IPv4-compatible) is not the IPv4 address.
  Bytes compat(16, 0);
  // Byte 13 stays 0, so the last four bytes read 192.0.2.9. Bytes 10 and 11 are 0 where the mapped
  // form has 0xff, and that alone keeps this from matching.
  compat[12] = 192, compat[14] = 2, compat[15] = 9;
  EXPECT_FALSE(*cache.IsLocal(compat));
}

TEST(LocalIPCacheConcurrency, ReadersWhileEntriesAreReplaced) {
  clock::FakeClock clk;
  ScriptedLister lister;
  lister.Set({Net4(10, 1, 1, 1)});
  LocalIPCache cache(clk, lister.Fn());
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Result<bool> r = cache.IsLocal(Bytes{10, 1, 1, 1});
        // The address is in the list throughout, so a false answer is as wrong as an error. ok is
        // tested first because a failed result has no value to read.
        if (!r.ok() || !*r) wrong.fetch_add(1);
      }
    });
  }
  // Each step makes the entry stale and waits until a reader has replaced it.
  constexpr int kRefreshes = 50;
  for (int i = 1; i <= kRefreshes; ++i) {
    // The first step waits for the initial listing, and later steps wait for the refresh that the
    // preceding 61 s jump calls for. The ten second limit uses the real clock, so a refresh that
    // does not come cannot hang the test.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lister.Calls() < i && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    clk.Advance(std::chrono::seconds(61));
  }
  stop.store(true);
  // Destroying a jthread joins it, so wrong is final when it is read. stop must be set before
  // this, or the join would not return.
  readers.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(lister.Calls(), kRefreshes);
}

TEST(ErrSourceNotLocal, OneValue) {
  EXPECT_EQ(ErrSourceNotLocal(), ErrSourceNotLocal());
  EXPECT_TRUE(Is(ErrSourceNotLocal(), ErrSourceNotLocal()));
  EXPECT_NE(ErrSourceNotLocal()->Error().find("the source address is not from local machine."),
            std::string::npos);
}

}  // namespace
}  // namespace korrin::common::net
