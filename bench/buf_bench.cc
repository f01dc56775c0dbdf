// Buffers through pipes and copy loops, against plain memcpy of the same sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/buf/buf.h"
#include "transport/pipe/pipe.h"

namespace {

namespace buf = korrin::common::buf;
namespace pipe = korrin::transport::pipe;

// The ceiling: the bytes the producer of the pipe benchmark copies into its
// buffers, copied with memcpy alone.
void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> src(buf::BufferSize, 0x5a);
  std::vector<std::uint8_t> dst(n * buf::BufferSize);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(dst.data() + i * buf::BufferSize, src.data(), buf::BufferSize);
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n * buf::BufferSize);
}
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(8);

// A flow in one direction: a producer fills MultiBuffers of range(0) full
// buffers into the uplink pipe, a copy loop moves them into the downlink,
// and the benchmark thread reads and releases them. range(1): pipe limit.
void BM_PipeCopy(benchmark::State& state) {
  const auto per_mb = static_cast<int>(state.range(0));
  const auto limit = static_cast<std::int32_t>(state.range(1));
  auto [up_r, up_w] = pipe::New({pipe::WithSizeLimit(limit)});
  auto [down_r, down_w] = pipe::New({pipe::WithSizeLimit(limit)});
  std::vector<std::uint8_t> src(buf::BufferSize, 0x5a);
  std::thread producer([&, w = up_w] {
    for (;;) {
      buf::MultiBuffer mb;
      mb.reserve(static_cast<std::size_t>(per_mb));
      for (int k = 0; k < per_mb; ++k) {
        buf::BufferPtr b = buf::New();
        b->Write(src);
        mb.push_back(std::move(b));
      }
      if (w->WriteMultiBuffer(std::move(mb))) return;
    }
  });
  std::thread copier([r = up_r, w = down_w] { buf::Copy(*r, *w); });
  std::int64_t bytes = 0;
  for (auto _ : state) {
    buf::ReadResult r = down_r->ReadMultiBuffer();
    bytes += r.mb.Len();
  }
  state.SetBytesProcessed(bytes);
  down_r->Interrupt();  // the copy loop's next write fails
  up_r->Interrupt();    // and so does the producer's
  copier.join();
  producer.join();
}
BENCHMARK(BM_PipeCopy)
    ->ArgNames({"buffers", "limit"})
    ->Args({1, 4096})
    ->Args({8, 4096})
    ->Args({1, 1 << 20})
    ->Args({8, 1 << 20})
    ->UseRealTime();

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One buffer handed from this thread to another through a pipe: the other
// thread notes how long after the write it got it, and hands it back through
// a second pipe before the next one goes.
void BM_PipeHandoffLatency(benchmark::State& state) {
  auto [to_r, to_w] = pipe::New({pipe::WithSizeLimit(4096)});
  auto [back_r, back_w] = pipe::New({pipe::WithSizeLimit(4096)});
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 22);
  std::thread peer([&, r = to_r, w = back_w] {
    for (;;) {
      buf::ReadResult got = r->ReadMultiBuffer();
      if (got.err) return;
      std::int64_t sent;
      std::memcpy(&sent, got.mb[0]->Bytes().data(), sizeof sent);
      if (samples.size() < samples.capacity()) samples.push_back(NowNs() - sent);
      if (w->WriteMultiBuffer(std::move(got.mb))) return;
    }
  });
  for (auto _ : state) {
    buf::BufferPtr b = buf::New();
    std::int64_t now = NowNs();
    b->Write({reinterpret_cast<const std::uint8_t*>(&now), sizeof now});
    to_w->WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
    back_r->ReadMultiBuffer();
  }
  to_w->Close();
  peer.join();
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    state.counters["median_ns"] = static_cast<double>(samples[samples.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
  }
}
BENCHMARK(BM_PipeHandoffLatency)->UseRealTime();

// The floor of any blocking hand-off on this machine: the same exchange over
// one mutex and condition variable per direction, no buffers.
void BM_CondvarHandoffLatency(benchmark::State& state) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::int64_t value = 0;
    bool full = false;
    void Put(std::int64_t v) {
      {
        std::lock_guard lock(mu);
        value = v;
        full = true;
      }
      cv.notify_one();
    }
    std::int64_t Take() {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return full; });
      full = false;
      return value;
    }
  } to, back;
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 22);
  std::thread peer([&] {
    for (;;) {
      std::int64_t sent = to.Take();
      if (sent < 0) return;
      if (samples.size() < samples.capacity()) samples.push_back(NowNs() - sent);
      back.Put(0);
    }
  });
  for (auto _ : state) {
    to.Put(NowNs());
    back.Take();
  }
  to.Put(-1);
  peer.join();
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    state.counters["median_ns"] = static_cast<double>(samples[samples.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
  }
}
BENCHMARK(BM_CondvarHandoffLatency)->UseRealTime();

// The pool alone: one buffer made, filled a little and released.
void BM_NewRelease(benchmark::State& state) {
  for (auto _ : state) {
    buf::BufferPtr b = buf::New();
    b->WriteByte(1);
    benchmark::DoNotOptimize(b.get());
  }
}
BENCHMARK(BM_NewRelease);

}  // namespace
