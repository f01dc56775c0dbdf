/*
 * Puts pipes under many threads and checks by tags, byte counts or error texts that nothing is
 * lost, repeated or left waiting. Writers push buffers while readers collect until they get an
 * error, and a normal close comes only after the last write, so the readers first drain the pipe
 * and then see the end of the stream. Interrupting is kept for the tests that stop a pipe early.
 * The last two tests join pairs of pipes with the buffer copy loop. Results shared between threads
 * are held in separate slots or under a mutex, and the final checks come after the joins.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "common/buf/copy.h"
#include "testutil/buf_util.h"
#include "transport/pipe/pipe.h"

namespace korrin::transport::pipe {
namespace {

using common::buf::BufferPtr;
using common::buf::MultiBuffer;
using common::buf::ReadResult;
using namespace std::chrono_literals;

// Every buffer carries its writer and sequence number in its first 5 bytes.
BufferPtr Tagged(std::uint8_t writer, std::uint32_t seq, int len) {
  // len must be at least 5, one byte for the writer and four for the number. The number is copied
  // with memcpy, here and in TagOf, because offset 1 is not aligned for a 32-bit value.
  BufferPtr b = common::buf::New();
  b->Extend(len);
  b->SetByte(0, writer);
  std::memcpy(b->Bytes().data() + 1, &seq, sizeof seq);
  return b;
}

std::pair<std::uint8_t, std::uint32_t> TagOf(const common::buf::Buffer& b) {
  std::uint32_t seq;
  std::memcpy(&seq, b.Bytes().data() + 1, sizeof seq);
  return {b.Byte(0), seq};
}

TEST(PipeConcurrency, ManyWritersAndReadersLoseNothing) {
  struct Case {
    int writers, readers;
    std::int32_t limit;
  } cases[] = {{8, 1, 4096}, {8, 4, 4096}, {4, 4, 0}, {4, 2, -1}, {6, 3, 65536}};
  constexpr std::uint32_t kPerWriter = 1500;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.writers << " writers, " << c.readers << " readers, limit " << c.limit);
    auto [r, w] = New({WithSizeLimit(c.limit)});
    std::mutex mu;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> seen;
    std::atomic<int> out_of_order{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < c.readers; ++i) {
      // Tags are gathered in a local vector and merged once at the end, so the readers meet at the
      // pipe and not at the test's mutex.
      readers.emplace_back([&, &r = r] {
        std::vector<std::pair<std::uint8_t, std::uint32_t>> mine;
        std::map<std::uint8_t, std::uint32_t> last;  // within one read: per writer in order
        for (;;) {
          ReadResult got = r->ReadMultiBuffer();
          // Between two reads another reader may take buffers, so order is judged within one read.
          // Tags (2,7) then (2,9) pass; (2,9) then (2,7) count as one fault, since 9 >= 7.
          last.clear();
          for (const auto& b : got.mb) {
            auto tag = TagOf(*b);
            if (last.count(tag.first) && last[tag.first] >= tag.second) out_of_order++;
            last[tag.first] = tag.second;
            mine.push_back(tag);
          }
          // Looked at after the buffers, so data that came together with the error is still
          // counted.
          if (got.err) {
            EXPECT_EQ(got.err, io::ErrEOF());
            break;
          }
        }
        std::lock_guard lock(mu);
        seen.insert(seen.end(), mine.begin(), mine.end());
      });
    }
    std::vector<std::thread> writers;
    for (int i = 0; i < c.writers; ++i) {
      writers.emplace_back([&, i, &w = w] {
        // Seeded with the writer's index, so the sizes are the same in every run and only the
        // thread timing varies.
        std::mt19937 rng(static_cast<unsigned>(i));
        std::uint32_t seq = 0;
        while (seq < kPerWriter) {
          MultiBuffer mb;
          // Each write carries one to three buffers of 5 to 3004 bytes, so batches fall on both
          // sides of the 4096 limit. The second condition stops a batch at exactly 1500 buffers.
          for (int k = 1 + static_cast<int>(rng() % 3); k > 0 && seq < kPerWriter; --k) {
            mb.push_back(
                Tagged(static_cast<std::uint8_t>(i), seq++, 5 + static_cast<int>(rng() % 3000)));
          }
          ASSERT_EQ(w->WriteMultiBuffer(std::move(mb)), nullptr);
        }
      });
    }
    for (auto& t : writers) t.join();
    // Writing to a closed pipe fails, so every writer must be done first. The close is also what
    // lets the readers leave their loops.
    w->Close();
    for (auto& t : readers) t.join();

    EXPECT_EQ(out_of_order.load(), 0);
    // With 8 writers this is 12000 tags. Together with the search for duplicates below, the right
    // count means that each buffer arrived exactly once.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.writers) * kPerWriter);
    if (c.readers == 1) {
      // One reader sees each writer's buffers in the order written.
      std::map<std::uint8_t, std::uint32_t> next;
      // A missing entry starts at zero, so each writer's numbers must run 0, 1, 2 without a gap.
      for (auto [wr, seq] : seen) ASSERT_EQ(seq, next[wr]++);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a buffer came twice";
  }
}

// Every waiter on either side wakes when the pipe ends, whichever way.
TEST(PipeConcurrency, EndsWakeEveryWaiter) {
  struct Case {
    const char* what;
    bool interrupt;  // else close
    error want_reader, want_writer;
  } cases[] = {
      {"interrupt", true, ErrPipeClosed(), ErrPipeClosed()},
      {"close", false, io::ErrEOF(), ErrPipeClosed()},
  };
  constexpr int kEach = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Even with a limit of 0 an empty pipe takes one buffer. The write below fills it, so the
    // writers started later have to wait.
    auto [full_r, full_w] = New({WithSizeLimit(0)});
    auto [empty_r, empty_w] = New();
    ASSERT_EQ(full_w->WriteMultiBuffer(testutil::MakeMB({1})), nullptr);
    std::atomic<int> started{0};
    // Each thread has its own element, so no lock is needed: plain reads use 0 to 7 of reader_errs
    // and timed reads 8 to 15.
    std::vector<error> reader_errs(kEach * 2), writer_errs(kEach);
    std::vector<std::thread> threads;
    for (int i = 0; i < kEach; ++i) {
      threads.emplace_back([&, i, &w = full_w] {
        started++;
        writer_errs[i] = w->WriteMultiBuffer(testutil::MakeMB({1}));
      });
      threads.emplace_back([&, i, &r = empty_r] {
        started++;
        reader_errs[i] = r->ReadMultiBuffer().err;
      });
      threads.emplace_back([&, i, &r = empty_r] {
        started++;
        // An hour is far longer than the test runs, so this read can return only because the pipe
        // ended.
        reader_errs[kEach + i] = r->ReadMultiBufferTimeout(1h).err;
      });
    }
    while (started.load() < kEach * 3) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // let them reach their waits (not needed for correctness)
    if (c.interrupt) {
      // One pipe is interrupted from its reader and the other from its writer, which covers both
      // ends.
      full_r->Interrupt();
      empty_w->Interrupt();
    } else {
      full_w->Close();
      empty_w->Close();
    }
    for (auto& t : threads) t.join();
    // After a close the empty pipe gives its readers the end of the stream, while waiting writers
    // get the closed error either way.
    for (const auto& e : reader_errs) EXPECT_EQ(e, c.want_reader);
    for (const auto& e : writer_errs) EXPECT_EQ(e, c.want_writer);
  }
}

TEST(PipeConcurrency, TimedReadsRacingWritesLoseNothing) {
  auto [r, w] = New({WithSizeLimit(2048)});
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 3000;
  std::int64_t got = 0;
  int timeouts = 0;
  std::thread reader([&, &r = r] {
    std::mt19937 rng(7);
    for (;;) {
      // Waits of 0 to 199 microseconds are short enough to run out while writers are busy.
      ReadResult res = r->ReadMultiBufferTimeout(std::chrono::microseconds(rng() % 200));
      // Added before the error is examined, so bytes returned with any error would still be in the
      // total.
      got += res.mb.Len();
      if (res.err == common::buf::ErrIOTimeout()) {
        EXPECT_TRUE(res.mb.empty());
        timeouts++;
        continue;
      }
      if (res.err) {
        EXPECT_EQ(res.err, io::ErrEOF());
        break;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&w = w] {
      for (int k = 0; k < kPerWriter; ++k)
        ASSERT_EQ(w->WriteMultiBuffer(testutil::MakeMB({100})), nullptr);
    });
  }
  for (auto& t : writers) t.join();
  w->Close();
  reader.join();
  // 4 writers times 3000 writes of 100 bytes make 1,200,000 bytes.
  EXPECT_EQ(got, std::int64_t{kWriters} * kPerWriter * 100);
  // Reported but not checked, because the number depends on how the threads were scheduled.
  RecordProperty("timeouts", timeouts);
}

TEST(PipeConcurrency, EachReturnedErrorReachesOneReader) {
  auto [r, w] = New();
  constexpr int kReaders = 4;
  constexpr int kErrors = 200;
  std::mutex mu;
  // A multiset keeps repeated texts, so an error handed to two readers would show as a difference
  // between the two sizes at the end.
  std::multiset<std::string> received;
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, &r = r] {
      for (;;) {
        ReadResult res = r->ReadMultiBuffer();
        // A returned error does not end the pipe: the reader stores it and reads on, and only the
        // end of the stream stops it.
        if (res.err == io::ErrEOF()) break;
        ASSERT_NE(res.err, nullptr);
        std::lock_guard lock(mu);
        received.insert(res.err->Error());
      }
    });
  }
  for (int i = 0; i < kErrors; ++i) r->ReturnAnError(MakeError("e" + std::to_string(i)));
  // The last one may still wait in the queue; wait until the readers took all.
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (received.size() == kErrors) break;
    }
    std::this_thread::yield();
  }
  w->Close();
  for (auto& t : readers) t.join();
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kErrors));
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(),
            static_cast<std::size_t>(kErrors));
}

// Flows as the core runs them: the inbound writes into the uplink, the
// outbound copies it back through the downlink, the inbound reads it.
TEST(PipeCopyConcurrency, EchoFlowsThroughCopyLoops) {
  constexpr int kFlows = 8;
  constexpr std::size_t kBytes = 400000;
  std::vector<std::thread> threads;
  std::vector<std::string> echoed(kFlows);
  std::vector<error> copy_errs(kFlows);
  for (int f = 0; f < kFlows; ++f) {
    auto [up_r, up_w] = New({WithSizeLimit(4096)});
    // Odd flows get a downlink that takes a buffer only when empty, even flows a roomier one, so
    // the copy loop meets both kinds of back pressure.
    auto [down_r, down_w] = New({WithSizeLimit(f % 2 ? 0 : 16384)});
    // The pipe ends are captured by value, because these variables go out of scope with each round
    // of the loop while the threads still run.
    threads.emplace_back([f, up_w = up_w] {
      std::mt19937 rng(static_cast<unsigned>(f));
      std::string all = testutil::Pattern(kBytes, static_cast<std::uint32_t>(f));
      std::size_t pos = 0;
      while (pos < all.size()) {
        // Chunks of 1 to 40000 bytes, the last one cut to what is left.
        std::size_t n = std::min<std::size_t>(all.size() - pos, 1 + rng() % 40000);
        MultiBuffer mb;
        common::buf::MergeBytes(mb, testutil::AsBytes(std::string_view(all).substr(pos, n)));
        pos += n;
        ASSERT_EQ(up_w->WriteMultiBuffer(std::move(mb)), nullptr);
      }
      up_w->Close();
    });
    threads.emplace_back([f, &copy_errs, up_r = up_r, down_w = down_w] {
      copy_errs[f] = common::buf::Copy(*up_r, *down_w);
      // The reader below stops only on an error, so the downlink has to be closed once the copy
      // has returned.
      down_w->Close();
    });
    threads.emplace_back([f, &echoed, down_r = down_r] {
      for (;;) {
        ReadResult res = down_r->ReadMultiBuffer();
        echoed[f] += res.mb.String();
        if (res.err) break;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int f = 0; f < kFlows; ++f) {
    EXPECT_EQ(copy_errs[f], nullptr);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 400000 bytes.
    EXPECT_TRUE(echoed[f] == testutil::Pattern(kBytes, static_cast<std::uint32_t>(f)))
        << "flow " << f;
  }
}

// A receiver that stops taking data: the copy loop's write fails with the
// closed pipe and Copy reports it as a write error.
TEST(PipeCopyConcurrency, StoppedReceiverEndsTheCopyWithAWriteError) {
  auto [up_r, up_w] = New({WithSizeLimit(4096)});
  auto [down_r, down_w] = New({WithSizeLimit(4096)});
  std::thread producer([&w = up_w] {
    // Each write is twice the limit, so the producer keeps the uplink full. It stops at the first
    // failed write, which the interrupt at the end brings about.
    while (w->WriteMultiBuffer(testutil::MakeMB({8192})) == nullptr) {
    }
  });
  error err;
  std::thread copier([&, &r = up_r, &w = down_w] { err = common::buf::Copy(*r, *w); });
  // One read shows that data has come through the copy before the receiver stops.
  down_r->ReadMultiBuffer();
  down_r->Interrupt();
  copier.join();
  EXPECT_TRUE(common::buf::IsWriteError(err));
  EXPECT_EQ(err->Error(), ErrPipeClosed()->Error());
  // The copy no longer reads the uplink, so the producer may be blocked in a write. Without this
  // interrupt the join would wait for ever.
  up_r->Interrupt();
  producer.join();
}

}  // namespace
}  // namespace korrin::transport::pipe
