// Streaming a ~100 MB site list file: throughput, and the peak resident
// memory while the loader walks it, against decoding the whole file with
// protobuf. The file is generated in a temporary directory and removed at
// exit. Peak memory comes from VmHWM, reset through /proc/self/clear_refs
// before each measured pass.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/geodata/geodat_loader.h"

namespace {

using namespace korrin::common::geodata;

constexpr int kEntries = 2'400'000;  // about 100 MB with the names below

std::string Varint(std::uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}

std::string Entry(int i) {
  Domain d;
  d.set_type(i % 3 == 0 ? Domain::RootDomain : Domain::Full);
  d.set_value("host-" + std::to_string(i) + ".cdn" + std::to_string(i % 977) + ".example.net");
  d.add_attribute()->set_key(i % 2 ? "ads" : "cn");
  std::string body = d.SerializeAsString();
  return "\x12" + Varint(body.size()) + body;
}

long ReadKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct GeneratedFile {
  std::string dir, path;
  std::size_t size = 0;
  GeneratedFile() {
    char tmpl[] = "/tmp/geodat-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    path = dir + "/geosite.dat";
    setenv("korrin.location.asset", dir.c_str(), 1);
    // A small list first, then the long one; written a piece at a time.
    std::string small = "\x0A\x02US" + Entry(0);
    std::size_t body = 4;  // the code field "\x0A\x02CN"
    for (int i = 0; i < kEntries; ++i) body += Entry(i).size();
    std::ofstream out(path, std::ios::binary);
    out << "\x0A" << Varint(small.size()) << small;
    out << "\x0A" << Varint(body)
        << "\x0A\x02"
           "CN";
    for (int i = 0; i < kEntries; ++i) out << Entry(i);
    out.close();
    size = static_cast<std::size_t>(std::ifstream(path, std::ios::binary | std::ios::ate).tellg());
  }
  ~GeneratedFile() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

const GeneratedFile& File() {
  static GeneratedFile f;
  return f;
}

void BM_LoadSiteStreaming(benchmark::State& state) {
  const auto& f = File();
  const char* attrs = state.range(0) ? "ads" : "";
  long rss_before = ReadKiB("VmRSS:"), peak = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    ResetPeak();
    entries = 0;
    korrin::error e = loadSite("geosite.dat", "CN", attrs,
                               [&](Domain::Type, std::string_view v) { entries += !v.empty(); });
    if (e) state.SkipWithError(e->Error().c_str());
    peak = std::max(peak, ReadKiB("VmHWM:"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  state.counters["file_MB"] = static_cast<double>(f.size) / 1e6;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["rss_before_MB"] = rss_before / 1024.0;
  state.counters["peak_rss_MB"] = peak / 1024.0;
}

// For contrast: what holding the whole list costs.
void BM_ParseWholeFile(benchmark::State& state) {
  const auto& f = File();
  long rss_before = ReadKiB("VmRSS:"), peak = 0;
  for (auto _ : state) {
    ResetPeak();
    std::ifstream in(f.path, std::ios::binary);
    GeoSiteList list;
    if (!list.ParseFromIstream(&in)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(list.entry_size());
    peak = std::max(peak, ReadKiB("VmHWM:"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  state.counters["rss_before_MB"] = rss_before / 1024.0;
  state.counters["peak_rss_MB"] = peak / 1024.0;
}

BENCHMARK(BM_LoadSiteStreaming)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseWholeFile)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
