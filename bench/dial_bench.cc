// Connections per second to a local listener: through the system dialer
// (socket options, controllers, context wake-up, connection object) and
// through the whole outbound dial path (transport registry, the "tcp"
// transport, DialSystem), against the same loop with plain connect(2); the
// system dialer and a socket round trip on fibers too. One acceptor thread
// serves them all and closes what it accepts; clients close with a reset so
// no TIME_WAIT entries pile up and exhaust the ephemeral ports.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/context/context.h"
#include "common/fiber/runtime.h"
#include "common/log/log.h"
#include "common/net/address.h"
#include "transport/internet/dialer.h"
#include "transport/internet/listener.h"
#include "transport/internet/socket_conn.h"
#include "transport/internet/system_dialer.h"
#include "transport/internet/tcp/tcp.h"

namespace {

namespace net = korrin::common::net;
namespace fiber = korrin::common::fiber;
namespace internet = korrin::transport::internet;

// The engine logs at Warning or above; the dialer's Debug line stays out.
struct Quiet final : korrin::common::log::Handler, korrin::common::log::SeverityLogger {
  void Handle(std::shared_ptr<const korrin::common::log::Message>) override {}
  korrin::common::log::Severity GetSeverity() const override {
    return korrin::common::log::Warning;
  }
};

class Server {
 public:
  Server() {
    korrin::common::log::RegisterHandler(std::make_shared<Quiet>());
    auto l = internet::EffectiveListener().Listen(
        korrin::Context(),
        net::IPSocketAddr(net::SocketAddr::Kind::TCP, net::LoopbackIPv4().IPView(), 0), nullptr);
    l_ = *l;
    acceptor_ = std::jthread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c.ok()) return;
        (void)(*c)->Close();
      }
    });
  }
  ~Server() {
    (void)l_->Close();  // wakes the acceptor, which then ends
  }
  net::SocketAddr Addr() const { return l_->Addr(); }
  net::Destination Dest() const {
    return {net::IPAddress(Addr().IP()), net::Port(Addr().Port()), net::TCP};
  }

 private:
  std::shared_ptr<internet::StreamListener> l_;
  std::jthread acceptor_;
};

void Reset(int fd) {
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

void BM_PlainConnect(benchmark::State& state) {
  Server server;
  net::SocketAddr a = server.Addr();
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, a.sockaddr_ptr(), a.sockaddr_len()) != 0) {
      state.SkipWithError("connect failed");
      close(fd);
      break;
    }
    Reset(fd);
    close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainConnect)->UseRealTime();

// One dial through the system dialer per iteration, each closed with a reset.
void DialEach(benchmark::State& state, const korrin::Context& ctx, const net::Destination& dest,
              const korrin::transport::internet::SocketConfig* settings) {
  for (auto _ : state) {
    auto c = internet::EffectiveSystemDialer().Dial(ctx, {}, dest, settings);
    if (!c.ok()) {
      state.SkipWithError(c.err()->Error().c_str());
      break;
    }
    (void)internet::SyscallConnOf(**c)->Control(Reset);
    (void)(*c)->Close();
  }
}

// ctx_kind 0: a context that cannot end; 1: a cancellable one (a watcher
// thread per dial). with_settings: socket options applied on each socket.
void BM_SystemDialer(benchmark::State& state) {
  Server server;
  net::Destination dest = server.Dest();
  korrin::transport::internet::SocketConfig s;
  s.set_tcp_keep_alive_idle(30);
  s.set_tfo(-1);
  const korrin::transport::internet::SocketConfig* settings = state.range(1) ? &s : nullptr;
  auto [cancellable, cancel] = korrin::common::context::WithCancel(korrin::Context());
  korrin::Context ctx = state.range(0) ? cancellable : korrin::Context();
  DialEach(state, ctx, dest, settings);
  cancel();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SystemDialer)
    ->ArgNames({"cancellable_ctx", "settings"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->UseRealTime();

// A one-byte round trip between two fibers over a socket pair, each read a
// wait on its socket: what a request's turn costs the fiber reactor. Arg 0:
// both on one worker; 1: on two.
void BM_SocketRoundTripOnFibers(benchmark::State& state) {
  fiber::Runtime rt({.workers = 2});
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  auto a = *internet::SocketConn::New(sv[0], net::SocketAddr::Kind::Unix);
  auto b = *internet::SocketConn::New(sv[1], net::SocketAddr::Kind::Unix);
  auto echo = rt.SpawnOn(state.range(0), [&] {
    std::uint8_t c;
    while (b->Read({&c, 1}).n == 1 && b->Write({&c, 1}).n == 1) {
    }
  });
  auto ping = rt.SpawnOn(0, [&] {
    std::uint8_t c = 'p';
    for (auto _ : state) {
      if (a->Write({&c, 1}).n != 1 || a->Read({&c, 1}).n != 1) std::abort();
    }
  });
  if (!echo.ok() || !ping.ok()) std::abort();
  ping->Join();
  (void)a->Close();
  echo->Join();
  (void)b->Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketRoundTripOnFibers)->ArgNames({"cross_worker"})->Arg(0)->Arg(1)->UseRealTime();

// ctx_kind 0 on a fiber: the dial's connect waits on the fiber reactor.
void BM_SystemDialerOnAFiber(benchmark::State& state) {
  Server server;
  net::Destination dest = server.Dest();
  fiber::Runtime rt({.workers = 1});
  auto [cancellable, cancel] = korrin::common::context::WithCancel(korrin::Context());
  korrin::Context ctx = state.range(0) ? cancellable : korrin::Context();
  auto h = rt.Spawn([&] { DialEach(state, ctx, dest, nullptr); });
  if (!h.ok()) std::abort();
  h->Join();
  cancel();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SystemDialerOnAFiber)->ArgNames({"cancellable_ctx"})->Arg(0)->Arg(1)->UseRealTime();

// settings 0: no stream settings (the defaults, no socket options); 1: a
// stream record with socket settings, so DialSystem runs its strategy steps.
void BM_InternetDial(benchmark::State& state) {
  if (!internet::tcp::Registered()) state.SkipWithError("tcp transport not registered");
  Server server;
  net::Destination dest = server.Dest();
  auto record = std::make_shared<internet::StreamConfig>();
  record->mutable_socket_settings()->set_tcp_keep_alive_idle(30);
  record->mutable_socket_settings()->set_domain_strategy(internet::USE_IP);
  std::shared_ptr<const internet::MemoryStreamConfig> settings;
  if (state.range(0)) settings = *internet::ToMemoryStreamConfig(record);
  for (auto _ : state) {
    auto c = internet::Dial(korrin::Context(), dest, settings);
    if (!c.ok()) {
      state.SkipWithError(c.err()->Error().c_str());
      break;
    }
    (void)internet::SyscallConnOf(**c)->Control(Reset);
    (void)(*c)->Close();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InternetDial)->ArgNames({"settings"})->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
