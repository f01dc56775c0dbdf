// The installer download: a whole file over HTTPS with the SHA-256 taken as
// the bytes arrive, and the rehash of a resumed half file. Driven by
// kit_update_download.sh, which serves the file from loopback nginx and puts
// curl -o followed by sha256sum beside it in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "TivaneKit/update_download.h"

using namespace tivane::kit;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void BM_DownloadWithIncrementalHash(benchmark::State& state) {
  const std::string url = env("KIT_BENCH_URL"), ca = env("KIT_BENCH_CA"), sha = env("KIT_BENCH_SHA");
  const int64_t size = std::atoll(env("KIT_BENCH_SIZE").c_str());
  if (url.empty() || size < 1) {
    state.SkipWithError("run through bench/kit_update_download.sh");
    return;
  }
  const std::filesystem::path part = env("KIT_BENCH_DIR") + "/bench.part";
  CurlUpdateDownloader d;
  d.options.caFile = ca;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(part);
    state.ResumeTiming();
    d.download({url}, part, size, sha, [](int64_t) {});
  }
  state.SetBytesProcessed(state.iterations() * size);
  std::filesystem::remove(part);
}
BENCHMARK(BM_DownloadWithIncrementalHash)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A partial file of half the size, read and hashed in 1 MiB chunks.
void BM_RehashResumedHalf(benchmark::State& state) {
  const std::string half = env("KIT_BENCH_HALF");
  const int64_t size = std::atoll(env("KIT_BENCH_SIZE").c_str());
  if (half.empty() || size < 1) {
    state.SkipWithError("run through bench/kit_update_download.sh");
    return;
  }
  for (auto _ : state) {
    PartFile f(half, size);
    benchmark::DoNotOptimize(f.length());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(half)));
}
BENCHMARK(BM_RehashResumedHalf)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
