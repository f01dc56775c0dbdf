#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/buf/copy.h"
#include "common/bytespool/pool.h"
#include "transport/pipe/pipe.h"

namespace korrin::transport::pipe {
namespace {

using common::buf::BufferPtr;
using common::buf::MultiBuffer;

std::uint64_t FreshBlocks() {
  return common::bytespool::GetPool(common::buf::BufferSize)->FreshBlocks();
}

// Buffers circulate: once the pools hold enough for every buffer in flight
// and in the thread caches, a long copy loop makes no new block or record.
TEST(PipeCopyConcurrency, LongCopyLoopAllocatesNothingPerBuffer) {
  constexpr int kWarmUp = 2000;
  constexpr int kMeasured = 100000;
  // More than the buffers in flight (two pipes of 4096 bytes, one list in each
  // of three threads, eight buffers a list) plus one thread cache of each kind.
  constexpr int kSeed = 1024;

  auto [up_r, up_w] = New({WithSizeLimit(4096)});
  auto [down_r, down_w] = New({WithSizeLimit(4096)});
  std::uint64_t blocks_after_warmup = 0, records_after_warmup = 0;
  std::uint64_t blocks_at_end = 0, records_at_end = 0;
  std::int64_t received = 0;

  std::thread producer([&, &w = up_w] {
    {
      std::vector<BufferPtr> seed;
      for (int i = 0; i < kSeed; ++i) seed.push_back(common::buf::New());
    }
    for (int i = 0; i < kWarmUp + kMeasured; ++i) {
      if (i == kWarmUp) {
        blocks_after_warmup = FreshBlocks();
        records_after_warmup = common::buf::FreshRecords();
      }
      MultiBuffer mb;
      for (int k = (i % 2 ? 8 : 1); k > 0; --k) {
        BufferPtr b = common::buf::New();
        b->Extend(common::buf::BufferSize);
        mb.push_back(std::move(b));
      }
      ASSERT_EQ(w->WriteMultiBuffer(std::move(mb)), nullptr);
    }
    w->Close();
  });
  error copy_err;
  std::thread copier([&, &r = up_r, &w = down_w] {
    copy_err = common::buf::Copy(*r, *w);
    w->Close();
  });
  std::thread consumer([&, &r = down_r] {
    for (;;) {
      auto res = r->ReadMultiBuffer();
      received += res.mb.Len();
      if (res.err) break;
    }
  });
  producer.join();
  copier.join();
  consumer.join();
  blocks_at_end = FreshBlocks();
  records_at_end = common::buf::FreshRecords();

  EXPECT_EQ(copy_err, nullptr);
  EXPECT_EQ(received, std::int64_t{common::buf::BufferSize} * ((kWarmUp + kMeasured) / 2) * 9);
  EXPECT_EQ(blocks_at_end, blocks_after_warmup) << "fresh blocks made after warm-up";
  EXPECT_EQ(records_at_end, records_after_warmup) << "fresh records made after warm-up";
}

}  // namespace
}  // namespace korrin::transport::pipe
