// Values made off the caller's thread: a stalled writer never holds the
// caller, values given meanwhile coalesce to the newest, the order holds,
// and the end stores what is still pending.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "TivaneKit/model/deferred_writes.h"

namespace tivane::kit {
namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  void pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void waitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

struct Stored {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::thread::id> threads;
  DeferredWrites::Store store() {
    return [this](const std::string& key, std::string value) {
      std::lock_guard lock(mu);
      values.emplace_back(key, std::move(value));
      threads.push_back(std::this_thread::get_id());
    };
  }
};

TEST(DeferredWritesTest, AStalledWriterCoalescesToTheNewestInOrder) {
  Stored out;
  Gate gate;
  const auto caller = std::this_thread::get_id();
  std::thread::id madeOn;
  {
    DeferredWrites w(out.store());
    w.post("doc", [&]() -> std::optional<std::string> {
      madeOn = std::this_thread::get_id();
      gate.pass();
      return "v1";
    });
    gate.waitEntered();
    // The writer is stuck in v1: these return at once and only the newest
    // of them is made.
    int made = 0;
    for (int i = 2; i <= 5; ++i) {
      w.post("doc", [&made, i]() -> std::optional<std::string> {
        ++made;
        return "v" + std::to_string(i);
      });
    }
    w.post("other", [] { return std::optional<std::string>("o1"); });
    w.post("none", [] { return std::optional<std::string>(); });
    w.post("broken", []() -> std::optional<std::string> { throw std::runtime_error("bad"); });
    gate.release();
    w.flush();
    EXPECT_EQ(made, 1);
    // After a flush, one more given just before the end is still stored.
    w.post("doc", [] { return std::optional<std::string>("v6"); });
  }
  EXPECT_NE(madeOn, caller);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"doc", "v1"}, {"doc", "v5"}, {"other", "o1"}, {"doc", "v6"}};
  EXPECT_EQ(out.values, want);
  for (auto t : out.threads) EXPECT_NE(t, caller);
}

}  // namespace
}  // namespace tivane::kit
