// DNS queries per second to dnsmasq through the UDP dispatcher (pipes, the
// routing double's system socket, the input task and the callback), beside
// the stub resolver of platform/dns asking the same server in the same run.
// The process moves into a network namespace of its own, brings its
// loopback up and starts dnsmasq there, so nothing leaves it. Needs root.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "bench/own_netns.h"
#include "common/log/log.h"
#include "platform/dns/message.h"
#include "platform/dns/resolver.h"
#include "tests/transport/internet/udp/direct_routing.h"
#include "transport/internet/udp/dispatcher.h"

extern char** environ;

namespace {

namespace net = korrin::common::net;
namespace buf = korrin::common::buf;
namespace pdns = tivane::platform::dns;
namespace udp = korrin::transport::internet::udp;

constexpr const char* kServer = "127.0.0.1:53";

struct Quiet final : korrin::common::log::Handler, korrin::common::log::SeverityLogger {
  void Handle(std::shared_ptr<const korrin::common::log::Message>) override {}
  korrin::common::log::Severity GetSeverity() const override {
    return korrin::common::log::Warning;
  }
};

// dnsmasq in this process's own namespace, for the whole run.
class Server {
 public:
  static Server& Get() {
    static Server s;
    return s;
  }
  const std::string& failure() const { return failure_; }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  Server() {
    korrin::common::log::RegisterHandler(std::make_shared<Quiet>());
    failure_ = EnterOwnNetns();
    if (!failure_.empty()) return;
    std::vector<std::string> argv = {"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv",
                                     "--no-hosts", "--pid-file=", "--user=root",
                                     "--listen-address=127.0.0.1", "--bind-interfaces",
                                     "--port=53", "--dns-forward-max=1000",
                                     "--host-record=host.example.test,192.0.2.8,2001:db8::8"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
      failure_ = "cannot start dnsmasq";
      return;
    }
    pdns::ResolverConfig conf;
    conf.servers = {kServer};
    conf.timeout = std::chrono::milliseconds(200);
    conf.attempts = 1;
    pdns::Resolver r(conf);
    for (int i = 0; i < 100; ++i) {
      if (r.LookupIP("host.example.test.", true, false).ok()) return;
      usleep(50000);
    }
    failure_ = "dnsmasq does not answer";
  }

  pid_t pid_ = -1;
  std::string failure_;
};

std::vector<std::uint8_t> PackedQuery(std::uint16_t id) {
  return *pdns::MakeQuery(id, *pdns::Name::Parse("host.example.test."), pdns::Type::kA).Pack();
}

// Keeps `window` queries in flight through one dispatcher.
void BM_DispatcherQueries(benchmark::State& state) {
  if (!Server::Get().failure().empty()) {
    state.SkipWithError(Server::Get().failure().c_str());
    return;
  }
  const auto window = static_cast<int>(state.range(0));
  auto routing = std::make_shared<udp::testing::DirectUDPRouting>();
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  udp::Dispatcher d(routing, [&](const korrin::Context&, udp::Packet) {
    std::lock_guard lock(mu);
    ++answered;
    cv.notify_one();
  });
  auto [server, err] = net::ParseDestination(std::string("udp:") + kServer);
  std::vector<std::uint8_t> query = PackedQuery(7);
  int sent = 0;
  for (auto _ : state) {
    buf::BufferPtr b = buf::New();
    (void)b->Write(query);
    d.Dispatch(korrin::Context(), server, std::move(b));
    ++sent;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return sent - answered < window; })) {
      state.SkipWithError("an answer did not come back");
      break;
    }
  }
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(5), [&] { return answered == sent; });
  state.SetItemsProcessed(answered);
}
BENCHMARK(BM_DispatcherQueries)->Arg(1)->Arg(16)->UseRealTime();

// The stub resolver alone: one exchange (its own socket) per query.
void BM_StubResolverQueries(benchmark::State& state) {
  if (!Server::Get().failure().empty()) {
    state.SkipWithError(Server::Get().failure().c_str());
    return;
  }
  pdns::ResolverConfig conf;
  conf.servers = {kServer};
  conf.attempts = 1;
  pdns::Resolver r(conf);
  pdns::Message q = pdns::MakeQuery(7, *pdns::Name::Parse("host.example.test."), pdns::Type::kA);
  std::int64_t n = 0;
  for (auto _ : state) {
    if (!r.Exchange(q).ok()) {
      state.SkipWithError("the resolver got no answer");
      break;
    }
    ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_StubResolverQueries)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
