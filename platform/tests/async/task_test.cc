/*
 * Coroutine tasks, task groups and timers run here on a VirtualLoop, whose clock is moved by the
 * loop and not by real time, so the checks can name exact times and orders. A test spawns a task,
 * drives the loop with run() or runFor(), and then reads the handle. h.get() gives the task's
 * result or rethrows what the task threw.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/async/task.h"

namespace tivane::platform::async {
namespace {

Task<int> after(Seconds s, int v, std::vector<std::string>* log) {
  co_await sleep(s);
  log->push_back("woke " + std::to_string(v));
  co_return v;
}

Task<int> sum(std::vector<std::string>* log) {
  int a = co_await after(1, 1, log);
  int b = co_await after(2, 2, log);
  co_return a + b;
}

TEST(TaskTest, SleepsRunOnVirtualTime) {
  // The clock starts at 100 and the two sleeps run one after the other: 100 + 1 + 2 = 103.
  VirtualLoop loop(100);
  std::vector<std::string> log;
  auto h = spawn(loop, sum(&log));
  loop.run();
  ASSERT_TRUE(h.done());
  EXPECT_EQ(h.get(), 3);
  EXPECT_EQ(loop.now(), 103);
  EXPECT_EQ(log, (std::vector<std::string>{"woke 1", "woke 2"}));
}

Task<bool> sleepThenCheck(Seconds s) {
  co_await sleep(s);
  co_return co_await isCancelled();
}

TEST(TaskTest, CancelWakesSleepsQuietly) {
  VirtualLoop loop;
  auto h = spawn(loop, sleepThenCheck(1000));
  loop.runFor(5);
  EXPECT_FALSE(h.done());
  // The clock stands at 5 with 995 seconds of sleep left. The cancel ends that sleep, so the next
  // run() finishes the task without moving the clock.
  h.cancel();
  loop.run();
  ASSERT_TRUE(h.done());
  EXPECT_TRUE(h.get()) << "the sleep ended without an error and the task sees the cancel";
  EXPECT_EQ(loop.now(), 5) << "the cancelled timer never fires";
  auto again = spawn(loop, sleepThenCheck(-1));
  loop.run();
  EXPECT_FALSE(again.get());
  EXPECT_EQ(loop.now(), 5) << "a negative sleep does not wait";
}

Task<int> failing() {
  co_await sleep(1);
  throw std::runtime_error("boom");
}

TEST(TaskTest, ErrorsReachTheHandle) {
  VirtualLoop loop;
  auto h = spawn(loop, failing());
  loop.run();
  EXPECT_THROW(h.get(), std::runtime_error);
}

Task<int> event(Seconds s, int v) {
  co_await sleep(s);
  const bool cancelled = co_await isCancelled();
  // The sign tells the group tests which children saw a cancel: event(3, 3) gives 3 or -3.
  co_return cancelled ? -v : v;
}

Task<std::vector<int>> group(bool cancelEarly) {
  Context context = co_await currentContext();
  TaskGroup<int> g(context);
  g.add(event(3, 3));
  g.add(event(1, 1));
  g.add(event(2, 2));
  std::vector<int> got;
  // The shortest sleep ends first, so 1 is taken before cancelAll() reaches the other two, which
  // then come out as -3, -2, in the order they were added.
  auto first = co_await g.next();
  got.push_back(*first);
  if (cancelEarly) g.cancelAll();
  while (auto e = co_await g.next()) got.push_back(*e);
  co_return got;
}

TEST(TaskGroupTest, EventsInFinishingOrderAndCancellation) {
  VirtualLoop loop;
  auto all = spawn(loop, group(false));
  loop.run();
  EXPECT_EQ(all.get(), (std::vector<int>{1, 2, 3}));
  VirtualLoop loop2;
  auto cut = spawn(loop2, group(true));
  loop2.run();
  EXPECT_EQ(cut.get(), (std::vector<int>{1, -3, -2}));
  EXPECT_EQ(loop2.now(), 1) << "cancelled children end at once";
}

Task<std::vector<int>> outer() {
  Context context = co_await currentContext();
  TaskGroup<int> g(context);
  g.add(event(50, 5));
  std::vector<int> got;
  while (auto e = co_await g.next()) got.push_back(*e);
  co_return got;
}

TEST(TaskGroupTest, ChildrenAreCancelledWithTheParent) {
  VirtualLoop loop;
  auto h = spawn(loop, outer());
  loop.runFor(10);
  // The cancel is given to the parent's handle alone, 40 seconds before the child's timer is due,
  // and the child still returns -5.
  h.cancel();
  loop.run();
  EXPECT_EQ(h.get(), (std::vector<int>{-5}));
  EXPECT_EQ(loop.now(), 10);
}

TEST(VirtualLoopTest, TimersKeepOrderAndCancel) {
  VirtualLoop loop;
  std::vector<int> order;
  loop.postAt(2, [&] { order.push_back(2); });
  uint64_t gone = loop.postAt(1, [&] { order.push_back(99); });
  loop.postAt(1, [&] { order.push_back(1); });
  loop.postAt(1, [&] { order.push_back(11); });
  loop.cancelTimer(gone);
  // Posted last but run first, ahead of the timers. Timers with equal times keep their posting
  // order, 1 before 11.
  loop.post([&] { order.push_back(0); });
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 11, 2}));
}

}  // namespace
}  // namespace tivane::platform::async
