// Goodput of one bulk stream on loopback: our QUIC with ngtcp2's CUBIC,
// and the same through the Hysteria hub and client (authentication, the
// frame type, the stream adapters), with and without a chain of test masks
// (two header runs round a XOR) on both ends' datagrams. Bytes per second
// in the counters.

#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

#include "korrin-core/tests/testutil/udp_masks.h"
#include "platform/quic/connection.h"
#include "platform/tests/tls/testutil/pki.h"
#include "platform/tls/root_store.h"
#include "transport/internet/finalmask/finalmask.h"
#include "transport/internet/hysteria/client.h"
#include "transport/internet/hysteria/hub.h"
#include "transport/internet/stream_masks.h"

namespace {

using namespace std::chrono_literals;
namespace quic = tivane::platform::quic;
namespace tls = tivane::platform::tls;
namespace hy = korrin::transport::internet::hysteria;

// Pushes 64 MiB per iteration through one loopback stream, which is 1024 chunks of 64 KiB. The
// listener or hub is made once per benchmark, while each iteration opens a new client connection
// and starts a sink thread that reads the bulk and then answers. Time is taken by hand, from just
// after the stream is open until that answer is read, so the figure covers delivery to the reader
// and not just queueing at the sender. Connection setup and teardown stay outside it.
constexpr size_t kBytes = 64 << 20;

// A file that cannot be opened yields an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::shared_ptr<tls::ServerConfig> ServerTls(const tls::testing::TestPki& pki, std::vector<std::string> alpn) {
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->alpn = std::move(alpn);
  // The certificate and key are read from the paths in pki during this call, so the caller's
  // TestPki must still exist here.
  cfg->certificate = *tls::LoadServerCertificate(Slurp(pki.cert_path), Slurp(pki.key_path));
  return cfg;
}

void BM_QuicStreamCubic(benchmark::State& state) {
  tls::testing::TestPki pki;
  quic::ServerOptions so;
  // Port 0 lets the kernel pick a free port; the client learns it below from local().
  so.local = *quic::Address::Parse("127.0.0.1", 0);
  so.tls = ServerTls(pki, {"bulk"});
  auto listener = quic::Listener::Listen(so);
  for (auto _ : state) {
    // The reader needs a thread of its own: QUIC flow control would stall the 64 MiB writer if
    // nobody took the data meanwhile.
    std::thread sink([&] {
      auto c = (*listener)->Accept(quic::Clock::now() + 10s);
      auto id = (*c)->AcceptStream(quic::Clock::now() + 10s);
      std::vector<uint8_t> buf(1 << 16);
      for (;;) {
        auto n = (*c)->Read(*id, buf, quic::Clock::now() + 30s);
        // Zero bytes means the client's end flag was reached. The sink then sends an empty write
        // with its own end flag, which is what releases the client's final read.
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
    // The clock starts after the dial and the stream opening, so the handshake is not part of the
    // goodput.
    auto t0 = std::chrono::steady_clock::now();
    // The end flag goes with the last chunk only: at sent = 67,043,328, adding 65,536 gives
    // exactly kBytes.
    for (size_t sent = 0; sent < kBytes; sent += chunk.size()) {
      (void)(*conn)->Write(*id, chunk, sent + chunk.size() >= kBytes, quic::Clock::now() + 30s);
    }
    uint8_t end[1];
    (void)(*conn)->Read(*id, end, quic::Clock::now() + 30s);
    // Taken before Close and join, so that teardown does not count.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    (*conn)->Close(0, "");
    // The sink uses this iteration's listener by reference, and destroying a thread that is still
    // joinable would terminate the process.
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
    // The value is in bytes per second: 125,000,000 times 8 is 1 Gbit/s.
    q.set_brutal_up(125000000);
    q.set_brutal_down(125000000);
  }
  return q;
}

// The chain both ends put on their datagrams; empty: the core's own socket
// under the QUIC loop, with no mask on it.
std::shared_ptr<const korrin::transport::internet::FinalMask> Masks(bool empty) {
  namespace t = korrin::testutil;
  // An empty chain still goes through NewFinalMask below, which is what sets this case apart from
  // leaving final_mask unset.
  std::vector<std::shared_ptr<korrin::transport::internet::finalmask::UDPMask>> chain;
  if (!empty) {
    chain = {std::make_shared<t::HeaderMask>('1', 1), std::make_shared<t::XorMask>(0x33),
             std::make_shared<t::HeaderMask>('2', 3)};
  }
  return korrin::transport::internet::finalmask::NewFinalMask(
      {}, chain, korrin::transport::internet::BindMaskSockets(nullptr));
}

// range(0): the congestion setting; range(1): 1 for the mask chain, 2 for
// the core's socket without masks.
void BM_HysteriaStream(benchmark::State& state) {
  tls::testing::TestPki pki;
  // Setting 2 makes both flags true, since it also needs a final mask, only one without a chain.
  // That is why the label tests empty before masked.
  const bool masked = state.range(1) != 0, empty = state.range(1) == 2;
  state.SetLabel(std::string(state.range(0) == 0   ? "cubic"
                             : state.range(0) == 1 ? "bbr"
                                                   : "brutal 1 Gbit/s") +
                 (empty    ? ", core socket"
                  : masked ? ", masked"
                           : ""));
  // Hands the accepted stream from the hub's callback to the sink; mu guards it and cv announces
  // it.
  std::shared_ptr<korrin::common::net::Conn> inbound;
  std::mutex mu;
  std::condition_variable cv;
  hy::HubOptions o;
  o.local = *quic::Address::Parse("127.0.0.1", 0);
  o.tls = ServerTls(pki, {});
  o.config.set_auth("secret");
  o.params = Congestion(state.range(0));
  // Both ends must be given the same kind of chain, so the client below calls Masks with the same
  // flag.
  if (masked) o.final_mask = Masks(empty);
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
    if (masked) {
      co.final_mask = Masks(empty);
      co.dest = {korrin::common::net::LoopbackIPv4(),
                 korrin::common::net::Port(hy::ToSocketAddr((*hub)->local()).Port()),
                 korrin::common::net::UDP};
    }
    hy::Client client(co);
    auto s = client.Stream();
    std::vector<uint8_t> chunk(1 << 16, 'h');
    auto t0 = std::chrono::steady_clock::now();
    std::thread sink([&] {
      std::unique_lock lk(mu);
      // The predicate covers a stream that arrived before the sink began to wait, so a
      // notification sent early is not lost.
      cv.wait(lk, [&] { return inbound != nullptr; });
      // The move leaves inbound null, which makes the next iteration wait for its own stream and
      // not pick up this one.
      auto c = std::move(inbound);
      // Released before the long read, so that the callback is never held up by it.
      lk.unlock();
      std::vector<uint8_t> buf(1 << 16);
      size_t got = 0;
      // Counts bytes instead of waiting for an end of stream, because the client keeps its stream
      // open to receive the answer.
      while (got < kBytes) {
        auto r = c->Read(buf);
        // Added before the error check, so bytes returned together with an error still count.
        got += r.n;
        if (r.err) break;
      }
      uint8_t done[1] = {'k'};
      (void)c->Write(done);
    });
    for (size_t sent = 0; sent < kBytes; sent += chunk.size()) (void)(*s)->Write(chunk);
    // The sink's single byte comes only after its loop has ended, so this read marks the moment
    // the bulk was consumed.
    uint8_t end[1];
    (void)(*s)->Read(end);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    sink.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// UseManualTime makes the library use the SetIterationTime values; three iterations move 192 MiB.
BENCHMARK(BM_QuicStreamCubic)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// The mask chain runs with bbr and brutal, the bare core socket with bbr alone.
BENCHMARK(BM_HysteriaStream)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({2, 0})
    ->Args({2, 1})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
