// The core's DNS path measured against the upstream it resolves through, in
// one run: dnsperf straight at dnsmasq, and dnsperf through a test inbound,
// the DNS outbound and the DNS client feature to the same dnsmasq, with every
// name cached and with every name new. Also the cost of one cached lookup
// in process, and DNS over HTTPS per query on a reused connection to
// unbound, beside kdig +https to the same server; DNS over TCP (a connection
// per message) and DNS over QUIC (one connection, a stream per message) per
// query against unbound, beside dnsperf straight at the same unbound.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "app/dns/dns.h"
#include "app/dns/nameserver_doh.h"
#include "app/dns/nameserver_quic.h"
#include "app/dns/nameserver_tcp.h"
#include "common/log/log.h"
#include "testutil/dns_core.h"
#include "testutil/dnsmasq_loopback.h"
#include "testutil/doq_server.h"
#include "testutil/flow_inbound.h"
#include "testutil/unbound_doh.h"

namespace {

using namespace korrin;
namespace net = common::net;

// Passed to dnsperf as -l. With 400000 names in the unique file, a 5 second run can ask up to
// 80000 new names a second before dnsperf starts the file over, so a longer run needs a longer
// file.
constexpr int kDnsperfSeconds = 5;

// The engine logs at Warning or above; the per-query Info and Debug lines stay out.
struct Quiet final : common::log::Handler, common::log::SeverityLogger {
  void Handle(std::shared_ptr<const common::log::Message>) override {}
  common::log::Severity GetSeverity() const override { return common::log::Warning; }
};

// Shared by the dnsmasq benchmarks. A null member marks where the start stopped: without an
// upstream there is no core, and without a core there is no inbound.
struct Path {
  std::unique_ptr<testutil::DnsmasqLoopback> upstream;
  std::shared_ptr<core::Instance> core;
  std::unique_ptr<testutil::FlowInbound> in;
  std::string cached_file, unique_file;
};

// Starts everything on the first call and hands out the same object afterwards, since the library
// may enter a benchmark function several times. The object comes back even when a step failed, so
// callers test the member they need before using it.
Path* TheRun() {
  static Path* p = [] {
    common::log::RegisterHandler(std::make_shared<Quiet>());
    auto* p = new Path;
    // The peers are processes of their own: they must not outlive the run.
    static Path* stop = p;
    // atexit takes a plain function pointer, so the lambda cannot capture and reaches the object
    // through the static stop. The object is never deleted and is still valid at exit. The inbound
    // stops before the dnsmasq it resolves through, and either may be null after a partial start.
    std::atexit([] {
      if (stop->in) stop->in->Stop();
      stop->upstream.reset();
    });
    std::string why;
    p->upstream = testutil::DnsmasqLoopback::Start(&why);
    if (!p->upstream) return p;
    // The core's only DNS server is the dnsmasq just started, so its port must be known before the
    // core is configured.
    p->core = testutil::DNSCore(testutil::EngineDNS({testutil::LoopbackUDPServer(p->upstream->port())}));
    if (!p->core) return p;
    auto d = p->core->GetFeature<features::routing::Dispatcher>();
    p->in = std::make_unique<testutil::FlowInbound>(*d, net::Destination{net::LoopbackIPv4(), net::Port(53), net::TCP},
                                                    net::Destination{net::LoopbackIPv4(), net::Port(53), net::UDP},
                                                    "test-in");
    // Dropping an inbound that failed to start lets callers read a non-null in as one that is
    // listening.
    if (!p->in->Start()) p->in.reset();
    // The process id keeps two runs at the same time from writing each other's files.
    p->cached_file = "/tmp/korrin_dnsperf_cached_" + std::to_string(getpid());
    p->unique_file = "/tmp/korrin_dnsperf_unique_" + std::to_string(getpid());
    // Both streams are flushed and closed as this lambda returns, before a benchmark can point
    // dnsperf at the files.
    std::ofstream cached(p->cached_file), unique(p->unique_file);
    // dnsperf goes round these 16 names for the whole run, so after the first round a cache can
    // answer.
    for (int i = 0; i < 16; ++i) cached << "c" << i << ".example.test A\n";
    // More names than a run asks, so that none repeats.
    for (int i = 0; i < 400000; ++i) unique << "u" << i << ".example.test A\n";
    return p;
  }();
  return p;
}

struct Perf {
  double qps = 0, latency_ms = 0, lost = 0;
};

// Runs dnsperf once with 4 clients and up to 200 queries outstanding, and picks the figures out of
// its printed summary. A figure that is not found, or a failed popen, leaves zero in its field.
Perf Dnsperf(std::uint16_t port, const std::string& file) {
  std::string cmd = "dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + file + " -l " +
                    std::to_string(kDnsperfSeconds) + " -c 4 -q 200 2>&1";
  Perf out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    std::string l(line);
    double v = 0;
    if (sscanf(line, "  Queries per second: %lf", &v) == 1) out.qps = v;
    // dnsperf prints seconds: 0.00125 becomes 1.25 ms.
    if (sscanf(line, "  Average Latency (s): %lf", &v) == 1) out.latency_ms = v * 1000;
    // The count is read with %*d, which neither stores nor counts as a match, so a result of 1
    // means the percentage was read: "12 (0.05%)" gives 0.05.
    if (sscanf(line, "  Queries lost: %*d (%lf%%)", &v) == 1) out.lost = v;
  }
  pclose(f);
  return out;
}

void Report(benchmark::State& state, const Perf& p) {
  state.counters["qps"] = p.qps;
  state.counters["avg_latency_ms"] = p.latency_ms;
  state.counters["lost_pct"] = p.lost;
}

void BM_DnsperfDirectToDnsmasq(benchmark::State& state) {
  Path* p = TheRun();
  if (!p->upstream) return state.SkipWithError("dnsmasq did not start");
  Perf perf;
  // One iteration is one complete dnsperf run. Its own summary is the result, and the time the
  // library reports is just the length of that run.
  for (auto _ : state) perf = Dnsperf(p->upstream->port(), state.range(0) ? p->unique_file : p->cached_file);
  Report(state, perf);
}
BENCHMARK(BM_DnsperfDirectToDnsmasq)->Arg(0)->Arg(1)->ArgName("new_names")->Iterations(1)->Unit(benchmark::kSecond);

// Uses the same files and dnsperf options as the direct benchmark and changes only the port, so
// the gap between the two is the cost of the core's path.
void BM_DnsperfThroughTheCore(benchmark::State& state) {
  Path* p = TheRun();
  if (!p->in) return state.SkipWithError("the core's DNS path did not start");
  Perf perf;
  for (auto _ : state) perf = Dnsperf(p->in->UdpPort(), state.range(0) ? p->unique_file : p->cached_file);
  Report(state, perf);
}
BENCHMARK(BM_DnsperfThroughTheCore)->Arg(0)->Arg(1)->ArgName("new_names")->Iterations(1)->Unit(benchmark::kSecond);

// One LookupIP answered from the UDP server's cache.
void BM_CachedLookupIP(benchmark::State& state) {
  Path* p = TheRun();
  if (!p->core) return state.SkipWithError("no core");
  auto dns = p->core->GetFeature<features::dns::Client>();
  features::dns::IPOption v4{true, false, true};
  // This untimed lookup puts the name in the cache, so the loop does not start with a trip to
  // dnsmasq. It also stops the benchmark early if the path gives no address.
  if (dns->LookupIP("warm.example.test.", v4).ips.empty()) return state.SkipWithError("no answer");
  for (auto _ : state) benchmark::DoNotOptimize(dns->LookupIP("warm.example.test.", v4));
}
BENCHMARK(BM_CachedLookupIP);

struct DoHRun {
  std::unique_ptr<tivane::platform::tls::testing::TestPki> pki;
  std::unique_ptr<testutil::UnboundDoH> unbound;
  std::string ca_file;
};

// Same pattern as TheRun: started once, kept until exit, with unbound stopped by the exit handler.
// The pki comes first because unbound is built from it.
DoHRun* TheDoH() {
  static DoHRun* r = [] {
    common::log::RegisterHandler(std::make_shared<Quiet>());
    auto* r = new DoHRun;
    static DoHRun* stop = r;
    std::atexit([] { stop->unbound.reset(); });
    r->pki = std::make_unique<tivane::platform::tls::testing::TestPki>();
    r->unbound = std::make_unique<testutil::UnboundDoH>(*r->pki, false);
    // kdig runs as a separate process and needs the CA as a file; the in-process client takes the
    // same PEM text from memory.
    r->ca_file = r->pki->dir.Write("ca.pem", r->pki->ca_pem);
    return r;
  }();
  return r;
}

// Every query a stream on the one pooled connection (no cache).
void BM_DoHQueryReusedConnection(benchmark::State& state) {
  DoHRun* r = TheDoH();
  if (!r->unbound->ready()) return state.SkipWithError("unbound with DNS over HTTPS is not available");
  auto roots = tivane::platform::tls::RootStore::FromPem(r->pki->ca_pem);
  auto url = app::dns::ParseServerURL(r->unbound->URL("https+local"));
  // The server object lives for the whole function, so its pooled connection carries over from one
  // query to the next. With the cache disabled, each ask has to reach unbound.
  app::dns::DoHNameServer s(*url, nullptr, false, /*disableCache=*/true, false, 0, {}, {*roots});
  features::dns::IPOption v4{true, false, false};
  // Each query gets its own 5 second deadline, so a stalled one cannot hang the run. Cancelling
  // after the answer ends the context at once instead of leaving it until the deadline.
  auto ask = [&] {
    auto [ctx, cancel] = common::context::WithTimeout(Context(), std::chrono::seconds(5));
    auto got = s.QueryIP(ctx, "host.example.test", v4);
    cancel();
    return got;
  };
  // The first query opens the connection, which keeps the TCP and TLS handshakes out of the timed
  // loop.
  if (ask().ips.empty()) return state.SkipWithError("no answer");
  for (auto _ : state) benchmark::DoNotOptimize(ask());
  state.SetLabel("one connection, one stream per query");
}
BENCHMARK(BM_DoHQueryReusedConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

// kdig +https: a process, a TCP connection and a TLS handshake per query.
void BM_KdigHttpsPerQuery(benchmark::State& state) {
  DoHRun* r = TheDoH();
  if (!r->unbound->ready()) return state.SkipWithError("unbound with DNS over HTTPS is not available");
  // The server is reached by address, so the name to check in its certificate is given separately
  // as localhost. Output is discarded and the exit status alone decides success.
  std::string cmd = "kdig @127.0.0.1 -p " + std::to_string(r->unbound->port()) +
                    " +https=/dns-query +tls-ca=" + r->ca_file + " +tls-hostname=localhost host.example.test A" +
                    " +short >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("kdig failed");
  }
  state.SetLabel("kdig, new process and connection per query");
}
// The count is fixed at 50, so the library does not scale it up to fill its minimum time with
// process starts.
BENCHMARK(BM_KdigHttpsPerQuery)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(50);

// unbound on plain DNS, and a DoQ server on our QUIC layer handing its
// queries to that unbound.
struct PlainRun {
  std::unique_ptr<tivane::platform::tls::testing::TestPki> pki;
  std::unique_ptr<testutil::UnboundPlain> unbound;
  std::unique_ptr<testutil::DoQServer> doq;
  std::string names;
};

// Same pattern as TheRun, for the plain DNS, TCP and QUIC benchmarks.
PlainRun* ThePlain() {
  static PlainRun* r = [] {
    common::log::RegisterHandler(std::make_shared<Quiet>());
    auto* r = new PlainRun;
    static PlainRun* stop = r;
    std::atexit([] {
      // The DoQ server forwards to unbound, so it goes first.
      stop->doq.reset();
      stop->unbound.reset();
    });
    r->pki = std::make_unique<tivane::platform::tls::testing::TestPki>();
    r->unbound = std::make_unique<testutil::UnboundPlain>(r->pki->dir.path());
    // The DoQ server needs the port of a running unbound. Without one doq stays null, which is why
    // its benchmark tests the pointer before calling ready.
    if (r->unbound->ready()) r->doq = std::make_unique<testutil::DoQServer>(*r->pki, r->unbound->port());
    // A single name, which dnsperf repeats for the whole run.
    r->names = r->pki->dir.Write("names", "host.example.test A\n");
    return r;
  }();
  return r;
}

// One query for the same name under its own 5 second deadline, shared by the TCP and QUIC
// benchmarks so that their loops differ only in the server object.
features::dns::LookupResult AskOnce(app::dns::Server& s) {
  auto [ctx, cancel] = common::context::WithTimeout(Context(), std::chrono::seconds(5));
  auto got = s.QueryIP(ctx, "host.example.test", {true, false, false});
  cancel();
  return got;
}

void BM_TCPQueryPerMessage(benchmark::State& state) {
  PlainRun* r = ThePlain();
  if (!r->unbound->ready()) return state.SkipWithError("unbound is not available");
  auto url = app::dns::ParseServerURL("tcp+local://127.0.0.1:" + std::to_string(r->unbound->port()));
  auto s = app::dns::TCPNameServer::NewTCPLocalNameServer(*url, /*disableCache=*/true, false, 0, {});
  // Checks that the server answers before timing starts. It saves the loop no connection setup,
  // since each message opens its own.
  if (AskOnce(**s).ips.empty()) return state.SkipWithError("no answer");
  for (auto _ : state) benchmark::DoNotOptimize(AskOnce(**s));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("tcp+local, a connection per message");
}
BENCHMARK(BM_TCPQueryPerMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_QUICQueryReusedConnection(benchmark::State& state) {
  PlainRun* r = ThePlain();
  if (!r->doq || !r->doq->ready()) return state.SkipWithError("the DoQ server is not available");
  auto url = app::dns::ParseServerURL(r->doq->url());
  app::dns::QUICOptions o;
  // The DoQ server's certificate comes from the test pki, so the client must be given that CA as
  // its root.
  o.roots = *tivane::platform::tls::RootStore::FromPem(r->pki->ca_pem);
  auto s = app::dns::QUICNameServer::NewQUICNameServer(*url, /*disableCache=*/true, false, 0, {}, o);
  // Here the first query does matter to the timing: it sets up the QUIC connection that the timed
  // queries then reuse.
  if (AskOnce(**s).ips.empty()) return state.SkipWithError("no answer");
  for (auto _ : state) benchmark::DoNotOptimize(AskOnce(**s));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("quic+local, one connection, a stream per message");
}
BENCHMARK(BM_QUICQueryReusedConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

// dnsperf straight at unbound: range 0 is UDP, 1 is TCP.
void BM_DnsperfDirectToUnbound(benchmark::State& state) {
  PlainRun* r = ThePlain();
  if (!r->unbound->ready()) return state.SkipWithError("unbound is not available");
  const bool tcp = state.range(0) != 0;
  // One client with one query outstanding matches the benchmarks above, which wait for each answer
  // before asking again. The average latency is therefore the figure to set beside their time per
  // iteration.
  std::string cmd = "dnsperf -s 127.0.0.1 -p " + std::to_string(r->unbound->port()) + " -d " + r->names +
                    " -l " + std::to_string(kDnsperfSeconds) + " -c 1 -q 1" + (tcp ? " -m tcp" : "") + " 2>&1";
  Perf p;
  for (auto _ : state) {
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return state.SkipWithError("dnsperf failed");
    char line[512];
    while (fgets(line, sizeof line, f)) {
      double v = 0;
      if (sscanf(line, "  Queries per second: %lf", &v) == 1) p.qps = v;
      if (sscanf(line, "  Average Latency (s): %lf", &v) == 1) p.latency_ms = v * 1000;
    }
    pclose(f);
  }
  // dnsperf's loss line is not parsed here, so lost_pct is reported as 0 whatever the run lost.
  Report(state, p);
  state.SetLabel(tcp ? "dnsperf -m tcp, one query in flight" : "dnsperf udp, one query in flight");
}
BENCHMARK(BM_DnsperfDirectToUnbound)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
