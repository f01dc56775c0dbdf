// The UDP name server against real responders: dnsmasq in a namespace of the
// test's own (root only), and a dnspython responder on loopback that
// truncates or sends spoofed replies ahead of the real one.
#include "app/dns/nameserver_udp.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/clock/fake_clock.h"
#include "common/context/context.h"
#include "testutil/dnsmasq_peer.h"
#include "transport/internet/udp/direct_routing.h"

namespace korrin::app::dns {
namespace {

using namespace std::chrono_literals;
using features::dns::IPOption;
namespace net = common::net;

constexpr IPOption kBoth{true, true, false};
constexpr IPOption kV4{true, false, false};

std::vector<std::string> Texts(const features::dns::LookupResult& r) {
  std::vector<std::string> out;
  for (const auto& a : r.ips) out.push_back(a.String());
  return out;
}

// The 5 s limit keeps a lost datagram from hanging the test. The cancel after the lookup releases
// the timeout's resources.
features::dns::LookupResult Query(ClassicNameServer& ns, const std::string& name, IPOption o) {
  auto [ctx, cancel] = common::context::WithTimeout(Context(), 5s);
  auto r = ns.QueryIP(ctx, name, o);
  cancel();
  return r;
}

TEST(ClassicNameServerRoot, AnswersThroughRoutedFlowsToDnsmasq) {
  std::string why;
  auto dns = testutil::DnsmasqNet::Make(&why);
  if (!dns) GTEST_SKIP() << why;
  auto& netns = dns->net();
  auto routing = std::make_shared<transport::internet::udp::testing::DirectUDPRouting>(
      [&](const net::Destination& d) {
        // A socket belongs to the network namespace it is created in, so the dial itself has to
        // run inside the client's namespace to reach dnsmasq.
        return netns.InClient([&] {
          return transport::internet::EffectiveSystemDialer().Dial(Context(), {}, d, nullptr);
        });
      });
  // Port 0 stands for the default, and the name checked below shows it became 53.
  ClassicNameServer ns(net::ParseAddress(testutil::DnsmasqNet::kServer), net::Port(0), routing,
                       false, false, 0);
  EXPECT_EQ(ns.Name(), std::string("UDP:") + testutil::DnsmasqNet::kServer + ":53");

  struct Case {
    const char* name;
    IPOption option;
    std::vector<std::string> ips;
    uint16_t rcode;
  };
  for (const Case& c : std::vector<Case>{
           {"host.example.test", kBoth, {"192.0.2.8", "[2001:db8::8]"}, 0},
           {"other.example.test", kV4, {"192.0.2.7"}, 0},
           {"nx.test", kV4, {}, 3}}) {
    SCOPED_TRACE(c.name);
    auto r = Query(ns, c.name, c.option);
    EXPECT_EQ(Texts(r), c.ips);
    // Answered cases expect 0, which is the code for no error, and nx.test expects 3, the code for
    // a name that does not exist.
    EXPECT_EQ(features::dns::RCodeFromError(r.err), c.rcode);
    // The answer reaches the waiter as it is stored: allow the store to land.
    bool cached = false;
    for (int i = 0; i < 200 && !cached; ++i) {
      // Records are kept under the fully qualified name, so "nx.test" is looked up as "nx.test.".
      // That case must be found as well: a negative answer is cached like a positive one.
      cached = ns.getCacheController().findRecords(std::string(c.name) + ".").has_value();
      if (!cached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(cached);
  }
  // Each answer must have removed its query from the table, so nothing is left after all the
  // lookups.
  EXPECT_EQ(ns.pending(), 0u);
}

// A dnspython responder on 127.0.0.1: "truncate" answers queries without an
// OPT record with TC and no records; "spoof" sends, ahead of each real
// answer, one with a wrong id, one to another question and one from another
// socket; "silent" never answers. Every real answer is A 192.0.2.33. It
// logs each query it gets.
constexpr const char* kResponder = R"PY(
import socket, sys, dns.message, dns.rrset, dns.flags
mode = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', 0))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); other.bind(('127.0.0.1', 0))
print(s.getsockname()[1], flush=True)
def answer(q, ip, name=None):
    r = dns.message.make_response(q)
    n = name or q.question[0].name
    if name:
        r.question = [dns.rrset.RRset(dns.name.from_text(name), 1, 1)]
    r.answer.append(dns.rrset.from_text(n, 60, 'IN', 'A', ip))
    return r
while True:
    data, peer = s.recvfrom(4096)
    q = dns.message.from_wire(data)
    print('query', q.id, q.edns, flush=True)
    if mode == 'silent':
        continue
    if mode == 'truncate' and q.edns < 0:
        r = dns.message.make_response(q); r.flags |= dns.flags.TC
        s.sendto(r.to_wire(), peer); continue
    if mode == 'spoof':
        bad = answer(q, '198.51.100.1'); bad.id = (q.id + 1) % 65536
        s.sendto(bad.to_wire(), peer)
        s.sendto(answer(q, '198.51.100.2', 'evil.test.').to_wire(), peer)
        other.sendto(answer(q, '198.51.100.3').to_wire(), peer)
    s.sendto(answer(q, '192.0.2.33').to_wire(), peer)
)PY";

// Runs the script above as a child process and talks to it through one pipe: the first line gives
// the port, later lines log the queries. A port of 0 means the start failed, so tests check port()
// before they build a name server.
class Responder {
 public:
  explicit Responder(const std::string& mode) {
    script_ = "/tmp/korrin_dns_responder_" + std::to_string(getpid()) + ".py";
    log_ = script_ + "." + mode + ".log";
    // The stream is a temporary, flushed and closed at the end of this statement, so the script is
    // complete on disk before the child opens it.
    std::ofstream(script_) << kResponder;
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl("/usr/bin/python3", "python3", script_.c_str(), mode.c_str(), nullptr);
      // Reached only if exec fails. _exit leaves without running the exit handlers and stream
      // flushes copied from the test process.
      _exit(127);
    }
    // With the parent's write end closed, a child that dies gives end of file, so the reads below
    // return instead of waiting forever.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = {};
    // Blocks until the script has bound its socket and printed the port, so queries sent after the
    // constructor find it listening. If no line comes, port_ stays 0.
    if (fgets(line, sizeof line, f)) port_ = static_cast<uint16_t>(std::atoi(line));
    // The rest of its output is the query log, read on demand.
    log_file_ = f;
  }
  ~Responder() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Collects the child after the signal so that no zombie process remains.
      waitpid(pid_, nullptr, 0);
    }
    if (log_file_) fclose(log_file_);
    unlink(script_.c_str());
  }
  uint16_t port() const { return port_; }
  // The next line of its query log.
  std::string NextQuery() {
    char line[128] = {};
    // Waits until the responder logs another query, so call it only for a query that was surely
    // sent. Once the child has ended and the pipe is drained it returns an empty string.
    if (!log_file_ || !fgets(line, sizeof line, log_file_)) return {};
    return line;
  }

 private:
  std::string script_, log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  FILE* log_file_ = nullptr;
};

TEST(ClassicNameServer, TruncatedReplyIsAskedAgainWithEDNS) {
  Responder r("truncate");
  ASSERT_NE(r.port(), 0) << "python3-dnspython missing";
  auto routing = std::make_shared<transport::internet::udp::testing::DirectUDPRouting>();
  ClassicNameServer ns(net::LoopbackIPv4(), net::Port(r.port()), routing, false, false, 0);
  auto got = Query(ns, "t.example.test", kV4);
  EXPECT_EQ(Texts(got), std::vector<std::string>{"192.0.2.33"});
  // The log is read in order: the first line is the plain query, the second the retry that the
  // truncated reply caused.
  std::string first = r.NextQuery(), second = r.NextQuery();
  // The script prints the EDNS version last, and dnspython gives -1 for a message without an OPT
  // record. The retry has one, with version 0.
  EXPECT_NE(first.find(" -1"), std::string::npos) << first;
  EXPECT_NE(second.find(" 0"), std::string::npos) << "the retry carries EDNS(0): " << second;
  // "query " is 6 characters, so the search from 6 finds the space after the id: "query 4711 -1"
  // is cut to "query 4711". Comparing those parts compares the ids alone.
  EXPECT_NE(first.substr(0, first.find(' ', 6)), second.substr(0, second.find(' ', 6)))
      << "the retry has a new id";
}

TEST(ClassicNameServer, SpoofedRepliesAreIgnored) {
  Responder r("spoof");
  ASSERT_NE(r.port(), 0) << "python3-dnspython missing";
  auto routing = std::make_shared<transport::internet::udp::testing::DirectUDPRouting>();
  ClassicNameServer ns(net::LoopbackIPv4(), net::Port(r.port()), routing, false, false, 0);
  for (const char* name : {"s1.example.test", "s2.example.test"}) {
    SCOPED_TRACE(name);
    auto got = Query(ns, name, kV4);
    EXPECT_EQ(got.err, nullptr);
    EXPECT_EQ(Texts(got), std::vector<std::string>{"192.0.2.33"});
  }
}

TEST(ClassicNameServer, UnansweredQueriesLeaveThePendingTableAfterTheirLife) {
  // Time for the name server moves only when the test advances this clock, so expiry needs no real
  // waiting. It is declared before the server that refers to it.
  common::clock::FakeClock clk;
  auto routing = std::make_shared<transport::internet::udp::testing::DirectUDPRouting>();
  Responder silent("silent");
  ASSERT_NE(silent.port(), 0);
  ClassicNameServer ns(net::LoopbackIPv4(), net::Port(silent.port()), routing, false, false, 0, {}, clk);
  auto [ctx, cancel] = common::context::WithCancel(Context());
  cancel();  // the lookup gives up at once; its queries stay pending
  auto r = ns.QueryIP(ctx, "pending.test", kBoth);
  EXPECT_TRUE(r.ips.empty());
  // Both families were asked, so there is one entry for A and one for AAAA. The responder never
  // answers, which leaves the passing of time as the only way out for them.
  EXPECT_EQ(ns.pending(), 2u);
  clk.Advance(kRequestsCleanupInterval);
  EXPECT_EQ(ns.pending(), 0u) << "both expired 8 s after they were sent";
  clk.Advance(kRequestsCleanupInterval);
  // With the table empty the cleanup reports an error. It is the signal to stop the periodic work,
  // not a failure.
  error e = ns.RequestsCleanup();
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find(ns.Name() + " nothing to do. stopping..."), std::string::npos) << e->Error();
}

}  // namespace
}  // namespace korrin::app::dns
