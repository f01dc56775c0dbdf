// Cost of each sniffer on a flow's first packet, and the time sniffing adds
// before the outbound's first read of a flow, against the same flow read
// without sniffing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/dispatcher/sniffer.h"
#include "common/buf/buffer.h"
#include "common/protocol/bittorrent/bittorrent.h"
#include "common/protocol/http/sniff.h"
#include "common/protocol/quic/sniff.h"
#include "common/protocol/tls/sniff.h"
#include "common/session/session.h"
#include "platform/tls/client_hello.h"
#include "platform/tls/presets.h"
#include "transport/pipe/pipe.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace proto = korrin::common::protocol;
namespace sniffing = korrin::app::dispatcher::sniffing;

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each packet function here keeps its bytes in a function-local static: the first call builds them
// and later calls return the same object by reference, so asking for the packet again inside a
// timed loop costs next to nothing.
const Bytes& HttpRequest() {
  static const Bytes b = Text(
      "GET /index.html HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: curl/7.88.1\r\n"
      "Accept: */*\r\n\r\n");
  return b;
}

const Bytes& TlsHello() {
  static const Bytes b = [] {
    auto hello = tivane::platform::tls::BuildClientHello(tivane::platform::tls::DefaultPreset(),
                                                         {"www.example.com"});
    Bytes raw = hello->raw();
    Bytes rec(5 + raw.size());
    // The raw hello gets a TLS record header in front: type 22 (handshake), version bytes 3 and 1,
    // then the length as two bytes, high byte first. A 517-byte hello would give 2 and 5, as 2 *
    // 256 + 5 = 517.
    rec[0] = 22;
    rec[1] = 3;
    rec[2] = 1;
    rec[3] = static_cast<std::uint8_t>(raw.size() >> 8);
    rec[4] = static_cast<std::uint8_t>(raw.size());
    std::copy(raw.begin(), raw.end(), rec.begin() + 5);
    return rec;
  }();
  return b;
}

const Bytes& BittorrentHandshake() {
  static const Bytes b = [] {
    // The literal is split after \x13 because B is a hex digit too: in one piece the escape would
    // swallow the first letter. 0x13 is 19, the length of the protocol name that follows it.
    constexpr std::string_view kHead = "\x13" "BitTorrent protocol";
    // The full handshake is 68 bytes: the 20 copied below, then 8 reserved bytes and two 20-byte
    // ids, left at zero.
    Bytes h(68, 0);
    std::copy(kHead.begin(), kHead.end(), h.begin());
    return h;
  }();
  return b;
}

const Bytes& UtpSyn() {
  static const Bytes b = {0x41, 0, 0x12, 0x34, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0};
  return b;
}

// The client Initial of RFC 9001 A.2 (1200 bytes, "example.com"), from the fuzz seeds.
const Bytes& QuicInitial() {
  static const Bytes b = [] {
    std::string path = std::string(TIVANE_SOURCE_DIR) + "/fuzz/corpus/quic_sniff_fuzz/rfc9001_initial";
    FILE* f = std::fopen(path.c_str(), "rb");
    Bytes out(1200);
    // A missing file or one shorter than 1200 bytes yields an empty packet rather than a partly
    // filled one.
    if (!f || std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
    if (f) std::fclose(f);
    return out;
  }();
  return b;
}

// Without this check a sniffer that turned its packet away early would be reported as a fast one.
void Expect(benchmark::State& state, bool ok) {
  if (!ok) state.SkipWithError("the sniffer did not recognise its packet");
}

void BM_SniffHTTP(benchmark::State& state) {
  // One Content and one context serve the whole run, so creating them stays out of the timing; the
  // loop resets only Attributes.
  auto content = std::make_shared<korrin::common::session::Content>();
  korrin::Context ctx = korrin::common::session::ContextWithContent(korrin::Context(), content);
  for (auto _ : state) {
    content->Attributes.reset();  // a first attempt, which records the headers
    auto r = proto::http::SniffHTTP(HttpRequest(), ctx);
    Expect(state, r.ok());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * HttpRequest().size()));
}
BENCHMARK(BM_SniffHTTP);

void BM_SniffTLS(benchmark::State& state) {
  for (auto _ : state) {
    auto r = proto::tls::SniffTLS(TlsHello());
    Expect(state, r.ok());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TlsHello().size()));
}
BENCHMARK(BM_SniffTLS);

void BM_SniffBittorrent(benchmark::State& state) {
  for (auto _ : state) {
    auto r = proto::bittorrent::SniffBittorrent(BittorrentHandshake());
    Expect(state, r.ok());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SniffBittorrent);

void BM_SniffUTP(benchmark::State& state) {
  for (auto _ : state) {
    auto r = proto::bittorrent::SniffUTP(UtpSyn());
    Expect(state, r.ok());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SniffUTP);

void BM_SniffQUIC(benchmark::State& state) {
  // Declared outside the loop so that its storage is reused: after the first pass each iteration
  // times a 1200-byte copy along with the sniffer, but no allocation for that copy.
  Bytes copy;
  for (auto _ : state) {
    copy = QuicInitial();  // the sniffer decrypts in place
    auto r = proto::quic::SniffQUIC(copy);
    Expect(state, r.ok());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * QuicInitial().size()));
}
BENCHMARK(BM_SniffQUIC);

// The whole sniffer set over a first packet, as the sniffing loop asks it.
void BM_SnifferSet(benchmark::State& state, const Bytes* packet, korrin::common::net::Network n) {
  for (auto _ : state) {
    // The set is built inside the loop, so its construction counts towards the figure.
    sniffing::Sniffer s = sniffing::NewSniffer(korrin::Context());
    auto r = s.Sniff(korrin::Context(), *packet, n);
    Expect(state, r.ok());
    benchmark::DoNotOptimize(r);
  }
}
// The packet argument is evaluated before the loop in BM_SnifferSet starts, so building the hello
// is not timed.
BENCHMARK_CAPTURE(BM_SnifferSet, tls, &TlsHello(), korrin::common::net::TCP);
BENCHMARK_CAPTURE(BM_SnifferSet, quic, &QuicInitial(), korrin::common::net::UDP);

// From the client's first write to the outbound holding those bytes, over
// an in-memory pipe: read directly, or through the sniffing loop first.
void BM_FirstByte(benchmark::State& state, bool sniffed, const Bytes* packet) {
  for (auto _ : state) {
    // Write and read happen one after the other on this thread, so the figure holds no wake-up of
    // a second thread.
    auto [r, w] = korrin::transport::pipe::New({});
    auto b = korrin::common::buf::New();
    b->Write(*packet);
    (void)w->WriteMultiBuffer(korrin::common::buf::MultiBuffer(std::move(b)));
    std::int32_t got = 0;
    if (sniffed) {
      // SniffFlow takes the packet out of the pipe through cached, so the read after it has to go
      // through cached as well: it hands back the bytes already looked at, which r no longer
      // holds.
      sniffing::CachedReader cached(r);
      auto res = sniffing::SniffFlow(korrin::Context(), cached, false, korrin::common::net::TCP);
      Expect(state, res.ok());
      got = cached.ReadMultiBuffer().mb.Len();
    } else {
      got = r->ReadMultiBuffer().mb.Len();
    }
    // Compares lengths only, for both paths; the content is not checked.
    if (got != static_cast<std::int32_t>(packet->size())) state.SkipWithError("bytes lost");
  }
}
// Setting up the pipe and buffer is timed in both variants, so the cost of sniffing is the
// difference between the sniffed and unsniffed case of the same packet.
BENCHMARK_CAPTURE(BM_FirstByte, unsniffed_tls, false, &TlsHello());
BENCHMARK_CAPTURE(BM_FirstByte, sniffed_tls, true, &TlsHello());
BENCHMARK_CAPTURE(BM_FirstByte, unsniffed_http, false, &HttpRequest());
BENCHMARK_CAPTURE(BM_FirstByte, sniffed_http, true, &HttpRequest());

}  // namespace
