// DNS over HTTPS against peers nobody here wrote: unbound's DoH listener
// with a test CA (TLS, and cleartext HTTP/2), reached from a system socket
// and through a core's routing; and a python3-h2 server that answers 503,
// an oversized body or nothing, and logs what each request carried.
#include "app/dns/nameserver_doh.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "common/clock/fake_clock.h"
#include "pki.h"
#include "testutil/unbound_doh.h"
#include "testutil/dnsmasq_loopback.h"
#include "testutil/flow_core.h"
#include "testutil/name_server_calls.h"
#include "testutil/log_capture.h"

namespace korrin::app::dns {
namespace {

using namespace std::chrono_literals;
using features::dns::IPOption;
using features::dns::LookupResult;
namespace net = common::net;
namespace ptest = tivane::platform::tls::testing;

using testutil::CountingDispatcher;
using testutil::kBoth;
using testutil::kV4;
using testutil::Query;
using testutil::Texts;

// Builds a server from URL text, choosing cleartext HTTP/2 by the scheme's "h2c" prefix, which
// covers "h2c+local" as well. A null dispatcher suits the local forms, which dial from a system
// socket, and null roots suit cleartext. The clock is a plain pointer, so a caller's clock has to
// outlive the server.
std::shared_ptr<DoHNameServer> DoH(const std::string& text, std::shared_ptr<features::routing::Dispatcher> d,
                                   std::shared_ptr<const tivane::platform::tls::RootStore> roots,
                                   common::clock::Clock* clk = &common::clock::System()) {
  auto url = ParseServerURL(text);
  EXPECT_TRUE(url.ok());
  return std::make_shared<DoHNameServer>(*url, std::move(d), url->scheme.starts_with("h2c"), false, false, 0,
                                         std::vector<std::uint8_t>{}, DoHOptions{std::move(roots), clk});
}

TEST(DoHNameServer, AnswersFromUnboundOverEveryForm) {
  ptest::TestPki pki;
  auto roots = tivane::platform::tls::RootStore::FromPem(pki.ca_pem);
  ASSERT_TRUE(roots.ok());
  testutil::UnboundDoH tls(pki, false), h2c(pki, true);
  if (!tls.ready() || !h2c.ready()) GTEST_SKIP() << "unbound with DNS over HTTPS is not available";
  auto core = testutil::FlowCore();
  ASSERT_TRUE(core);
  // Wraps the core's own dispatcher: traffic really passes through its routing while the
  // dispatches are counted.
  auto routing = std::make_shared<CountingDispatcher>(core->GetFeature<features::routing::Dispatcher>());

  struct Case {
    std::string url;
    bool routed;
    std::string name;
  };
  // Both transports run in both forms. A local form shows as DOHL in the server's name and a
  // routed one as DOH; TLS or cleartext makes no difference there.
  const std::vector<Case> cases = {
      {tls.URL("https+local"), false, "DOHL//127.0.0.1:" + std::to_string(tls.port())},
      {h2c.URL("h2c+local"), false, "DOHL//127.0.0.1:" + std::to_string(h2c.port())},
      {tls.URL("https"), true, "DOH//127.0.0.1:" + std::to_string(tls.port())},
      {h2c.URL("h2c"), true, "DOH//127.0.0.1:" + std::to_string(h2c.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The counter is shared by all cases, so each one compares against its value at the start.
    int dispatched = routing->count;
    auto s = DoH(c.url, c.routed ? routing : nullptr, *roots);
    EXPECT_EQ(s->Name(), c.name);
    // Even for h2c the request URL says https; the scheme in the configuration picks the transport
    // alone.
    EXPECT_TRUE(s->url().starts_with("https://127.0.0.1:")) << s->url();
    auto r = Query(*s, "host.example.test", kBoth);
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"192.0.2.8", "[2001:db8::8]"}));
    EXPECT_FALSE(r.err) << r.err->Error();
    // Asking for both families above sent two queries; this single-family one is the third.
    auto nx = Query(*s, "nx.test", kV4);
    EXPECT_EQ(features::dns::RCodeFromError(nx.err), 3);
    // Three queries, one connection: the streams share it.
    EXPECT_TRUE(s->HasConnection());
    if (c.routed) {
      // A dispatch stands for a connection, not a query, so three queries add just one.
      EXPECT_EQ(routing->count - dispatched, 1);
    }
    s->Close();
    EXPECT_FALSE(s->HasConnection());
  }
  EXPECT_EQ(core->Close(), nullptr);
}

TEST(DoHNameServer, CertificateVerificationStaysOn) {
  // Two unrelated CAs: unbound serves a certificate from the first, while the client is given only
  // the second as its root.
  ptest::TestPki pki, other(ptest::KeyKind::kEcdsaP256, 86400, "Another Test CA");
  auto wrong = tivane::platform::tls::RootStore::FromPem(other.ca_pem);
  ASSERT_TRUE(wrong.ok());
  testutil::UnboundDoH tls(pki, false);
  if (!tls.ready()) GTEST_SKIP() << "unbound with DNS over HTTPS is not available";
  auto s = DoH(tls.URL("https+local"), nullptr, *wrong);
  testutil::LogCapture logs(common::log::Error);
  auto r = Query(*s, "host.example.test", kV4, 3000ms);
  EXPECT_TRUE(r.ips.empty());
  ASSERT_TRUE(r.err);
  // Unbound never saw the name, so the failure came before any query was sent, not from a bad
  // answer.
  EXPECT_EQ(tls.Logged("host.example.test"), 0);
  bool logged = false;
  // The log shows the name in its full form, with the closing dot.
  for (const auto& l : logs.Lines()) logged |= l.find("failed to retrieve response for host.example.test.") != std::string::npos;
  EXPECT_TRUE(logged);
}

// A python3-h2 server with prior knowledge: "ok" answers A 192.0.2.33,
// "503" answers 503, "big" a 70000-byte body, "stall" never answers,
// "deaf" answers the first request and then reads nothing more. Each
// request is logged as "req <path> <x-padding length> <id> <padding length>
// <accept> <content-type>".
constexpr const char* kH2Server = R"PY(
import socket, sys, threading, h2.connection, h2.config, h2.events, dns.message, dns.rrset, dns.edns
mode = sys.argv[1]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
def serve(c):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    conn.initiate_connection(); c.sendall(conn.data_to_send())
    heads, bodies, pending = {}, {}, {}
    def pump():
        for sid in list(pending):
            data = pending[sid]
            while data:
                n = min(len(data), conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                if n <= 0: break
                conn.send_data(sid, data[:n], end_stream=(n == len(data))); data = data[n:]
            if data: pending[sid] = data
            else: del pending[sid]
    answered = False
    while True:
        if mode == 'deaf' and answered:
            threading.Event().wait()
        data = c.recv(65535)
        if not data: return
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                heads[ev.stream_id] = {k.decode(): v.decode() for k, v in ev.headers}; bodies[ev.stream_id] = b''
            elif isinstance(ev, h2.events.DataReceived):
                bodies[ev.stream_id] += ev.data; conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                sid = ev.stream_id; h = heads[sid]; q = dns.message.from_wire(bodies[sid])
                pad = [len(o.to_wire()) for o in q.options if o.otype == dns.edns.PADDING]
                print('req', h[':path'], len(h.get('x-padding', '')), q.id, pad[0] if pad else -1,
                      h.get('accept'), h.get('content-type'), flush=True)
                if mode == 'stall': continue
                if mode == '503':
                    conn.send_headers(sid, [(':status', '503')]); conn.send_data(sid, b'busy', end_stream=True)
                elif mode == 'big':
                    conn.send_headers(sid, [(':status', '200'), ('content-type', 'application/dns-message')])
                    pending[sid] = b'\0' * 70000
                else:
                    r = dns.message.make_response(q)
                    if q.question[0].rdtype == 1:
                        r.answer.append(dns.rrset.from_text(q.question[0].name, 60, 'IN', 'A', '192.0.2.33'))
                    conn.send_headers(sid, [(':status', '200'), ('content-type', 'application/dns-message')])
                    conn.send_data(sid, r.to_wire(), end_stream=True)
                    answered = True
        pump()
        c.sendall(conn.data_to_send())
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// Runs the Python server as a child process for the lifetime of the object and reads its output
// through a pipe: first the port, then one line per request. A port of 0 means it did not start,
// and the tests then skip.
class H2Peer {
 public:
  explicit H2Peer(const std::string& mode) {
    // The name depends on the process ID only, so two peers alive at once in one process would
    // share the script file. The tests keep one at a time.
    script_ = "/tmp/korrin_h2_peer_" + std::to_string(getpid()) + ".py";
    std::ofstream(script_) << kH2Server;
    int fd = -1;
    pid_ = testutil::Spawn({"/usr/bin/python3", script_, mode}, &fd);
    out_ = fdopen(fd, "r");
    // Blocks until the child has printed its port, which it does after listen, so a connection
    // made afterwards finds the socket ready. If Python or a module is missing, the pipe ends
    // without a line and the port stays 0.
    char line[64] = {};
    if (out_ && fgets(line, sizeof line, out_)) port_ = static_cast<std::uint16_t>(std::atoi(line));
  }
  ~H2Peer() {
    // The child is stopped before its pipe is closed and its script removed.
    testutil::Stop(pid_);
    if (out_) fclose(out_);
    unlink(script_.c_str());
  }
  std::uint16_t port() const { return port_; }
  // The path carries a query string so that the logged request line shows whether it arrives
  // unchanged.
  std::string URL() const { return "h2c+local://127.0.0.1:" + std::to_string(port_) + "/q?ct"; }
  // The next logged request line.
  std::string Next() {
    // Waits for a line if none is there yet, so call it only for requests already sent. An empty
    // string means that the pipe has ended.
    char line[512] = {};
    if (!out_ || !fgets(line, sizeof line, out_)) return "";
    std::string l(line);
    // Callers match the whole line, which a trailing newline would defeat.
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }

 private:
  std::string script_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::uint16_t port_ = 0;
};

TEST(DoHNameServer, RequestsCarryIdZeroPaddingAndTheirHeaders) {
  H2Peer peer("ok");
  if (peer.port() == 0) GTEST_SKIP() << "python3-h2 is missing";
  auto s = DoH(peer.URL(), nullptr, nullptr);
  // The padding lengths vary from request to request, so several rounds give the range checks more
  // than one sample.
  for (int i = 0; i < 8; ++i) {
    auto r = Query(*s, "n" + std::to_string(i) + ".test", kBoth);
    // The peer adds a record for type A only; the AAAA query gets a reply without answers and
    // contributes nothing.
    EXPECT_EQ(Texts(r), std::vector<std::string>{"192.0.2.33"});
    // One request per family, A first.
    for (int f = 0; f < 2; ++f) {
      std::string line = peer.Next();
      std::smatch m;
      // A request without the padding option is logged with -1, which \d+ rejects, so this match
      // also proves that the option is present. Groups 1 to 5 are the x-padding length, message
      // ID, padding length, accept and content-type.
      ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(req /q\?ct (\d+) (\d+) (\d+) (\S+) (\S+))"))) << line;
      int xpad = std::stoi(m[1]), pad = std::stoi(m[3]);
      EXPECT_GE(xpad, 124);
      EXPECT_LE(xpad, 1248);
      // HTTP/2 already ties a reply to its request by stream, so the DNS message needs no
      // distinguishing ID.
      EXPECT_EQ(m[2], "0");
      // The peer logs the option's data alone: the zeros.
      EXPECT_GE(pad, 100);
      EXPECT_LE(pad, 299);
      // The peer prints None for a header it did not get, so a missing one fails here as well.
      EXPECT_EQ(m[4], "application/dns-message");
      EXPECT_EQ(m[5], "application/dns-message");
    }
  }
}

TEST(DoHNameServer, ServerFailuresReachTheLookup) {
  struct Case {
    const char* mode;
    std::string log;  // the cause the lookup's log names
  };
  // Each mode fails at another stage: a status other than 200, a body of 70000 bytes against the
  // limit of 65535, and no reply until the lookup's 1500 ms run out.
  const std::vector<Case> cases = {
      {"503", "DOH server returned code 503"},
      {"big", "http2: response body larger than 65535 bytes"},
      {"stall", "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode is fixed when the child starts, so each case needs a peer of its own.
    H2Peer peer(c.mode);
    if (peer.port() == 0) GTEST_SKIP() << "python3-h2 is missing";
    auto s = DoH(peer.URL(), nullptr, nullptr);
    testutil::LogCapture logs(common::log::Error);
    auto r = Query(*s, "fail.test", kV4, 1500ms);
    EXPECT_TRUE(r.ips.empty());
    EXPECT_TRUE(r.err);
    // The exchange's own task logs; at the deadline that may come just after the lookup.
    bool logged = false;
    // Polls for up to 100 times 20 ms, about two seconds, and stops at the first hit.
    for (int i = 0; i < 100 && !logged; ++i) {
      for (const auto& l : logs.Lines()) {
        // Both texts have to be in the same line, which ties the cause to this lookup.
        logged |= l.find("failed to retrieve response for fail.test.") != std::string::npos &&
                  l.find(c.log) != std::string::npos;
      }
      if (!logged) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(logged);
    // The connection survives a failed stream.
    if (std::string(c.mode) != "stall") {
      EXPECT_TRUE(s->HasConnection());
    }
  }
}

TEST(DoHNameServer, SilentConnectionIsPingedAndIdleOrDeafOnesClosed) {
  for (const std::string mode : {"ok", "deaf"}) {
    SCOPED_TRACE(mode);
    H2Peer peer(mode);
    if (peer.port() == 0) GTEST_SKIP() << "python3-h2 is missing";
    // Declared ahead of the server, and so destroyed after it, because the server keeps using the
    // pointer.
    common::clock::FakeClock clk;
    auto s = DoH(peer.URL(), nullptr, nullptr, &clk);
    // One family only: the deaf peer stops reading after its first answer, so a second query might
    // never be answered.
    auto r = Query(*s, "ping.test", kV4);
    EXPECT_EQ(Texts(r), std::vector<std::string>{"192.0.2.33"});
    ASSERT_TRUE(s->HasConnection());
    // The extra check interval makes sure that a periodic check falls after the timeout has
    // passed, not just before it.
    clk.Advance(h2::kReadIdleTimeout + h2::kCheckInterval);  // silent: a PING goes out
    // The fake clock does not move the network, so the PING and its answer need real time to cross
    // the socket.
    std::this_thread::sleep_for(300ms);                      // and its answer, if any, comes in
    clk.Advance(h2::kPingTimeout + h2::kCheckInterval);
    // The ok peer's HTTP/2 library answers the PING when it reads it, so the connection stays. The
    // deaf peer no longer reads, so no answer comes and the connection is dropped.
    EXPECT_EQ(s->HasConnection(), mode == "ok");
    if (mode == "ok") {
      // An answered PING keeps a connection from counting as dead, but not from counting as idle:
      // without requests it is closed in the end.
      clk.Advance(h2::kIdleTimeout);
      EXPECT_FALSE(s->HasConnection());
    }
  }
}

TEST(DoHNameServer, RoutedServerNeverResolvesItsOwnName) {
  auto core = testutil::FlowCore();
  ASSERT_TRUE(core);
  auto routing = std::make_shared<CountingDispatcher>(core->GetFeature<features::routing::Dispatcher>());
  // The host in the URL is the very name looked up below, so reaching the server would first need
  // the answer it is asked for. No roots are needed, as no connection is made.
  auto s = DoH("https://dns.test/dns-query", routing, nullptr);
  EXPECT_EQ(s->Name(), "DOH//dns.test");
  testutil::LogCapture logs(common::log::Error);
  auto r = Query(*s, "dns.test", kBoth);
  // The cached path reports a name without an answer as "record not found".
  EXPECT_TRUE(r.ips.empty());
  EXPECT_EQ(r.err, ErrRecordNotFound());
  // The lookup is refused before dialing, not after a failed attempt.
  EXPECT_EQ(routing->count, 0);
  bool logged = false;
  for (const auto& l : logs.Lines()) {
    logged |= l.find("DOH//dns.test tries to resolve itself! Use IP or set \"hosts\" instead") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // Closing without a connection does nothing.
  s->Close();
  EXPECT_EQ(core->Close(), nullptr);
}

TEST(DoHNameServer, H2cURLIsAskedUnderHttps) {
  // Building a server opens no connection, so the null dispatcher does no harm here.
  auto s = DoH("h2c://192.0.2.7/dns-query", nullptr, nullptr);
  EXPECT_EQ(s->url(), "https://192.0.2.7/dns-query");
  EXPECT_EQ(s->Name(), "DOH//192.0.2.7");
  ServerSpec spec;
  // The whole URL travels as a domain address, and its scheme is recognized in any case. The
  // resulting name proves that a DoH server was chosen and that only the host part was kept.
  spec.address = net::DomainAddress("HTTPS://dns.test/q");
  auto made = NewServer(Context(), spec);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)->Name(), "DOH//dns.test");
}

}  // namespace
}  // namespace korrin::app::dns
