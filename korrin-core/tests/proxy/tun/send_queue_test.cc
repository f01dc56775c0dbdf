#include "proxy/tun/send_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace korrin::proxy::tun::send_queue_test {

// Runs of pushes and pops at both ends, taken by the queue and by a
// std::deque: after every step both hold the same items in the same order.
// The runs wrap the ring's head past its end and grow it while it is
// wrapped, where an index mask or a move in the wrong order would lose or
// reorder items.
TEST(SendQueue, KeepsTheOrderOfADequeThroughWrapsAndGrowth) {
  struct Step {
    int push, pop_front, pop_back;
  };
  const std::vector<std::vector<Step>> runs = {
      {{3, 0, 0}, {0, 2, 0}, {5, 0, 0}, {0, 0, 1}, {9, 3, 0}},  // wraps, then grows wrapped
      {{4, 4, 0}, {4, 1, 0}, {4, 0, 0}, {0, 6, 0}, {20, 0, 19}},
      {{1, 1, 0}, {1, 0, 1}, {0, 0, 0}, {17, 16, 0}, {33, 0, 0}},
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    SendQueue<std::unique_ptr<std::string>> q;
    std::deque<std::string> want;
    int next = 0;
    for (const Step& s : runs[r]) {
      for (int i = 0; i < s.push; ++i, ++next) {
        q.push_back(std::make_unique<std::string>(std::to_string(next)));
        want.push_back(std::to_string(next));
      }
      for (int i = 0; i < s.pop_front; ++i) {
        ASSERT_EQ(*q.front(), want.front()) << "run " << r;
        q.pop_front();
        want.pop_front();
      }
      for (int i = 0; i < s.pop_back; ++i) {
        ASSERT_EQ(*q.back(), want.back()) << "run " << r;
        q.pop_back();
        want.pop_back();
      }
      ASSERT_EQ(q.size(), want.size()) << "run " << r;
      std::vector<std::string> got;
      for (const auto& p : q) got.push_back(*p);
      EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.end())) << "run " << r;
    }
    // A moved-from queue is empty and takes items again.
    SendQueue<std::unique_ptr<std::string>> moved = std::move(q);
    EXPECT_EQ(moved.size(), want.size());
    EXPECT_TRUE(q.empty());  // NOLINT(bugprone-use-after-move): the move's contract
    q.push_back(std::make_unique<std::string>("again"));
    EXPECT_EQ(*q.front(), "again");
  }
}

// Popped slots let go of their items at once: a sent buffer goes back to its
// pool when acknowledged, not when its slot is next written.
TEST(SendQueue, PoppedItemsAreReleased) {
  auto item = std::make_shared<int>(7);
  SendQueue<std::shared_ptr<int>> q;
  q.push_back(item);
  q.push_back(item);
  EXPECT_EQ(item.use_count(), 3);
  q.pop_front();
  q.pop_back();
  EXPECT_EQ(item.use_count(), 1);
}

}  // namespace korrin::proxy::tun::send_queue_test
