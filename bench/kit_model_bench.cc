// Settings writes per second: every change rewrites the whole file
// atomically, so the account cache's size sets the pace. An empty store in
// the same run is the baseline.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "TivaneKit/model/settings_store.h"

namespace {

namespace fs = std::filesystem;
using tivane::kit::SettingsData;
using tivane::kit::SettingsStore;

void writes(benchmark::State& state, size_t cacheBytes) {
  fs::path dir = fs::temp_directory_path() / ("kit-model-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    SettingsStore store(dir / "settings.json");
    if (cacheBytes) store.set("tivane.accountCache", SettingsData{std::string(cacheBytes, 'a')});
    int64_t i = 0;
    for (auto _ : state) {
      if (!store.set("tivane.location", "loc-" + std::to_string(i++ % 7))) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
  }
  fs::remove_all(dir);
}

void BM_SettingsWriteEmpty(benchmark::State& state) { writes(state, 0); }
void BM_SettingsWriteWith200KBAccountCache(benchmark::State& state) { writes(state, 200 * 1024); }
BENCHMARK(BM_SettingsWriteEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsWriteWith200KBAccountCache)->Unit(benchmark::kMicrosecond);

}  // namespace
