#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/log_capture.h"
#include "transport/internet/hysteria/congestion/bbr/packet_number_indexed_queue.h"
#include "transport/internet/hysteria/congestion/bbr/ringbuffer.h"
#include "transport/internet/hysteria/congestion/bbr/windowed_filter.h"

namespace korrin::transport::internet::hysteria::congestion::bbr {
namespace {

bool Logged(const testutil::LogCapture& logs, const std::string& text) {
  for (const auto& l : logs.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<int> Drain(RingBuffer<int>& r) {
  std::vector<int> out;
  while (!r.Empty()) out.push_back(r.PopFront());
  return out;
}

TEST(HysteriaRingBuffer, GrowsFromFullKeepingOrder) {
  RingBuffer<int> one;
  one.Init(1);
  one.PushBack(7);
  EXPECT_EQ(one.Len(), 1u);
  EXPECT_EQ(one.Capacity(), 1u);
  one.PushBack(8);
  EXPECT_EQ(one.Capacity(), 2u);
  EXPECT_EQ(one.Front(), 7);
  EXPECT_EQ(one.Back(), 8);

  // Head in the middle of the storage when it grows.
  RingBuffer<int> wrapped;
  wrapped.Init(4);
  for (int i = 0; i < 4; i++) wrapped.PushBack(i);
  wrapped.PopFront();
  wrapped.PopFront();
  wrapped.PushBack(4);
  wrapped.PushBack(5);  // full again, head at 2
  wrapped.PushBack(6);  // grows
  EXPECT_EQ(wrapped.Capacity(), 8u);
  EXPECT_EQ(wrapped.Offset(2), 4);
  EXPECT_EQ(Drain(wrapped), (std::vector<int>{2, 3, 4, 5, 6}));

  RingBuffer<int> none;  // no storage at all
  none.PushBack(1);
  EXPECT_EQ(none.Capacity(), 1u);
  EXPECT_EQ(Drain(none), (std::vector<int>{1}));
}

TEST(HysteriaRingBuffer, ClearKeepsCapacity) {
  RingBuffer<int> r;
  r.Init(2);
  r.PushBack(1);
  r.PushBack(2);
  r.PushBack(3);
  r.Clear();
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.Capacity(), 4u);
  r.PushBack(9);
  EXPECT_EQ(Drain(r), (std::vector<int>{9}));
}

// Misuse is a caller's fault; it must not end the process nor corrupt the
// buffer.
TEST(HysteriaRingBuffer, MisuseIsLoggedAndHarmless) {
  testutil::LogCapture logs;
  RingBuffer<int> r;
  r.Init(2);
  EXPECT_EQ(r.PopFront(), 0);
  EXPECT_EQ(r.Front(), 0);
  r.PushBack(5);
  EXPECT_EQ(r.Offset(1), 0);
  EXPECT_EQ(r.Len(), 1u);
  EXPECT_EQ(Drain(r), (std::vector<int>{5}));
  EXPECT_TRUE(Logged(logs, "PopFront on an empty ring buffer"));
  EXPECT_TRUE(Logged(logs, "ring buffer index out of range"));
}

TEST(HysteriaPacketQueue, GapsFrontAndRemoval) {
  packetNumberIndexedQueue<int> q(4);
  EXPECT_FALSE(q.Emplace(-1, 1));
  ASSERT_TRUE(q.Emplace(5, 50));
  ASSERT_TRUE(q.Emplace(6, 60));
  ASSERT_TRUE(q.Emplace(9, 90));
  EXPECT_EQ(q.EntrySlotsUsed(), 5u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 3);
  EXPECT_EQ(q.FirstPacket(), 5);
  EXPECT_EQ(q.LastPacket(), 9);
  EXPECT_EQ(q.GetEntry(7), nullptr);
  ASSERT_NE(q.GetEntry(9), nullptr);
  EXPECT_EQ(*q.GetEntry(9), 90);

  // Out of order or repeated numbers change nothing.
  EXPECT_FALSE(q.Emplace(9, 1));
  EXPECT_FALSE(q.Emplace(4, 1));
  EXPECT_EQ(q.EntrySlotsUsed(), 5u);
  EXPECT_FALSE(q.Remove(7));
  EXPECT_FALSE(q.Remove(100));

  int seen = 0;
  EXPECT_TRUE(q.Remove(5, [&](const int& v) { seen = v; }));
  EXPECT_EQ(seen, 50);
  EXPECT_EQ(q.FirstPacket(), 6);
  EXPECT_TRUE(q.Remove(6));
  EXPECT_EQ(q.FirstPacket(), 9);  // the absent 7 and 8 went with it
  EXPECT_EQ(q.EntrySlotsUsed(), 1u);
  EXPECT_FALSE(q.Remove(6));
}

TEST(HysteriaPacketQueue, RemoveUpTo) {
  packetNumberIndexedQueue<int> q(2);
  for (int n : {3, 4, 7}) ASSERT_TRUE(q.Emplace(n, n));
  q.RemoveUpTo(4);
  EXPECT_EQ(q.FirstPacket(), 4);
  EXPECT_EQ(q.NumberOfPresentEntries(), 2);
  q.RemoveUpTo(5);  // 5 and 6 are absent: the front moves on to 7
  EXPECT_EQ(q.FirstPacket(), 7);
  q.RemoveUpTo(100);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_EQ(q.LastPacket(), -1);
  EXPECT_EQ(q.EntrySlotsUsed(), 0u);
  // An emptied queue starts afresh at any number.
  ASSERT_TRUE(q.Emplace(2, 2));
  EXPECT_EQ(q.FirstPacket(), 2);
}

TEST(HysteriaWindowedFilter, MaxFilterWalk) {
  WindowedFilter<std::uint64_t> f(10, MaxFilter<std::uint64_t>);
  struct Step {
    std::uint64_t sample, time;
    std::uint64_t best, second, third;
  };
  const Step steps[] = {
      {5, 0, 5, 5, 5},
      {3, 1, 5, 5, 5},
      {4, 2, 5, 5, 5},
      {4, 3, 5, 4, 4},   // second equalled best and is more than window/4 old
      {3, 9, 5, 4, 3},   // third equalled second and is more than window/2 old
      {1, 11, 4, 3, 1},  // best is older than the window
      {9, 12, 9, 9, 9},  // at least as good as the best
  };
  for (const auto& s : steps) {
    f.Update(s.sample, s.time);
    EXPECT_EQ(f.GetBest(), s.best) << "at " << s.time;
    EXPECT_EQ(f.GetSecondBest(), s.second) << "at " << s.time;
    EXPECT_EQ(f.GetThirdBest(), s.third) << "at " << s.time;
  }
  f.Clear();
  EXPECT_EQ(f.GetBest(), 0u);
  f.Update(2, 13);  // after Clear the first sample fills every entry
  EXPECT_EQ(f.GetThirdBest(), 2u);
}

TEST(HysteriaWindowedFilter, WholeWindowOldResetsToNewSample) {
  WindowedFilter<std::uint64_t> f(10, MaxFilter<std::uint64_t>);
  f.Update(50, 0);
  f.Update(1, 11);  // every entry is older than the window
  EXPECT_EQ(f.GetBest(), 1u);
  EXPECT_EQ(f.GetThirdBest(), 1u);
  // An earlier time counts as older than the window (unsigned difference).
  f.Update(20, 12);
  f.Update(3, 5);
  EXPECT_EQ(f.GetBest(), 3u);
}

}  // namespace
}  // namespace korrin::transport::internet::hysteria::congestion::bbr
