// The flow spine: router picks per rule kind with the shared rule lists and
// 100k synthetic domains loaded; new flows per second through the test
// inbound, the dispatcher and the direct outbound to nginx, beside curl
// straight to nginx in the same run; one TCP flow's throughput through the
// dispatcher against bare loopback; one table of rules as compiled rules and
// as a routing script. Flow benchmarks move the process into a
// network namespace of its own (nginx listens there); they need root.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/router/router.h"
#include "common/geodata/rule_parser.h"
#include "bench/own_netns.h"
#include "common/log/log.h"
#include "common/session/session.h"
#include "features/routing/session/context.h"
#include "testutil/flow_core.h"
#include "testutil/flow_inbound.h"

// Measures routing at two levels. The pick benchmarks call PickRoute on routers that are built
// once and kept, with no network involved. The flow benchmarks first call Server::Get, which moves
// the thread into its own network namespace and starts nginx there; the cores and the sink must be
// created after that, because threads inherit the namespace of the thread that starts them. Each
// flow benchmark runs once directly and once through a Core, so the difference between the two is
// the cost of the inbound, dispatcher and outbound.
extern char** environ;

namespace {

namespace net = korrin::common::net;
namespace geodata = korrin::common::geodata;
namespace router = korrin::app::router;
namespace session = korrin::common::session;

// Keeps log output out of the measurements. Unless ROUTE_BENCH_LOG is set, the threshold is
// Warning and Handle prints nothing at all; with it, messages from Debug up go to stderr.
struct Quiet final : korrin::common::log::Handler, korrin::common::log::SeverityLogger {
  void Handle(std::shared_ptr<const korrin::common::log::Message> m) override {
    if (std::getenv("ROUTE_BENCH_LOG")) fprintf(stderr, "%s\n", m->String().c_str());
  }
  korrin::common::log::Severity GetSeverity() const override {
    return std::getenv("ROUTE_BENCH_LOG") ? korrin::common::log::Debug : korrin::common::log::Warning;
  }
};

std::vector<std::string> Lines(const std::string& file) {
  std::ifstream f(std::string(TIVANE_SOURCE_DIR) + "/../../shared/data/rules/" + file);
  // A successful open clears the failed state left by the first path. If both paths fail, the
  // result is an empty list and no error is raised.
  if (!f) f.open("/work/shared/data/rules/" + file);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

std::vector<std::string> BlockLines() {
  std::vector<std::string> block = Lines("ads.txt");
  for (auto& t : Lines("trackers.txt")) block.push_back(t);
  return block;
}

// The four rules of a smart-mode router: port 53 from "tun", the block
// lists, the China CIDR list, and the given China domain rules.
router::Config TableRules(const std::vector<std::string>& cn_domains) {
  router::Config c;
  auto add_domains = [](router::RoutingRule* rule, const std::vector<std::string>& texts) {
    auto rules = geodata::ParseDomainRules(texts, geodata::Domain::Substr);
    for (auto& d : *rules) *rule->add_domain() = d;
  };
  auto* dns = c.add_rule();
  dns->set_tag("dns-out");
  dns->add_inbound_tag("tun");
  // Ranges include both ends, so 53 to 53 is the single port.
  auto* p = dns->mutable_port_list()->add_range();
  p->set_from(53);
  p->set_to(53);
  auto* block = c.add_rule();
  block->set_tag("block");
  add_domains(block, BlockLines());
  auto* cn_ip = c.add_rule();
  cn_ip->set_tag("direct");
  auto cn_rules = geodata::ParseIPRules(Lines("cn-ipv4.txt"));
  for (auto& i : *cn_rules) *cn_ip->add_ip() = i;
  auto* cn = c.add_rule();
  cn->set_tag("direct");
  add_domains(cn, cn_domains);
  return c;
}

// The rule set of a smart-mode router plus 100k synthetic full names.
router::Router& LoadedRouter() {
  // Built on the first call and never deleted, so later benchmark runs reuse it and no teardown
  // happens at exit.
  static router::Router* r = [] {
    korrin::common::log::RegisterHandler(std::make_shared<Quiet>());
    std::vector<std::string> cn = Lines("cn-domains.txt");
    // Adds s0.synth.test to s99999.synth.test behind the real list; the benchmark looks up the
    // last of them.
    for (int i = 0; i < 100000; ++i) cn.push_back("full:s" + std::to_string(i) + ".synth.test");
    router::Config c = TableRules(cn);
    auto* out = new router::Router();
    if (korrin::error e = out->Init(korrin::Context(), c, nullptr, nullptr, nullptr)) {
      fprintf(stderr, "router: %s\n", e->Error().c_str());
      // Without a router no pick can be measured, so a bad rule set ends the whole process.
      std::abort();
    }
    return out;
  }();
  return *r;
}

struct Kind {
  const char* target;
  int port;
  // Differs from "tun", so a kind that leaves it out cannot match the first rule, whatever its
  // port.
  std::string inbound = "tun-x";
};

void BM_RouterPick(benchmark::State& state) {
  static const Kind kinds[] = {
      {"8.8.8.8", 53, "tun"},                          // inbound tag and port: first rule
      {"ad.doubleclick.net", 443},                     // full-name list
      {"1.0.1.7", 443},                                // China CIDR list
      {"www.baidu.com", 443},                          // suffix list, last rule
      {"s99999.synth.test", 443},                      // synthetic full name, last rule
      {"www.example.org", 443},                        // nothing matches
  };
  const Kind& k = kinds[state.range(0)];
  // Fetched before the timed loop, so loading the lists is not part of the first iteration.
  auto& r = LoadedRouter();
  korrin::features::routing::session::Context view;
  view.Inbound = std::make_shared<session::Inbound>();
  view.Inbound->Tag = k.inbound;
  view.Outbound = std::make_shared<session::Outbound>();
  view.Outbound->Target = {net::ParseAddress(k.target), net::Port(k.port), net::TCP};
  std::string tag;
  for (auto _ : state) {
    auto route = r.PickRoute(view);
    benchmark::DoNotOptimize(route);
  }
  // One extra pick after timing supplies the label, which lets a reader check that the kind hit
  // the intended rule. A pick without a route shows as "default".
  auto route = r.PickRoute(view);
  state.SetLabel(std::string(k.target) + " -> " + (route.ok() ? (*route)->GetOutboundTag() : "default"));
  state.SetItemsProcessed(state.iterations());
}
// The range must follow the six entries of kinds, since the argument indexes the array unchecked.
BENCHMARK(BM_RouterPick)->DenseRange(0, 5);

// One table of four rules, once as compiled rules and once as a routing
// script whose matchers come from the same rule strings.
const Kind kTableKinds[] = {
    {"8.8.8.8", 53, "tun"},       // inbound tag and port: first rule
    {"ad.doubleclick.net", 443},  // block list
    {"1.0.1.7", 443},             // China CIDR list
    {"www.baidu.com", 443},       // China domain list, last rule
    {"www.example.org", 443},     // nothing matches
};

// Writes the lines as a Lua table. Long brackets need no escaping of quotes or backslashes, but a
// line containing ]==] would end its string early. The lines "a.com", "" and "b.com" become
// {[==[a.com]==],[==[b.com]==],}; Lua accepts the trailing comma.
std::string LuaList(const std::vector<std::string>& lines) {
  std::string out = "{";
  for (const auto& l : lines) {
    if (!l.empty()) out += "[==[" + l + "]==],";
  }
  return out + "}";
}

// Keeps one router per variant, compiled rules in slot 0 and script in slot 1. It takes no lock
// itself, so callers on several threads must hold one, as BM_TablePick does.
router::Router& TableRouter(bool script) {
  static router::Router* routers[2] = {};
  // A reference to the slot, so that the assignment further down fills the cache.
  router::Router*& r = routers[script];
  if (r) return *r;
  korrin::common::log::RegisterHandler(std::make_shared<Quiet>());
  router::Config c;
  if (script) {
    static std::string path = [&] {
      char tmpl[] = "/tmp/korrin-route-script-XXXXXX";
      std::string dir = mkdtemp(tmpl);
      std::string file = dir + "/route.lua";
      std::ofstream(file) << "local g = require('korrin.geodata')\n"
                          << "local block = g.BuildDomainMatcher(unpack(" << LuaList(BlockLines())
                          << "))\n"
                          << "local cnip = g.BuildIPMatcher(unpack("
                          << LuaList(Lines("cn-ipv4.txt")) << "))\n"
                          << "local cn = g.BuildDomainMatcher(unpack("
                          << LuaList(Lines("cn-domains.txt")) << "))\n"
                          << R"(function HandleRoute(ctx, inbound, sport, tport, lport, domain)
  if inbound == 'tun' and tport == 53 then return 'dns-out' end
  if domain == '' then
    local ips = ctx:GetTargetIPs()
    if ips and cnip:AnyMatch(ips) then return 'direct' end
    return nil
  end
  if block:MatchAny(domain) then return 'block' end
  if cn:MatchAny(domain) then return 'direct' end
end
)";
      return file;
    }();
    c.set_script(path);
  } else {
    c = TableRules(Lines("cn-domains.txt"));
  }
  r = new router::Router();
  korrin::error e = r->Init(korrin::Context(), c, nullptr, nullptr, nullptr);
  // Start runs only after a successful Init, so e holds the first error and one check covers both.
  if (!e) e = r->Start();
  if (e) {
    fprintf(stderr, "router: %s\n", e->Error().c_str());
    std::abort();
  }
  return *r;
}

// Range 0: the kind; range 1: 1 for the script, 0 for the compiled rules.
void BM_TablePick(benchmark::State& state) {
  const Kind& k = kTableKinds[state.range(0)];
  static std::mutex mu;
  router::Router* r;
  {
    std::lock_guard lock(mu);  // the threads share one router, built once
    r = &TableRouter(state.range(1) != 0);
  }
  // Each thread makes its own view, and the lock is already released, so the router is all that
  // the threads share in the timed loop.
  korrin::features::routing::session::Context view;
  view.Inbound = std::make_shared<session::Inbound>();
  view.Inbound->Tag = k.inbound;
  view.Outbound = std::make_shared<session::Outbound>();
  view.Outbound->Target = {net::ParseAddress(k.target), net::Port(k.port), net::TCP};
  for (auto _ : state) {
    auto route = r->PickRoute(view);
    benchmark::DoNotOptimize(route);
  }
  auto route = r->PickRoute(view);
  state.SetLabel(std::string(state.range(1) ? "script " : "rules ") + k.target + " -> " +
                 (route.ok() ? (*route)->GetOutboundTag() : "default"));
  state.SetItemsProcessed(state.iterations());
}
// All five kinds with both variants, ten cases in total.
BENCHMARK(BM_TablePick)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}});
BENCHMARK(BM_TablePick)->ArgsProduct({{3}, {0, 1}})->Threads(8)->UseRealTime();

// nginx on 127.0.0.1:8080 in this process's own network namespace.
class Server {
 public:
  // Constructed at the first call, so running only the pick benchmarks needs neither root nor
  // nginx. Callers must check failure() before they use the server; it is empty when nginx
  // answers.
  static Server& Get() {
    static Server s;
    return s;
  }
  const std::string& failure() const { return failure_; }
  ~Server() {
    // pid_ is positive only after a successful spawn. Waiting for nginx to exit before the
    // directory is removed keeps it from writing there during the removal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    // The negation uses the result of system, which a cast to void alone may not do for the
    // compiler's unused-result warning.
    if (!dir_.empty()) (void)!std::system(("rm -rf " + dir_).c_str());
  }

 private:
  Server() {
    korrin::common::log::RegisterHandler(std::make_shared<Quiet>());
    // Must come before nginx is spawned, because a child process inherits the namespace of the
    // thread that creates it.
    failure_ = EnterOwnNetns();
    if (!failure_.empty()) return;
    char tmpl[] = "/tmp/korrin-route-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/small") << "hello";
    // "daemon off" keeps the nginx master as a direct child, so pid_ is the process to signal and
    // wait for. "user root" lets the workers read the directory, which mkdtemp makes accessible to
    // its owner only. The temporary paths point there too, so removing that one directory clears
    // everything.
    std::ofstream(dir_ + "/nginx.conf")
        << "user root;\nworker_processes 2;\ndaemon off;\npid " << dir_ << "/pid;\nerror_log "
        << dir_ << "/error.log;\nevents { worker_connections 4096; }\nhttp { access_log off;\n"
        << "  client_body_temp_path " << dir_ << "; proxy_temp_path " << dir_
        << "; fastcgi_temp_path " << dir_ << "; uwsgi_temp_path " << dir_ << "; scgi_temp_path "
        << dir_ << ";\n  server { listen 127.0.0.1:8080 backlog=4096; root " << dir_ << "; } }\n";
    std::vector<std::string> argv = {"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"};
    std::vector<char*> args;
    // posix_spawn wants mutable pointers with a null at the end. They point into argv's strings,
    // so argv must not change or go away before the call.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      // The pid is unspecified after a failed spawn; resetting it keeps the destructor from
      // signalling an unrelated process.
      pid_ = -1;
      failure_ = "cannot start nginx";
      return;
    }
    // Polls until the file can be fetched, for at most 100 pauses of 50 ms, which is 5 seconds
    // plus the time curl takes.
    for (int i = 0; i < 100; ++i) {
      if (std::system("curl -s -o /dev/null http://127.0.0.1:8080/small") == 0) return;
      usleep(50000);
    }
    // pid_ stays set here, so a server that runs but does not answer is still stopped by the
    // destructor.
    failure_ = "nginx does not answer";
  }

  pid_t pid_ = -1;
  std::string dir_;
  std::string failure_;
};

// A core with a test inbound whose TCP and UDP flows have a fixed loopback port as their
// destination. Get(8080) leads to nginx and Get(9000) to the sink.
struct Core {
  std::shared_ptr<korrin::core::Instance> inst;
  std::unique_ptr<korrin::testutil::FlowInbound> in;
  static Core& Get(int port) {
    // The library may call a benchmark function several times while it settles the iteration
    // count, so each port's core is kept and reused. The cores are never deleted.
    static std::map<int, Core*> cores;
    auto& c = cores[port];
    if (!c) {
      c = new Core();
      c->inst = korrin::testutil::FlowCore();
      auto d = c->inst->GetFeature<korrin::features::routing::Dispatcher>();
      c->in = std::make_unique<korrin::testutil::FlowInbound>(
          *d, net::Destination{net::LoopbackIPv4(), net::Port(port), net::TCP},
          net::Destination{net::LoopbackIPv4(), net::Port(port), net::UDP});
      c->in->Start();
    }
    return *c;
  }
};

// curl fetches /small over `batch` new connections (Connection: close).
void BM_NewFlowsCurl(benchmark::State& state) {
  // This comes before Core::Get so that the core's threads start inside the new namespace, where
  // nginx listens.
  if (!Server::Get().failure().empty()) {
    state.SkipWithError(Server::Get().failure().c_str());
    return;
  }
  const bool through_core = state.range(0) == 1;
  const int port = through_core ? Core::Get(8080).in->TcpPort() : 8080;
  constexpr int kBatch = 200;
  // curl expands [1-200] into 200 requests within one process, which spreads its start-up cost
  // over the batch. The number is only a query string, so nginx serves the same file each time.
  // The single quotes keep the shell from interpreting the question mark and brackets.
  const std::string cmd = "curl -s -o /dev/null -H 'Connection: close' 'http://127.0.0.1:" +
                          std::to_string(port) + "/small?[1-" + std::to_string(kBatch) + "]'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetLabel(through_core ? "inbound -> dispatcher -> direct -> nginx" : "curl -> nginx");
  // Counted per flow, not per curl run: ten iterations report 2000 items.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_NewFlowsCurl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A sink on 127.0.0.1:port that reads everything and counts it.
class Sink {
 public:
  explicit Sink(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    thread_ = std::thread([this] {
      // Serves one connection at a time; a second client waits in the backlog until the first one
      // closes.
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::vector<char> b(1 << 16);
        // The loop has no body because the data is simply thrown away; zero means the peer closed,
        // a negative value an error.
        while (read(c, b.data(), b.size()) > 0) {
        }
        close(c);
      }
    });
  }
  ~Sink() {
    // Wakes the thread from a blocked accept, which then fails and ends its loop. Closing the
    // descriptor alone would not interrupt the call on Linux. A client still connected would keep
    // the thread in read and the join waiting.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

 private:
  int fd_;
  std::thread thread_;
};

void BM_OneFlowThroughput(benchmark::State& state) {
  if (!Server::Get().failure().empty()) {
    state.SkipWithError(Server::Get().failure().c_str());
    return;
  }
  // Static because this function is called several times and port 9000 can have only one listener.
  // It is built after the check above, so it binds inside the new namespace.
  static Sink sink(9000);
  const bool through_core = state.range(0) == 1;
  const int port = through_core ? Core::Get(9000).in->TcpPort() : 9000;
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<char> chunk(1 << 20, 'x');
  for (auto _ : state) {
    // write may take only part of the chunk. If it accepts 300,000 of the 1,048,576 bytes, off
    // moves there and the next call offers the remaining 748,576.
    for (std::size_t off = 0; off < chunk.size();) {
      ssize_t n = write(c, chunk.data() + off, chunk.size() - off);
      if (n <= 0) {
        state.SkipWithError("write failed");
        break;
      }
      off += static_cast<std::size_t>(n);
    }
  }
  // Ends the sink's read loop, directly or through the core, and frees its thread to accept the
  // next run's connection.
  close(c);
  state.SetLabel(through_core ? "dispatcher + direct" : "bare loopback");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
// write returns once the kernel has taken the bytes, not when the sink has read them. Running for
// at least two seconds makes the first filling of the socket buffers a small part of the result.
BENCHMARK(BM_OneFlowThroughput)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

}  // namespace
