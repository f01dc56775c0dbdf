// Record-layer throughput (16 KiB records) and full handshakes per second.
// bench/tls_bench.sh runs this next to `openssl speed` and `openssl s_time`;
// the handshake benchmarks need the server it starts (TIVANE_TLS_BENCH_PORT,
// TIVANE_TLS_BENCH_CA).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/tls/client.h"
#include "platform/tls/constants.h"
#include "platform/tls/presets.h"
#include "platform/tls/record_protection.h"

namespace {

using namespace tivane::platform::tls;

constexpr size_t kRecord = 16384;

const uint8_t kKey[32] = {7};
const uint8_t kIv[12] = {9};

std::unique_ptr<RecordProtection> Make(AeadKind kind, Aead::Direction d) {
  return std::move(*RecordProtection::Tls13(kind, std::span<const uint8_t>(kKey, AeadKeySize(kind)), kIv, d));
}

void BM_RecordSeal(benchmark::State& state) {
  auto kind = static_cast<AeadKind>(state.range(0));
  auto seal = Make(kind, Aead::Direction::kSeal);
  std::vector<uint8_t> plain(kRecord, 0x5a), out;
  out.reserve(kRecord + 64);
  for (auto _ : state) {
    out.clear();
    if (!seal->Seal(ContentType::kApplicationData, plain, out).ok()) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
}

void BM_RecordOpen(benchmark::State& state) {
  auto kind = static_cast<AeadKind>(state.range(0));
  constexpr size_t kBatch = 256;
  auto seal = Make(kind, Aead::Direction::kSeal);
  std::vector<uint8_t> plain(kRecord, 0x5a);
  std::vector<std::vector<uint8_t>> sealed(kBatch);
  for (auto& r : sealed) (void)seal->Seal(ContentType::kApplicationData, plain, r);
  auto open = Make(kind, Aead::Direction::kOpen);
  std::vector<uint8_t> out;
  size_t i = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      open = Make(kind, Aead::Direction::kOpen);  // sequence numbers start again
      i = 0;
      state.ResumeTiming();
    }
    const auto& r = sealed[i++];
    ContentType type;
    if (!open->Open(std::span<const uint8_t>(r).first(5), std::span<const uint8_t>(r).subspan(5), type, out).ok()) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
}

BENCHMARK(BM_RecordSeal)->Arg(static_cast<int>(AeadKind::kAes128Gcm))->Arg(static_cast<int>(AeadKind::kAes256Gcm))
    ->Arg(static_cast<int>(AeadKind::kChaCha20Poly1305));
BENCHMARK(BM_RecordOpen)->Arg(static_cast<int>(AeadKind::kAes128Gcm))->Arg(static_cast<int>(AeadKind::kAes256Gcm))
    ->Arg(static_cast<int>(AeadKind::kChaCha20Poly1305));

void Handshakes(benchmark::State& state, const HelloSpec& spec) {
  const char* port = std::getenv("TIVANE_TLS_BENCH_PORT");
  const char* ca = std::getenv("TIVANE_TLS_BENCH_CA");
  if (port == nullptr || ca == nullptr) {
    state.SkipWithError("run through bench/tls_bench.sh (needs TIVANE_TLS_BENCH_PORT and TIVANE_TLS_BENCH_CA)");
    return;
  }
  std::ifstream f(ca);
  std::stringstream pem;
  pem << f.rdbuf();
  auto roots = RootStore::FromPem(pem.str());
  if (!roots.ok()) {
    state.SkipWithError(roots.error().ToString().c_str());
    return;
  }
  for (auto _ : state) {
    auto t = SocketTransport::Connect("127.0.0.1", static_cast<uint16_t>(std::atoi(port)));
    if (!t.ok()) {
      state.SkipWithError(t.error().ToString().c_str());
      break;
    }
    ClientConfig config;
    config.verify.roots = *roots;
    config.verify.name = "localhost";
    auto hello = BuildClientHello(spec, {"localhost"});
    Client client(**t, std::move(config), std::move(*hello));
    Status s = client.Handshake();
    if (!s.ok()) {
      state.SkipWithError(s.ToString().c_str());
      break;
    }
    client.SuppressCloseNotify();  // as s_time does: no alert, just close
    (void)client.Close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_HandshakePlainX25519(benchmark::State& state) { Handshakes(state, PlainSpec()); }
void BM_HandshakeChrome133(benchmark::State& state) { Handshakes(state, DefaultPreset()); }
BENCHMARK(BM_HandshakePlainX25519)->UseRealTime();
BENCHMARK(BM_HandshakeChrome133)->UseRealTime();

}  // namespace
