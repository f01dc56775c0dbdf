/*
 * Checks how a context passes on values, cancellation and deadlines to the contexts derived from
 * it. Values are looked up from a context towards its ancestors, while an end travels the other
 * way, from a context to its descendants. Deadline tests run on a fake clock, so time moves only
 * through Advance and the outcome does not depend on real delays. The last test uses real threads
 * that block on the done signal while short-lived children come and go.
 */
#include "common/context/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/clock/fake_clock.h"

namespace korrin::common::context {
namespace {

using namespace std::chrono_literals;

constexpr Key<int> kA{"a"};
constexpr Key<std::string> kB{"b"};

TEST(Context, ValuesAreInheritedAndShadowed) {
  Context root;
  EXPECT_EQ(root.Value(kA), nullptr);
  Context one = root.WithValue(kA, 1);
  // The last link holds kA = 2 and hides the 1 set in `one`; kB is found one link further up.
  Context two = one.WithValue(kB, std::string("x")).WithValue(kA, 2);
  EXPECT_EQ(*one.Value(kA), 1);
  EXPECT_EQ(*two.Value(kA), 2);
  EXPECT_EQ(*two.Value(kB), "x");
  EXPECT_EQ(one.Value(kB), nullptr);
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent.WithValue(kA, 5));
  auto [other, cancel_other] = WithCancel(parent);
  cancel_child();
  EXPECT_EQ(child.Err(), Canceled());
  EXPECT_EQ(parent.Err(), nullptr);
  EXPECT_FALSE(other.Done().TryTake());
  cancel_parent();
  EXPECT_EQ(other.Err(), Canceled());
  EXPECT_TRUE(other.Done().TryTake());
  // A child of an ended context ends at once.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_EQ(late.Err(), Canceled());
  cancel_other();
  cancel_late();
}

TEST(Context, WithoutCancelKeepsValuesButNotTheEnd) {
  clock::FakeClock fake;
  auto [parent, cancel] = WithTimeout(Context().WithValue(kA, 7), 1s, fake);
  Context free = WithoutCancel(parent);
  EXPECT_EQ(*free.Value(kA), 7);
  EXPECT_FALSE(free.Deadline().has_value());
  // The clock passes the deadline before cancel runs, so the parent's reason is the deadline and
  // not the cancellation.
  fake.Advance(1s);
  cancel();
  EXPECT_EQ(parent.Err(), DeadlineExceeded());
  EXPECT_EQ(free.Err(), nullptr);
  EXPECT_FALSE(free.Done().TryTake());
  // Its own children can still be cancelled.
  auto [child, cancel_child] = WithCancel(free);
  cancel_child();
  EXPECT_EQ(child.Err(), Canceled());
  EXPECT_EQ(free.Err(), nullptr);
}

TEST(Context, DeadlineOnAFakeClock) {
  clock::FakeClock fake;
  auto [ctx, cancel] = WithTimeout(Context(), 10s, fake);
  auto [inner, cancel_inner] = WithTimeout(ctx, 1h, fake);
  EXPECT_EQ(inner.Deadline(), ctx.Deadline());  // the earlier deadline wins
  // 9s + 1s lands exactly on the 10s deadline: a context has ended when the clock reaches its
  // deadline, not only once it is past.
  fake.Advance(9s);
  EXPECT_EQ(ctx.Err(), nullptr);
  fake.Advance(1s);
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  EXPECT_EQ(inner.Err(), DeadlineExceeded());
  cancel();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());  // the first reason stays
  cancel_inner();
}

TEST(ContextConcurrency, WaitersWakeOnCancel) {
  auto [ctx, cancel] = WithCancel(Context());
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, c = ctx] {
      signal::Wait(c.Done());
      woke++;
    });
  }
  // Children made and dropped meanwhile must not pile up or race.
  for (int i = 0; i < 1000; ++i) {
    auto [c, cf] = WithCancel(ctx);
    // Odd rounds cancel the child, even rounds just drop it, so both ways of leaving the parent
    // run while the waiters are blocked.
    if (i % 2) cf();
  }
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 8);
}

}  // namespace
}  // namespace korrin::common::context
