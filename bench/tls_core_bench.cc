// Handshakes per second through the core's TLS layer: UClient with the
// Chrome 133 fingerprint and the plain libssl Client, from a configuration
// made by GetTLSConfig, against the s_servers that bench/tls_bench.sh starts
// (TIVANE_TLS_BENCH_PORT for TLS 1.3, TIVANE_TLS_BENCH_PORT12 for TLS 1.2,
// TIVANE_TLS_BENCH_CA). The plain client runs full and resumed handshakes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "loopback_dial.h"
#include "transport/internet/socket_conn.h"
#include "transport/internet/tls/config.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/uconn.h"

namespace {

using namespace korrin::transport::internet;

using tivane::bench::DialLoopback;

std::shared_ptr<tls::TLSConfig> BenchConfig(benchmark::State& state, uint16_t& port, bool tls12 = false,
                                            bool resumption = false) {
  const char* p = std::getenv(tls12 ? "TIVANE_TLS_BENCH_PORT12" : "TIVANE_TLS_BENCH_PORT");
  const char* ca = std::getenv("TIVANE_TLS_BENCH_CA");
  if (p == nullptr || ca == nullptr) {
    state.SkipWithError("run through bench/tls_bench.sh (needs TIVANE_TLS_BENCH_PORT and TIVANE_TLS_BENCH_CA)");
    return nullptr;
  }
  port = static_cast<uint16_t>(std::atoi(p));
  std::ifstream f(ca);
  std::stringstream pem;
  pem << f.rdbuf();
  tls::Config c;
  c.set_disable_system_root(true);
  c.set_server_name("localhost");
  c.add_certificate()->set_certificate(pem.str());
  c.mutable_certificate(0)->set_usage(tls::Certificate::AUTHORITY_VERIFY);
  c.set_enable_session_resumption(resumption);
  auto cfg = tls::GetTLSConfig(c);
  if (!cfg.ok()) {
    state.SkipWithError(cfg.err()->Error().c_str());
    return nullptr;
  }
  return *cfg;
}

void BM_UClientHandshakeChrome133(benchmark::State& state) {
  uint16_t port = 0;
  auto cfg = BenchConfig(state, port);
  if (!cfg) return;
  const tls::Fingerprint* fp = tls::GetFingerprint("chrome");
  for (auto _ : state) {
    auto u = tls::UClient(DialLoopback(port), *cfg, *fp);
    if (!u.ok() || (*u)->Handshake()) {
      state.SkipWithError("handshake failed");
      break;
    }
    (*u)->SuppressCloseNotify();  // as s_time does: no alert, just close
    (void)(*u)->Close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// One handshake of the plain client, closed without an alert; whether it resumed.
bool PlainHandshake(uint16_t port, const std::shared_ptr<tls::TLSConfig>& cfg, bool& resumed) {
  auto c = tls::Client(DialLoopback(port), cfg);
  if (!c.ok() || (*c)->Handshake()) return false;
  resumed = (*c)->ConnectionState().DidResume;
  (*c)->SuppressCloseNotify();
  (void)(*c)->Close();
  return true;
}

// Arg: 13 or 12, the TLS version.
void BM_PlainClientHandshake(benchmark::State& state) {
  uint16_t port = 0;
  auto cfg = BenchConfig(state, port, state.range(0) == 12);
  if (!cfg) return;
  for (auto _ : state) {
    bool resumed = false;
    if (!PlainHandshake(port, cfg, resumed)) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// GET / on the connection, read to the end: this also takes in the TLS 1.3
// tickets that follow the handshake.
bool Fetch(tls::Conn& c) {
  static const char kGet[] = "GET / HTTP/1.0\r\n\r\n";
  if (c.Write({reinterpret_cast<const uint8_t*>(kGet), sizeof kGet - 1}).err) return false;
  std::vector<uint8_t> buf(16384);
  size_t got = 0;
  for (;;) {
    korrin::io::IOResult r = c.Read(buf);
    got += r.n;
    if (r.err) break;
  }
  return got > 0;
}

std::shared_ptr<tls::TLSConfig> ResumingConfig(benchmark::State& state, uint16_t& port, bool tls12) {
  auto cfg = BenchConfig(state, port, tls12, true);
  if (!cfg) return nullptr;
  cfg->ClientSessionCache = std::make_shared<tls::LRUClientSessionCache>();
  auto c = tls::Client(DialLoopback(port), cfg);
  if (!c.ok() || (*c)->Handshake() || !Fetch(**c) || cfg->ClientSessionCache->Len() == 0) {
    state.SkipWithError("no session to resume");
    return nullptr;
  }
  (void)(*c)->Close();
  return cfg;
}

// TLS 1.2 only: its session can be resumed again and again. A TLS 1.3
// ticket serves once, so a resumed 1.3 handshake must take in the next one:
// BM_PlainClientFetch measures that.
void BM_PlainClientResumed(benchmark::State& state) {
  uint16_t port = 0;
  auto cfg = ResumingConfig(state, port, true);
  if (!cfg) return;
  for (auto _ : state) {
    bool resumed = false;
    if (!PlainHandshake(port, cfg, resumed) || !resumed) {
      state.SkipWithError(resumed ? "handshake failed" : "the session was not resumed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Args: TLS version (13 or 12), resumed (1) or full (0). Each iteration: a
// handshake, GET / and the whole answer, close.
void BM_PlainClientFetch(benchmark::State& state) {
  uint16_t port = 0;
  bool tls12 = state.range(0) == 12, resume = state.range(1) == 1;
  auto cfg = resume ? ResumingConfig(state, port, tls12) : BenchConfig(state, port, tls12);
  if (!cfg) return;
  for (auto _ : state) {
    auto c = tls::Client(DialLoopback(port), cfg);
    if (!c.ok() || (*c)->Handshake() || (*c)->ConnectionState().DidResume != resume || !Fetch(**c)) {
      state.SkipWithError("handshake, resumption or fetch failed");
      break;
    }
    (void)(*c)->Close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_UClientHandshakeChrome133)->UseRealTime();
BENCHMARK(BM_PlainClientHandshake)->Arg(13)->Arg(12)->UseRealTime();
BENCHMARK(BM_PlainClientResumed)->UseRealTime();
BENCHMARK(BM_PlainClientFetch)->Args({13, 0})->Args({13, 1})->Args({12, 0})->Args({12, 1})->UseRealTime();

}  // namespace
