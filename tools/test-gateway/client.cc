// test-gateway-client: our core as the gateway's client, for benchmarks and
// manual runs: every TCP connection to --listen is carried to --to through
// the "proxy" outbound (VLESS over REALITY, the engine's settings).
//
//   test-gateway-client --server IP:PORT --id UUID --pbk KEY --sid HEX --sni NAME
//                       --listen PORT --to IP:PORT [--flow F] [--testpre N] [--udp on]
//                       [--mux N] [--reverse TAG] [--log info|debug]
//
// With --mux N the flows share connections, N sub-streams each. With
// --reverse TAG the outbound also keeps reverse connections open, and the
// flows the gateway sends back through them leave directly from here.
//
// With --udp on, UDP datagrams to the same port go to --to over UDP too
// (as XUDP under Vision).
//
// It prints "ready" once it listens, and its CPU seconds when it stops
// (SIGTERM or SIGINT).
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/all.h"
#include "app/dispatcher/config.pb.h"
#include "app/log/config.pb.h"
#include "app/proxyman/config.pb.h"
#include "app/proxyman/inbound/worker.h"
#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/serial/typed_message.h"
#include "common/xudp/xudp.h"
#include "core/core.h"
#include "proxy/freedom/config.pb.h"
#include "proxy/vless/account.pb.h"
#include "proxy/vless/outbound/config.pb.h"
#include "proxy/vless/vless.h"
#include "transport/internet/reality/config.pb.h"
#include "transport/link.h"

namespace {

using namespace korrin;
namespace net = common::net;
namespace buf = common::buf;

// Each accepted connection becomes one flow to a fixed destination.
class Forward final : public common::Object, public proxy::Inbound {
 public:
  explicit Forward(net::Destination to) : to_(std::move(to)) {}
  std::vector<net::Network> Network() const override { return {net::TCP, net::UDP}; }
  error Process(const Context& ctx, net::Network network, std::shared_ptr<net::Conn> conn,
                features::routing::Dispatcher& d) override {
    if (network == net::UDP) return ProcessUDP(ctx, conn, d);
    auto link = d.Dispatch(ctx, to_);
    if (!link.ok()) return link.err();
    auto w = link->Writer;
    std::thread up([conn, w] {
      (void)buf::Copy(*buf::NewReader(conn), *w);
      transport::CloseEnd(w.get());
    });
    error e = buf::Copy(*link->Reader, *buf::NewWriter(conn));
    (void)conn->Close();
    up.join();
    return e;
  }

 private:
  // One sender's datagrams, each buffer one datagram both ways.
  error ProcessUDP(const Context& ctx, std::shared_ptr<net::Conn> conn, features::routing::Dispatcher& d) {
    auto link = d.Dispatch(ctx, {to_.Address, to_.Port, net::UDP});
    if (!link.ok()) return link.err();
    auto w = link->Writer;
    std::thread up([conn, w] {
      auto* r = dynamic_cast<buf::Reader*>(conn.get());
      if (r) (void)buf::Copy(*r, *w);
      transport::CloseEnd(w.get());
    });
    for (;;) {
      auto res = link->Reader->ReadMultiBuffer();
      for (const auto& b : res.mb) {
        if (b) (void)conn->Write(b->Bytes());
      }
      buf::ReleaseMulti(res.mb);
      if (res.err) break;
    }
    (void)conn->Close();
    up.join();
    return nullptr;
  }

  net::Destination to_;
};

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

bool HostPort(const std::string& s, std::string& host, std::uint16_t& port) {
  auto i = s.rfind(':');
  if (i == std::string::npos) return false;
  host = s.substr(0, i);
  long p = std::strtol(s.c_str() + i + 1, nullptr, 10);
  if (p < 1 || p > 65535) return false;
  port = static_cast<std::uint16_t>(p);
  unsigned char b[4];
  return inet_pton(AF_INET, host.c_str(), b) == 1;
}

std::string Bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> a = {{"--flow", std::string(proxy::vless::VISION)}, {"--testpre", "0"}};
  for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
  for (const char* k : {"--server", "--id", "--pbk", "--sid", "--sni", "--listen", "--to"}) {
    if (!a.count(k)) {
      std::fprintf(stderr, "test-gateway-client: %s is missing\n", k);
      return 2;
    }
  }
  std::string serverHost, toHost;
  std::uint16_t serverPort = 0, toPort = 0;
  if (!HostPort(a["--server"], serverHost, serverPort) || !HostPort(a["--to"], toHost, toPort)) {
    std::fprintf(stderr, "test-gateway-client: --server and --to take IPv4:PORT\n");
    return 2;
  }
  auto pbk = common::xudp::DecodeBase64URL(a["--pbk"]);
  if (!pbk || pbk->size() != 32) {
    std::fprintf(stderr, "test-gateway-client: --pbk must be 43 characters of base64url\n");
    return 2;
  }
  const long listenPort = std::strtol(a["--listen"].c_str(), nullptr, 10);
  if (listenPort < 1 || listenPort > 65535) {
    std::fprintf(stderr, "test-gateway-client: --listen must be 1 to 65535\n");
    return 2;
  }

  app::LinkAll();
  core::Config c;
  if (a.count("--log")) {
    app::log::Config log;
    log.set_error_log_type(app::log::Console);
    log.set_error_log_level(a["--log"] == "debug" ? common::log::Debug : common::log::Info);
    *c.add_app() = *common::serial::ToTypedMessage(&log);
  }
  app::dispatcher::Config dc;
  *c.add_app() = *common::serial::ToTypedMessage(&dc);
  app::proxyman::OutboundConfig om;
  *c.add_app() = *common::serial::ToTypedMessage(&om);
  proxy::vless::Account acc;
  acc.set_id(a["--id"]);
  acc.set_flow(a["--flow"]);
  acc.set_testpre(static_cast<std::uint32_t>(std::strtoul(a["--testpre"].c_str(), nullptr, 10)));
  if (a.count("--reverse")) {
    acc.mutable_reverse()->set_tag(a["--reverse"]);
    // The default outbound, where the flows sent back are routed.
    proxy::freedom::Config fc;
    // The flows sent back come from the server's user, whom the direct
    // outbound keeps off local addresses by default; here they are the point.
    fc.add_final_rules()->set_action(proxy::freedom::Allow);
    auto* direct = c.add_outbound();
    direct->set_tag("direct");
    *direct->mutable_proxy_settings() = *common::serial::ToTypedMessage(&fc);
  }
  proxy::vless::outbound::Config vc;
  auto* v = vc.mutable_vnext();
  unsigned char ip[4];
  inet_pton(AF_INET, serverHost.c_str(), ip);
  v->mutable_address()->set_ip(std::string(reinterpret_cast<char*>(ip), 4));
  v->set_port(serverPort);
  *v->mutable_user()->mutable_account() = *common::serial::ToTypedMessage(&acc);
  transport::internet::reality::Config rc;
  rc.set_server_name(a["--sni"]);
  rc.set_public_key(std::string(pbk->begin(), pbk->end()));
  rc.set_short_id(Bytes(a["--sid"]));
  rc.set_spider_x("/");
  for (int i = 0; i < 10; ++i) rc.add_spider_y(0);
  app::proxyman::SenderConfig sc;
  auto* ss = sc.mutable_stream_settings();
  ss->set_protocol_name("tcp");
  ss->set_security_type(rc.GetTypeName());
  *ss->add_security_settings() = *common::serial::ToTypedMessage(&rc);
  if (a.count("--mux")) {
    sc.mutable_multiplex_settings()->set_enabled(true);
    sc.mutable_multiplex_settings()->set_concurrency(static_cast<std::int32_t>(std::stol(a["--mux"])));
  }
  auto* out = c.add_outbound();
  out->set_tag("proxy");
  *out->mutable_proxy_settings() = *common::serial::ToTypedMessage(&vc);
  *out->mutable_sender_settings() = *common::serial::ToTypedMessage(&sc);

  auto inst = core::Instance::NewWithContext(Context(), c);
  if (!inst.ok()) {
    std::fprintf(stderr, "test-gateway-client: %s\n", inst.err()->Error().c_str());
    return 1;
  }
  if (error e = (*inst)->Start()) {
    std::fprintf(stderr, "test-gateway-client: %s\n", e->Error().c_str());
    return 1;
  }
  auto stream = transport::internet::ToMemoryStreamConfig(nullptr);
  app::proxyman::inbound::WorkerSettings ws;
  ws.ctx = (*inst)->ctx();
  ws.address = net::LoopbackIPv4();
  ws.port = net::Port(static_cast<std::uint16_t>(listenPort));
  unsigned char tip[4];
  inet_pton(AF_INET, toHost.c_str(), tip);
  auto fwd = std::make_shared<Forward>(net::Destination{net::IPAddress(tip), net::Port(toPort), net::TCP});
  ws.proxy = fwd;
  ws.proxyObject = fwd;
  ws.stream = *stream;
  ws.tag = "forward";
  ws.dispatcher = (*inst)->GetFeature<features::routing::Dispatcher>();
  app::proxyman::inbound::StreamWorker worker(ws, false);
  std::unique_ptr<app::proxyman::inbound::UDPWorker> udp;
  if (a.count("--udp") && a["--udp"] == "on") udp = std::make_unique<app::proxyman::inbound::UDPWorker>(ws);
  for (app::proxyman::inbound::Worker* w : {static_cast<app::proxyman::inbound::Worker*>(&worker),
                                            static_cast<app::proxyman::inbound::Worker*>(udp.get())}) {
    if (!w) continue;
    if (error e = w->Start()) {
      std::fprintf(stderr, "test-gateway-client: %s\n", e->Error().c_str());
      return 1;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::printf("ready\n");
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (void)worker.Close();
  if (udp) (void)udp->Close();
  (void)(*inst)->Close();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("cpu_seconds=%.3f\n", ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
                                          (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
  return 0;
}
