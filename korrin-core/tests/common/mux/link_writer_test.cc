// The link writer shared by the sub-streams of one mux link.
#include "common/mux/link_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korrin::common::mux {
namespace {

using namespace std::chrono_literals;

buf::MultiBuffer Bytes(const std::string& s) {
  auto b = buf::New();
  (void)b->Write(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  return buf::MultiBuffer(std::move(b));
}

// The link: records each write it is given; the first write can be held
// until the test lets it go, and writes fail once told to.
class Link final : public buf::Writer, public Interruptible {
 public:
  error WriteMultiBuffer(buf::MultiBuffer mb) override {
    std::string s;
    for (const auto& b : mb) {
      if (b) s.append(reinterpret_cast<const char*>(b->Bytes().data()), b->Bytes().size());
    }
    buf::ReleaseMulti(mb);
    std::unique_lock lock(mu);
    writes.push_back(s);
    entered.notify_all();
    cv.wait(lock, [&] { return !hold; });
    if (failing) return MakeError("link down");
    return nullptr;
  }
  void Interrupt() override {
    std::lock_guard lock(mu);
    interrupted = true;
  }
  void WaitWrites(std::size_t n) {
    std::unique_lock lock(mu);
    entered.wait(lock, [&] { return writes.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu);
    return writes;
  }

  std::mutex mu;
  std::condition_variable cv, entered;
  std::vector<std::string> writes;
  bool hold = false;
  bool failing = false;
  bool interrupted = false;
};

// While the link takes one write, what others write meanwhile waits and then
// goes out in one write, in the order it came.
TEST(MuxLinkWriter, WritesQueuedDuringALinkWriteGoOutTogether) {
  auto link = std::make_shared<Link>();
  link->hold = true;
  LinkWriter w(link);
  std::thread first([&] { EXPECT_EQ(w.WriteMultiBuffer(Bytes("a")), nullptr); });
  link->WaitWrites(1);
  // Queued behind the held write: these return at once.
  EXPECT_EQ(w.WriteMultiBuffer(Bytes("b")), nullptr);
  EXPECT_EQ(w.WriteMultiBuffer(Bytes("c")), nullptr);
  link->Release();
  first.join();
  EXPECT_EQ(link->Writes(), (std::vector<std::string>{"a", "bc"}));
}

// Many sub-streams at once: every piece arrives whole, and each writer's
// pieces in the order it wrote them.
TEST(MuxLinkWriter, ConcurrentWritersKeepTheirOwnOrder) {
  auto link = std::make_shared<Link>();
  LinkWriter w(link, 64);
  constexpr int kWriters = 8, kEach = 500;
  std::vector<std::thread> ts;
  for (int i = 0; i < kWriters; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        std::string piece = std::to_string(1000 + k);  // four digits
        piece[0] = static_cast<char>('a' + i);
        EXPECT_EQ(w.WriteMultiBuffer(Bytes(piece)), nullptr);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::string all;
  for (const auto& s : link->Writes()) all += s;
  ASSERT_EQ(all.size(), static_cast<std::size_t>(4 * kWriters * kEach));
  std::map<char, int> next;
  for (std::size_t at = 0; at < all.size(); at += 4) {
    const char who = all[at];
    const int k = std::stoi(all.substr(at + 1, 3));
    ASSERT_EQ(k, next[who]) << "writer " << who << " at byte " << at;
    next[who]++;
  }
  EXPECT_EQ(next.size(), static_cast<std::size_t>(kWriters));
}

// A failed link write fails the writes after it, and writes waiting for room
// when the link is interrupted give up.
TEST(MuxLinkWriter, FailureAndInterruptReachEveryWriter) {
  {
    auto link = std::make_shared<Link>();
    link->failing = true;
    LinkWriter w(link);
    EXPECT_NE(w.WriteMultiBuffer(Bytes("x")), nullptr);
    error e = w.WriteMultiBuffer(Bytes("y"));
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->Error().find("link down"), std::string::npos) << e->Error();
    EXPECT_EQ(link->Writes().size(), 1u);
  }
  {
    auto link = std::make_shared<Link>();
    link->hold = true;
    LinkWriter w(link, 1);
    std::thread first([&] { (void)w.WriteMultiBuffer(Bytes("a")); });
    link->WaitWrites(1);
    EXPECT_EQ(w.WriteMultiBuffer(Bytes("b")), nullptr);  // fills the queue
    std::atomic<bool> gaveUp{false};
    std::thread waiting([&] {
      EXPECT_NE(w.WriteMultiBuffer(Bytes("c")), nullptr);
      gaveUp = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(gaveUp.load()) << "a full queue makes the writer wait";
    w.Interrupt();
    waiting.join();
    EXPECT_TRUE(link->interrupted);
    link->Release();
    first.join();
    EXPECT_EQ(link->Writes(), std::vector<std::string>{"a"})
        << "nothing queued goes out after the interrupt";
  }
}

}  // namespace
}  // namespace korrin::common::mux
