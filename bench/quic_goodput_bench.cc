// Goodput of one bulk stream on loopback: our QUIC with ngtcp2's CUBIC,
// and the same through the Hysteria hub and client (authentication, the
// frame type, the stream adapters). Bytes per second in the counters.

#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

#include "platform/tests/tls/testutil/pki.h"
#include "platform/quic/connection.h"
#include "platform/tls/root_store.h"
#include "transport/internet/hysteria/client.h"
#include "transport/internet/hysteria/hub.h"

namespace {

using namespace std::chrono_literals;
namespace quic = tivane::platform::quic;
namespace tls = tivane::platform::tls;
namespace hy = korrin::transport::internet::hysteria;

constexpr size_t kBytes = 64 << 20;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::shared_ptr<tls::ServerConfig> ServerTls(const tls::testing::TestPki& pki, std::vector<std::string> alpn) {
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->alpn = std::move(alpn);
  cfg->certificate = *tls::LoadServerCertificate(Slurp(pki.cert_path), Slurp(pki.key_path));
  return cfg;
}

void BM_QuicStreamCubic(benchmark::State& state) {
  tls::testing::TestPki pki;
  quic::ServerOptions so;
  so.local = *quic::Address::Parse("127.0.0.1", 0);
  so.tls = ServerTls(pki, {"bulk"});
  auto listener = quic::Listener::Listen(so);
  for (auto _ : state) {
    std::thread sink([&] {
      auto c = (*listener)->Accept(quic::Clock::now() + 10s);
      auto id = (*c)->AcceptStream(quic::Clock::now() + 10s);
      std::vector<uint8_t> buf(1 << 16);
      for (;;) {
        auto n = (*c)->Read(*id, buf, quic::Clock::now() + 30s);
        if (!n.ok() || *n == 0) break;
      }
      (void)(*c)->Write(*id, {}, true);
    });
    quic::ClientOptions co;
    co.remote = (*listener)->local();
    co.server_name = "localhost";
    co.alpn = {"bulk"};
    co.verify.roots = *tls::RootStore::FromPem(pki.ca_pem);
    auto conn = quic::Dial(co);
    auto id = (*conn)->OpenStream();
    std::vector<uint8_t> chunk(1 << 16, 'b');
    auto t0 = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < kBytes; sent += chunk.size()) {
      (void)(*conn)->Write(*id, chunk, sent + chunk.size() >= kBytes, quic::Clock::now() + 30s);
    }
    uint8_t end[1];
    (void)(*conn)->Read(*id, end, quic::Clock::now() + 30s);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    (*conn)->Close(0, "");
    sink.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The congestion setting of both ends: 0 "reno" (ngtcp2's CUBIC stays),
// 1 "bbr", 2 "force-brutal" at 1 Gbit/s.
korrin::transport::internet::QuicParams Congestion(int64_t which) {
  korrin::transport::internet::QuicParams q = hy::DefaultQuicParams();
  q.set_congestion(which == 0 ? "reno" : which == 1 ? "bbr" : "force-brutal");
  if (which == 2) {
    q.set_brutal_up(125000000);
    q.set_brutal_down(125000000);
  }
  return q;
}

void BM_HysteriaStream(benchmark::State& state) {
  tls::testing::TestPki pki;
  state.SetLabel(state.range(0) == 0 ? "cubic" : state.range(0) == 1 ? "bbr" : "brutal 1 Gbit/s");
  std::shared_ptr<korrin::common::net::Conn> inbound;
  std::mutex mu;
  std::condition_variable cv;
  hy::HubOptions o;
  o.local = *quic::Address::Parse("127.0.0.1", 0);
  o.tls = ServerTls(pki, {});
  o.config.set_auth("secret");
  o.params = Congestion(state.range(0));
  o.add_conn = [&](std::shared_ptr<korrin::common::net::Conn> c) {
    std::lock_guard lk(mu);
    inbound = std::move(c);
    cv.notify_all();
  };
  auto hub = hy::Hub::Listen(std::move(o));
  for (auto _ : state) {
    hy::ClientOptions co;
    co.server = (*hub)->local();
    co.server_name = "localhost";
    co.verify.roots = *tls::RootStore::FromPem(pki.ca_pem);
    co.config.set_auth("secret");
    co.params = Congestion(state.range(0));
    hy::Client client(co);
    auto s = client.Stream();
    std::vector<uint8_t> chunk(1 << 16, 'h');
    auto t0 = std::chrono::steady_clock::now();
    std::thread sink([&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return inbound != nullptr; });
      auto c = std::move(inbound);
      lk.unlock();
      std::vector<uint8_t> buf(1 << 16);
      size_t got = 0;
      while (got < kBytes) {
        auto r = c->Read(buf);
        got += r.n;
        if (r.err) break;
      }
      uint8_t done[1] = {'k'};
      (void)c->Write(done);
    });
    for (size_t sent = 0; sent < kBytes; sent += chunk.size()) (void)(*s)->Write(chunk);
    uint8_t end[1];
    (void)(*s)->Read(end);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    sink.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_QuicStreamCubic)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HysteriaStream)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
