/*
 * Drives the topic service through a fake clock, first step by step and then from eight threads at
 * once. The fixture tests publish ints and read them back with Drain, which shows what a
 * subscriber's queue held at that point. Clean-ups run on the fake clock, so a test triggers them
 * with Advance and learns from Pending whether another one is scheduled.
 */
#include "common/signal/pubsub/pubsub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/clock/fake_clock.h"

namespace korrin::common::signal::pubsub {
namespace {

// Takes messages until TryRecv comes back empty, so it reports what is queued now. The any_cast
// throws on a payload that is not an int, so topics read here must carry ints.
std::vector<int> Drain(Subscriber& sub) {
  std::vector<int> out;
  while (auto m = sub.Wait().TryRecv()) out.push_back(std::any_cast<int>(*m));
  return out;
}

class PubsubTest : public ::testing::Test {
 protected:
  clock::FakeClock clk;
  // Built from clk, so it must stay declared after it: members are constructed in this order and
  // destroyed in reverse.
  Service service{clk};
};

TEST_F(PubsubTest, FullQueueKeepsTheFirstSixteen) {
  auto sub = service.Subscribe("a");
  // Nothing reads during the loop, so 0 to 15 fill the queue and 16 to 19 are dropped. A queue
  // that threw out its oldest entries would hold 4 to 19 instead.
  for (int i = 0; i < 20; ++i) service.Publish("a", i);
  std::vector<int> want;
  for (int i = 0; i < 16; ++i) want.push_back(i);
  EXPECT_EQ(Drain(*sub), want);
  // Room again: delivery goes on.
  service.Publish("a", 99);
  EXPECT_EQ(Drain(*sub), std::vector<int>{99});
}

TEST_F(PubsubTest, DeliversToOpenSubscribersOfTheTopicOnly) {
  auto a1 = service.Subscribe("a");
  auto a2 = service.Subscribe("a");
  auto b = service.Subscribe("b");
  service.Publish("a", 1);
  EXPECT_EQ(a2->Close(), nullptr);
  EXPECT_TRUE(a2->IsClosed());
  EXPECT_EQ(a2->Close(), nullptr);
  service.Publish("a", 2);
  service.Publish("nobody", 3);
  EXPECT_EQ(Drain(*a1), (std::vector<int>{1, 2}));
  // Closing keeps what was already queued: 1 came before Close and can still be read, 2 came after
  // it and was not delivered.
  EXPECT_EQ(Drain(*a2), std::vector<int>{1});
  EXPECT_TRUE(Drain(*b).empty());
}

TEST_F(PubsubTest, CleanupWithNoTopicStopsAndSubscribeRestartsIt) {
  error err = service.Cleanup();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "nothing to do");
  EXPECT_EQ(clk.Pending(), 0u);

  auto sub = service.Subscribe("a");
  EXPECT_EQ(clk.Pending(), 1u);  // running: next clean-up in 30 s
  clk.Advance(kCleanupInterval);
  EXPECT_EQ(clk.Pending(), 1u);  // an open subscriber keeps it busy
  sub->Close();
  clk.Advance(kCleanupInterval);  // drops the closed subscriber and its topic
  EXPECT_EQ(clk.Pending(), 1u);
  clk.Advance(kCleanupInterval);  // finds nothing and stops
  EXPECT_EQ(clk.Pending(), 0u);
  service.Publish("a", 1);
  EXPECT_TRUE(Drain(*sub).empty());

  auto again = service.Subscribe("a");
  EXPECT_EQ(clk.Pending(), 1u);
  service.Publish("a", 7);
  EXPECT_EQ(Drain(*again), std::vector<int>{7});
}

// Publishers, subscribers that come and go, and the clean-up on the clock's
// thread, all at once.
TEST(PubsubConcurrency, PublishSubscribeCloseAndCleanup) {
  clock::FakeClock clk;
  Service service(clk);
  std::atomic<bool> stop{false};
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) service.Publish(i % 2 ? "even" : "odd", t * 100000 + i);
    });
  }
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto sub = service.Subscribe((i + t) % 2 ? "even" : "odd");
        for (int k = 0; k < 4; ++k) {
          if (sub->Wait().TryRecv()) received.fetch_add(1);
          std::this_thread::yield();
        }
        sub->Close();
      }
    });
  }
  std::thread cleaner([&] {
    while (!stop) clk.Advance(kCleanupInterval);
  });
  // Threads 3 to 6 are the subscribers, which end by themselves after 300 rounds. The publishers
  // and the cleaner loop until stop is set, so joining them any earlier would hang.
  for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
  stop = true;
  for (std::size_t i = 0; i < 3; ++i) threads[i].join();
  cleaner.join();
  EXPECT_GT(received, 0);
  // Everyone has left: two clean-ups empty it and stop the task.
  clk.Advance(kCleanupInterval);
  clk.Advance(kCleanupInterval);
  EXPECT_EQ(clk.Pending(), 0u);
}

}  // namespace
}  // namespace korrin::common::signal::pubsub
