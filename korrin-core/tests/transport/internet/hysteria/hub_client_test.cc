// The Hysteria transport end to end on loopback: our client and hub over
// QUIC, authentication, the masquerade for everything else, the congestion
// controller installed after authentication, proxied streams and UDP sessions;
// the proxy masquerade in front of nginx, and both ends' datagrams through
// chains of final masks.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "common/errors/errors.h"
#include "files.h"
#include "pki.h"
#include "platform/tls/constants.h"
#include "platform/tls/hello_parser.h"
#include "platform/tls/root_store.h"
#include "testutil/log_capture.h"
#include "testutil/nginx_loopback.h"
#include "testutil/udp_masks.h"
#include "transport/internet/finalmask/finalmask.h"
#include "transport/internet/hysteria/client.h"
#include "transport/internet/hysteria/hub.h"
#include "transport/internet/stream_masks.h"
#include "transport/internet/test_util.h"

namespace korrin::transport::internet::hysteria {
namespace {

using namespace std::chrono_literals;
namespace tt = tivane::platform::tls::testing;
namespace errors = common::errors;

using testing::Slurp;

// What the inbound would get: connections handed over by the hub.
struct Inbox {
  // Guards conns: the hub's callback adds connections from outside the test's thread while the
  // test waits in Next.
  std::mutex mu;
  std::condition_variable cv;
  // Kept in order of arrival and never shortened, so an index stays good for the whole test. The
  // shared pointers also keep each connection alive until the Inbox goes.
  std::vector<std::shared_ptr<net::Conn>> conns;
  void Add(std::shared_ptr<net::Conn> c) {
    std::lock_guard lk(mu);
    conns.push_back(std::move(c));
    cv.notify_all();
  }
  // Looks at the connection at this index without taking it out, so Next(0) gives the same one on
  // each call. Null means the time ran out, which tests use both as a failure and, with a short
  // wait, as proof that nothing arrived.
  std::shared_ptr<net::Conn> Next(size_t index, std::chrono::milliseconds wait = 10s) {
    std::unique_lock lk(mu);
    // The predicate is checked before sleeping, so a connection added earlier is returned at once.
    // A wake-up for a lower index goes back to waiting: Next(2) needs three entries.
    if (!cv.wait_for(lk, wait, [&] { return conns.size() > index; })) return nullptr;
    return conns[index];
  }
};

// An in-memory account list for the hub. It has no lock, so fill by_auth before the hub starts
// looking secrets up.
struct Accounts final : AccountValidator {
  std::map<std::string, std::string> by_auth;
  size_t Count() const override { return by_auth.size(); }
  User Lookup(const std::string& auth) const override {
    auto it = by_auth.find(auth);
    if (it == by_auth.end()) return nullptr;
    // Every lookup makes a new user with just the Email filled in. Two lookups of one secret give
    // different objects, so compare the Email and not the pointer.
    auto u = std::make_shared<common::protocol::MemoryUser>();
    u->Email = it->second;
    return u;
  }
};

// A hub on loopback with its own certificate authority. The members are destroyed in reverse
// order, so the hub goes before the inbox its callback writes to. That callback holds the
// fixture's address, so a Fixture must stay where it was built.
struct Fixture {
  tt::TestPki pki;
  Inbox inbox;
  std::unique_ptr<Hub> hub;

  // Builds working defaults, lets tweak change them, then listens. Because tweak runs last, it can
  // replace anything set here, add_conn included. A hub that does not start is reported by an
  // exception, since a constructor has no result to return and the ASSERT macros cannot be used in
  // one.
  explicit Fixture(std::function<void(HubOptions&)> tweak = {}) {
    auto cert = tivane::platform::tls::LoadServerCertificate(Slurp(pki.cert_path), Slurp(pki.key_path));
    auto tls = std::make_shared<tivane::platform::tls::ServerConfig>();
    tls->certificate = *cert;
    HubOptions o;
    // Port 0 lets the system choose, so tests do not collide. Client and Probe ask hub->local()
    // for the port that was really bound.
    o.local = *quic::Address::Parse("127.0.0.1", 0);
    o.tls = tls;
    o.config.set_auth("right secret");
    o.add_conn = [this](std::shared_ptr<net::Conn> c) { inbox.Add(std::move(c)); };
    // The default tweak is an empty std::function, and calling that would throw.
    if (tweak) tweak(o);
    auto h = Hub::Listen(std::move(o));
    if (!h.ok()) throw std::runtime_error(h.err()->Error());
    hub = std::move(*h);
  }
  // Options for a Hysteria client that trusts just this fixture's authority. The dial goes to an
  // IP address, so the name for the certificate check has to be given separately.
  ClientOptions Client(const std::string& auth) const {
    ClientOptions c;
    c.server = hub->local();
    c.server_name = "localhost";
    c.verify.roots = *tivane::platform::tls::RootStore::FromPem(pki.ca_pem);
    c.config.set_auth(auth);
    return c;
  }
  // The same target and trust as Client, but for a bare QUIC connection that presents no secret:
  // what a stranger to the hub would send.
  quic::ClientOptions Probe() const {
    quic::ClientOptions c;
    c.remote = hub->local();
    c.server_name = "localhost";
    c.verify.roots = *tivane::platform::tls::RootStore::FromPem(pki.ca_pem);
    return c;
  }
};

// Collects bytes until Read reports an error, and the end of the stream counts as one. It does not
// say why reading stopped, so callers compare the content. It blocks until the peer closes its
// side.
std::string ReadAll(net::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
    // Appended before the error is looked at, so bytes that arrive together with the end of the
    // stream are kept.
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return out;
  }
}

TEST(HysteriaHub, AuthenticatedStreamReachesTheInboundBehindItsFrameType) {
  Fixture f;
  hysteria::Client client(f.Client("right secret"));
  auto s = client.Stream();
  ASSERT_TRUE(s.ok()) << s.err()->Error();
  std::string req = "request bytes";
  auto w = (*s)->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  ASSERT_EQ(w.err, nullptr);
  // A caller compares the count with the length it passed in. Counting the extra bytes in front
  // would make a complete write look wrong.
  EXPECT_EQ(w.n, req.size()) << "the frame type is not counted";
  auto server_side = f.inbox.Next(0);
  ASSERT_NE(server_side, nullptr);
  uint8_t buf[64];
  auto r = server_side->Read(buf);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), req) << "0x401 was consumed by the hub";
  std::string answer = "answer";
  ASSERT_EQ(server_side->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()}).err, nullptr);
  // Ends the answer. ReadAll on the client's side would otherwise go on waiting for more.
  ASSERT_EQ(server_side->Close(), nullptr);
  EXPECT_EQ(ReadAll(**s), answer);
  // A second stream reuses the connection: no second authentication.
  auto conn = client.connection();
  auto s2 = client.Stream();
  ASSERT_TRUE(s2.ok());
  // The same connection object as before the second Stream call shows that nothing was dialled
  // anew.
  EXPECT_EQ(client.connection(), conn);
}

// The cleaner's pass keeps a live connection; a retired client closes its
// connection and dials no more.
TEST(HysteriaHub, RetiredClientsRefuseEveryLaterDial) {
  Fixture f;
  hysteria::Client client(f.Client("right secret"));
  auto s = client.Stream();
  ASSERT_TRUE(s.ok()) << s.err()->Error();
  client.Clean(false);
  // Status 1 is a client with a live connection and 0 one without. The argument of Clean decides
  // here: false leaves a working connection alone, true retires the client.
  EXPECT_EQ(client.status(), 1);
  client.Clean(true);
  EXPECT_EQ(client.status(), 0);
  auto stream = client.Stream();
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.err()->Error(), "transport/internet/hysteria: client is closed");
  // Udp is the other way to make a client dial, so it has to refuse with the same error as Stream.
  auto udp = client.Udp();
  ASSERT_FALSE(udp.ok());
  EXPECT_EQ(udp.err()->Error(), "transport/internet/hysteria: client is closed");
}

TEST(HysteriaHub, ClientsWithAndWithoutTheChromeImitationAuthenticate) {
  Fixture f;
  for (bool plain : {false, true}) {
    ClientOptions co = f.Client("right secret");
    co.params.set_disable_chrome_parrot(plain);
    hysteria::Client client(co);
    auto s = client.Stream();
    ASSERT_TRUE(s.ok()) << plain << ": " << s.err()->Error();
    // The hello is taken as the connection sent it and parsed again, so the check covers the bytes
    // on the wire and not just the option.
    quic::Bytes hello = client.connection()->sent_client_hello();
    auto parsed = tivane::platform::tls::ParseClientHello(hello);
    ASSERT_TRUE(parsed.ok());
    // Chrome's hello leads with a GREASE suite; the plain one has none.
    EXPECT_EQ(tivane::platform::tls::IsGrease(parsed->cipher_suites[0]), !plain);
  }
}

TEST(HysteriaHub, WrongSecretAndProbesGetTheMasquerade) {
  Fixture f([](HubOptions& o) {
    o.config.set_masq_type("string");
    o.config.set_masq_string("just a web site");
  });
  hysteria::Client wrong(f.Client("wrong secret"));
  auto s = wrong.Stream();
  ASSERT_FALSE(s.ok());
  // The code in the error is the status of the masquerade's page: 200 for the string site set
  // above, 404 in the tests that set no masquerade.
  EXPECT_EQ(s.err()->Error(), "transport/internet/hysteria: auth failed code 200");

  auto probe = quic::Dial(f.Probe());
  ASSERT_TRUE(probe.ok()) << probe.err().message();
  quic::HttpRequest get;
  get.authority = "localhost";
  auto page = (*probe)->Http3Request(get, quic::Clock::now() + 10s);
  ASSERT_TRUE(page.ok()) << page.err().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(std::string(page->body.begin(), page->body.end()), "just a web site");
  // A field of the Hysteria protocol in this answer would tell a prober that the site is more than
  // a web server.
  EXPECT_EQ(page->Header("hysteria-udp"), "");
  // A stream that starts with the frame type before authentication is not taken.
  auto id = (*probe)->OpenStream();
  ASSERT_TRUE(id.ok());
  // The first two bytes are a QUIC variable-length integer. The top bits 01 of 0x44 mean a length
  // of two bytes, and 0x4401 without them is 0x0401, the frame type of a proxied stream.
  uint8_t frame[] = {0x44, 0x01, 'x'};
  ASSERT_TRUE((*probe)->Write(*id, frame).ok());
  uint8_t buf[8];
  auto n = (*probe)->Read(*id, buf, quic::Clock::now() + 10s);
  // An error, an ended stream and a timeout are all acceptable here. What must not happen is that
  // the hub answers with data.
  EXPECT_FALSE(n.ok() && *n > 0);
  // The wait is short because running out of time is the expected result.
  EXPECT_EQ(f.inbox.Next(0, 200ms), nullptr) << "nothing reached the inbound";
}

TEST(HysteriaHub, FailedAttemptsAreRateLimitedPerPeer) {
  // Two failures are allowed. The 60 s period is far longer than the test runs, so no part of the
  // budget comes back before the third attempt.
  auto limiter = std::make_shared<AuthLimiter>(2, 60s);
  Fixture f([&](HubOptions& o) { o.limiter = limiter; });
  for (int i = 0; i < 2; ++i) {
    // Each attempt is a new client with its own connection. The failures still add up, so they are
    // counted by the peer's address and not by connection.
    hysteria::Client wrong(f.Client("guess " + std::to_string(i)));
    EXPECT_EQ(wrong.Stream().err()->Error(), "transport/internet/hysteria: auth failed code 404");
  }
  // The budget is spent: even the right secret is answered by the masquerade.
  hysteria::Client right(f.Client("right secret"));
  auto s = right.Stream();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.err()->Error(), "transport/internet/hysteria: auth failed code 404");
}

TEST(HysteriaHub, ControllersAreChosenFromBothRatesAfterAuthentication) {
  struct Seen {
    std::mutex mu;
    std::vector<CongestionChoice> choices;
  };
  // Static, so the factory below can reach it without a capture. The hub's and the client's side
  // both call that factory, hence the mutex.
  static Seen seen;
  // The factory is shared by the whole process, so it sees the choices of both ends. It has to be
  // in place before either of them authenticates.
  SetControllerFactory([](const CongestionChoice& c) -> std::unique_ptr<tivane::platform::quic::CongestionControl> {
    std::lock_guard lk(seen.mu);
    seen.choices.push_back(c);
    return nullptr;  // keep the QUIC layer's own
  });
  // Each end sends at the smaller of its own up rate and the other's down rate. The hub gets
  // min(80, 60) = 60 million and the client min(100, 40) = 40 million. All four numbers differ, so
  // a mixed-up pair would show.
  Fixture f([](HubOptions& o) {
    o.params.set_brutal_up(80000000);
    o.params.set_brutal_down(40000000);
  });
  ClientOptions co = f.Client("right secret");
  co.params.set_brutal_up(100000000);
  co.params.set_brutal_down(60000000);
  hysteria::Client client(co);
  ASSERT_TRUE(client.Stream().ok());
  // Takes the factory out again. Later tests in the same process expect the built-in controllers.
  SetControllerFactory({});
  std::lock_guard lk(seen.mu);
  // One choice per end. The fixed indices below rely on the hub choosing first, with the client
  // following once it has the hub's answer.
  ASSERT_EQ(seen.choices.size(), 2u);
  // The server: its own 80 MB/s against the client's receive 60 MB/s.
  EXPECT_EQ(seen.choices[0], (CongestionChoice{CongestionChoice::kBrutal, "", 60000000, false}));
  // The client: its 100 MB/s against the server's receive 40 MB/s.
  EXPECT_EQ(seen.choices[1], (CongestionChoice{CongestionChoice::kBrutal, "", 40000000, false}));
}

// Without a factory the built-in controllers go on both ends of the
// connection, and a transfer both ways completes under each.
TEST(HysteriaHub, BuiltInControllersAreInForceAfterAuthentication) {
  struct Case {
    const char* congestion;
    uint64_t brutal_up;
    const char* in_force;
  };
  // The last column is the name both ends must report. A rate of 0 stands for unknown, so an empty
  // congestion setting gives Brutal with rates and BBR without.
  const Case cases[] = {
      {"bbr", 0, "bbr"},
      {"force-brutal", 100000000, "brutal"},
      {"", 100000000, "brutal"},  // both rates known
      {"", 0, "bbr"},
      {"reno", 0, "cubic"},  // the QUIC layer's own stays
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.congestion) + " " + std::to_string(k.brutal_up));
    // One number serves as up and down rate on both ends, so the smaller of any pair is that
    // number again.
    Fixture f([&](HubOptions& o) {
      o.params.set_congestion(k.congestion);
      o.params.set_brutal_up(k.brutal_up);
      o.params.set_brutal_down(k.brutal_up);
    });
    ClientOptions co = f.Client("right secret");
    co.params.set_congestion(k.congestion);
    co.params.set_brutal_up(k.brutal_up);
    co.params.set_brutal_down(k.brutal_up);
    hysteria::Client client(co);
    auto s = client.Stream();
    ASSERT_TRUE(s.ok()) << s.err()->Error();
    EXPECT_EQ(client.connection()->congestion_control(), k.in_force);
    const std::string payload(3 << 20, 'p');
    // The write gets a thread of its own because 3 MiB may be more than the stream takes before
    // the other side reads. Writing and then reading on one thread could wait forever.
    std::thread writer([&] {
      EXPECT_EQ((*s)->Write({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}).err,
                nullptr);
    });
    // The inbox stores plain net::Conn pointers. The cast gets at the QUIC connection underneath,
    // whose controller is checked at the hub's end too.
    auto server_side = std::dynamic_pointer_cast<StreamConn>(f.inbox.Next(0));
    ASSERT_NE(server_side, nullptr);
    EXPECT_EQ(server_side->connection()->congestion_control(), k.in_force);
    std::string got;
    uint8_t buf[16384];
    while (got.size() < payload.size()) {
      auto r = server_side->Read(buf);
      ASSERT_EQ(r.err, nullptr) << got.size();
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
    writer.join();
    // Nothing reads the client's end until this Write has returned, so the payload must stay
    // within what the stream can take in unread.
    ASSERT_EQ(server_side->Write({reinterpret_cast<const uint8_t*>(got.data()), got.size()}).err,
              nullptr);
    ASSERT_EQ(server_side->Close(), nullptr);
    EXPECT_EQ(ReadAll(**s), payload);
  }
}

// A packet for a connection the hub does not know gets a stateless reset,
// unless disable_stateless_reset.
TEST(HysteriaHub, StatelessResetsFollowTheSetting) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "enabled");
    Fixture f([&](HubOptions& o) { o.params.set_disable_stateless_reset(disabled); });
    // A bare UDP socket, since a QUIC client could not be made to send a packet for a connection
    // that does not exist.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<uint8_t> packet(60, 0x27);
    // In binary 0x41 is 0100 0001: the top bit 0 marks a short header and the next bit is the one
    // QUIC requires to be 1. The 0x27 bytes after it are read as the connection ID.
    packet[0] = 0x41;  // short header for a connection ID nobody issued
    quic::Address to = f.hub->local();
    ASSERT_EQ(sendto(s, packet.data(), packet.size(), 0, to.get(), to.length), 60);
    pollfd pf{s, POLLIN, 0};
    uint8_t buf[1500];
    // No answer within 500 ms becomes -1, the value expected when resets are switched off.
    ssize_t n = poll(&pf, 1, 500) > 0 ? recv(s, buf, sizeof buf, 0) : -1;
    close(s);
    if (disabled) {
      EXPECT_EQ(n, -1);
    } else {
      // A stateless reset needs at least 21 bytes, the last 16 of them its token. It must also be
      // shorter than the 60-byte packet that caused it, or two ends could answer each other's
      // resets without end.
      EXPECT_GT(n, 21);
      EXPECT_LT(n, 60);
    }
  }
}

TEST(HysteriaHub, UdpSessionsAreMadeByTheFirstDatagramAndBounded) {
  auto accounts = std::make_shared<Accounts>();
  // Filled before the Fixture is made, because the hub reads the map without a lock.
  accounts->by_auth["uuid-of-alice"] = "alice@example.com";
  Fixture f([&](HubOptions& o) { o.validator = accounts; });
  hysteria::Client client(f.Client("uuid-of-alice"));
  auto a = client.Udp();
  auto b = client.Udp();
  ASSERT_TRUE(a.ok() && b.ok());
  // Session numbers are given out by the client, from 1 upwards. The hub learns of a session from
  // its first datagram, so b, which never writes, stays unknown to it.
  EXPECT_EQ((*a)->id(), 1u);
  EXPECT_EQ((*b)->id(), 2u);
  // The first four bytes are room for the session number, which Write fills in. Zeros go in here
  // and 0, 0, 0, 1 comes out at the hub. The 9s in the answer further down are replaced in the
  // same way.
  uint8_t msg[] = {0, 0, 0, 0, 'p', 'i', 'n', 'g'};
  ASSERT_EQ((*a)->Write(msg).err, nullptr);
  auto server = f.inbox.Next(0);
  ASSERT_NE(server, nullptr);
  auto* session = dynamic_cast<UdpSession*>(server.get());
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->id(), 1u);
  ASSERT_NE(session->user(), nullptr);
  EXPECT_EQ(session->user()->Email, "alice@example.com");
  uint8_t buf[64];
  auto r = server->Read(buf);
  ASSERT_EQ(r.err, nullptr);
  // The length 8 is given because the text holds zero bytes. Built from the pointer alone, the
  // string would be empty.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), std::string("\0\0\0\1ping", 8));
  // The answer comes back to the client's session 1, not 2.
  uint8_t pong[] = {9, 9, 9, 9, 'p', 'o', 'n', 'g'};
  ASSERT_EQ(server->Write(pong).err, nullptr);
  auto back = (*a)->Read(buf);
  ASSERT_EQ(back.err, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), back.n), std::string("\0\0\0\1pong", 8));
}

TEST(HysteriaSessions, ServerStopsMakingSessionsAtItsBound) {
  // Two raw QUIC ends, the server's manager bounded at two sessions.
  tt::TestPki pki;
  auto cert = tivane::platform::tls::LoadServerCertificate(Slurp(pki.cert_path), Slurp(pki.key_path));
  auto tls = std::make_shared<tivane::platform::tls::ServerConfig>();
  tls->certificate = *cert;
  // With no Hub in this test, the protocol name and the datagram setting have to be filled in by
  // hand.
  tls->alpn = {"h3"};
  quic::ServerOptions so;
  so.local = *quic::Address::Parse("127.0.0.1", 0);
  so.tls = tls;
  // QUIC datagrams are an extension that a peer may use only towards an end that has announced it,
  // so the server must switch it on before the client can send any.
  so.settings.datagrams = true;
  auto listener = quic::Listener::Listen(so);
  ASSERT_TRUE(listener.ok());
  quic::ClientOptions co;
  co.remote = (*listener)->local();
  co.server_name = "localhost";
  co.verify.roots = *tivane::platform::tls::RootStore::FromPem(pki.ca_pem);
  co.settings.datagrams = true;
  auto client = quic::Dial(co);
  ASSERT_TRUE(client.ok()) << client.err().message();
  auto server = (*listener)->Accept(quic::Clock::now() + 10s);
  ASSERT_TRUE(server.ok());
  // Atomic because the manager's callback raises it while this thread polls it.
  std::atomic<int> made{0};
  auto manager = SessionManager::Start(*server, [&](std::shared_ptr<UdpSession>) { ++made; }, 60s, User{}, 2);
  // Five datagrams with the numbers 1 to 5 ask for five sessions. Sending succeeds for all of
  // them, since the bound applies at the receiving end.
  for (uint8_t id = 1; id <= 5; ++id) {
    uint8_t d[] = {0, 0, 0, id, 'x'};
    ASSERT_TRUE((*client)->SendDatagram(d).ok());
  }
  // Waits up to 100 x 20 ms = 2 s for the two permitted sessions. The fixed 200 ms that follow
  // give a third one time to appear, without which the check could pass too early.
  for (int i = 0; i < 100 && made < 2; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(made.load(), 2);
  EXPECT_EQ(manager->size(), 2u);
  // Stopped while made still exists, because the callback refers to it.
  manager->Stop();
}

// The proxy masquerade in front of nginx: what a prober sees is nginx's site.
struct ProxiedSite {
  // The /echo/ location sends back what nginx received as one line of text, so a test can check
  // the target and the headers with a single comparison. In nginx $host leaves out the port.
  testutil::LoopbackNginx nginx{
      "    location /echo/ { return 200 \"host=$host uri=$request_uri xff=$http_x_forwarded_for "
      "xfh=$http_x_forwarded_host xfp=$http_x_forwarded_proto\"; }"};
  std::string big;
  ProxiedSite() {
    big.resize(6 << 20);
    // The pattern moves on by one more letter every 4096 bytes: index 0 gives 'a', 1 gives 'h' and
    // 4096 gives 'v'. A plain 26-letter cycle would look the same after losing or repeating any
    // multiple of 26 bytes.
    for (size_t i = 0; i < big.size(); ++i)
      big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before any request for it.
    std::ofstream(nginx.dir() + "/big", std::ios::binary) << big;
  }
  std::string Url(const std::string& rest) const {
    return "http://127.0.0.1:" + std::to_string(nginx.port()) + rest;
  }
};

// Sends one request over a fresh connection that carries no secret. QUIC errors are turned into
// the transport's error type, while an HTTP error status is still a success here. The default
// authority differs from the upstream's own name, so an echo shows which of the two was passed on.
Result<quic::HttpResponse> Get(Fixture& f, const std::string& path,
                               const std::string& method = "GET",
                               const std::string& authority = "site.example") {
  auto probe = quic::Dial(f.Probe());
  if (!probe.ok()) return errors::New(probe.err().message());
  quic::HttpRequest get;
  get.method = method;
  get.authority = authority;
  get.path = path;
  auto page = (*probe)->Http3Request(get, quic::Clock::now() + 20s);
  if (!page.ok()) return errors::New(page.err().message());
  return *page;
}

std::string Body(const quic::HttpResponse& r) { return std::string(r.body.begin(), r.body.end()); }

TEST(HysteriaProxyMasquerade, RequestsReachTheUpstreamRetargetedWithTheirHeaders) {
  ProxiedSite site;
  if (!site.nginx.up()) GTEST_SKIP() << "nginx is missing or did not start";
  struct Case {
    std::string url;
    bool rewrite_host, x_forwarded;
    std::string path, want;
  };
  // The upstream's path comes before the request's and the queries are joined in the same order:
  // /echo/base?k=v with /p/q?x=1 gives /echo/base/p/q?k=v&x=1. In the second case /echo/ and /only
  // meet with one slash. With rewrite_host the upstream sees its own name, otherwise the one the
  // client asked for.
  const Case cases[] = {
      {site.Url("/echo/base?k=v"), false, false, "/p/q?x=1",
       "host=site.example uri=/echo/base/p/q?k=v&x=1 xff= xfh= xfp="},
      {site.Url("/echo/"), true, true, "/only",
       "host=127.0.0.1 uri=/echo/only xff=127.0.0.1 xfh=site.example xfp=https"},
      // A bare path is a Unix socket; its site is http://localhost.
      {site.nginx.socket_path(), false, false, "/echo/u?a",
       "host=site.example uri=/echo/u?a xff= xfh= xfp="},
      {"unix:" + site.nginx.socket_path(), true, false, "/echo/",
       "host=localhost uri=/echo/ xff= xfh= xfp="},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url + " " + k.path);
    Fixture f([&](HubOptions& o) {
      o.config.set_masq_type("proxy");
      o.config.set_masq_url(k.url);
      o.config.set_masq_url_rewrite_host(k.rewrite_host);
      o.config.set_masq_url_x_forwarded(k.x_forwarded);
    });
    auto page = Get(f, k.path);
    ASSERT_TRUE(page.ok()) << page.err()->Error();
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(Body(*page), k.want);
    EXPECT_EQ(page->Header("connection"), "") << "hop-by-hop fields stay behind";
  }
}

TEST(HysteriaProxyMasquerade, AWrongSecretAndALargeFileGetTheUpstreamsAnswers) {
  ProxiedSite site;
  if (!site.nginx.up()) GTEST_SKIP() << "nginx is missing or did not start";
  Fixture f([&](HubOptions& o) {
    // Written in capitals on purpose: the masquerade type is matched whatever its case.
    o.config.set_masq_type("PROXY");
    // A URL without any path, so the request's path has to reach nginx as it stands.
    o.config.set_masq_url(site.Url(""));
  });
  hysteria::Client wrong(f.Client("wrong secret"));
  EXPECT_EQ(wrong.Stream().err()->Error(), "transport/internet/hysteria: auth failed code 404")
      << "nginx has no /auth";
  auto page = Get(f, "/big");
  ASSERT_TRUE(page.ok()) << page.err()->Error();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("content-length"), std::to_string(site.big.size()));
  // Compared inside EXPECT_TRUE so that a mismatch prints a size and not two 6 MiB strings.
  EXPECT_TRUE(Body(*page) == site.big) << "got " << page->body.size() << " bytes";
  auto head = Get(f, "/big", "HEAD");
  ASSERT_TRUE(head.ok()) << head.err()->Error();
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  // An error status from the upstream is an answer like any other and is passed on. The proxy's
  // own 502 is for an upstream that could not be used.
  auto missing = Get(f, "/nothing-here");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  // The right secret still authenticates: the proxy only answers the rest.
  hysteria::Client right(f.Client("right secret"));
  EXPECT_TRUE(right.Stream().ok());
}

// An https upstream whose certificate no system root vouches for: refused
// (502) unless masq_url_insecure.
TEST(HysteriaProxyMasquerade, HttpsUpstreamsAreVerifiedUnlessInsecure) {
  tt::TestPki upstream_pki;
  int tls_port = testutil::LoopbackNginx::FreePort();
  // The text goes into nginx's server block, which gives the same site a second, TLS port. Its
  // certificate comes from an authority made for this test, unknown to the system's roots.
  testutil::LoopbackNginx nginx("    listen 127.0.0.1:" + std::to_string(tls_port) +
                                " ssl;\n    ssl_certificate " + upstream_pki.cert_path +
                                ";\n    ssl_certificate_key " + upstream_pki.key_path +
                                ";\n    location / { return 200 \"over $scheme\"; }");
  if (!nginx.up()) GTEST_SKIP() << "nginx is missing or did not start";
  for (bool insecure : {true, false}) {
    SCOPED_TRACE(insecure ? "insecure" : "verified");
    // Made anew for each pass, so a line logged in one cannot satisfy the other. It is declared
    // before the fixture and so outlives the hub that logs to it.
    testutil::LogCapture log(common::log::Error);
    Fixture f([&](HubOptions& o) {
      o.config.set_masq_type("proxy");
      o.config.set_masq_url("https://127.0.0.1:" + std::to_string(tls_port));
      o.config.set_masq_url_insecure(insecure);
    });
    auto page = Get(f, "/");
    ASSERT_TRUE(page.ok()) << page.err()->Error();
    EXPECT_EQ(page->status, insecure ? 200 : 502);
    EXPECT_EQ(Body(*page), insecure ? "over https" : "");
    bool logged = false;
    for (const auto& line : log.Lines())
      logged = logged || line.find("HTTP reverse proxy error") != std::string::npos;
    // The log line has to appear exactly when the fetch was refused: a page served without
    // verification must not leave an error behind.
    EXPECT_EQ(logged, !insecure);
  }
}

TEST(HysteriaProxyMasquerade, AnUpstreamThatIsDownGives502AndTheLogLine) {
  testutil::LogCapture log(common::log::Error);
  Fixture f([&](HubOptions& o) {
    o.config.set_masq_type("proxy");
    // The port was free when asked for and nothing is started on it, so the hub's connection
    // attempt is refused.
    o.config.set_masq_url(
        "http://127.0.0.1:" + std::to_string(testutil::LoopbackNginx::FreePort()) + "/");
  });
  auto page = Get(f, "/");
  ASSERT_TRUE(page.ok()) << page.err()->Error();
  EXPECT_EQ(page->status, 502);
  EXPECT_TRUE(page->body.empty());
  bool logged = false;
  for (const auto& line : log.Lines())
    logged = logged || line.find("HTTP reverse proxy error") != std::string::npos;
  EXPECT_TRUE(logged);
}

// An upstream that takes the connection and never answers: closing the hub
// ends the fetch at once instead of after the upstream's time limit.
TEST(HysteriaProxyMasquerade, ClosingTheHubEndsAFetchStuckOnItsUpstream) {
  // This socket listens but is never accepted from. The kernel still completes the TCP handshake
  // from the backlog, so the hub's fetch connects and then waits for a reply that does not come.
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  Fixture f([&](HubOptions& o) {
    o.config.set_masq_type("proxy");
    o.config.set_masq_url("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  });
  auto probe = quic::Dial(f.Probe());
  ASSERT_TRUE(probe.ok());
  // The request blocks, so it runs beside the main thread, which has to close the hub in the
  // meantime. Whether it ends in an error or another status does not matter, as long as it is not
  // a 200.
  std::thread asker([&] {
    quic::HttpRequest get;
    get.authority = "site.example";
    auto r = (*probe)->Http3Request(get, quic::Clock::now() + 20s);
    EXPECT_FALSE(r.ok() && r->status == 200);
  });
  std::this_thread::sleep_for(300ms);  // the fetch waits on the upstream
  auto start = std::chrono::steady_clock::now();
  f.hub->Close();
  // The 5 s limit is well below the 20 s the request allows itself, so a Close that sat out the
  // fetch would be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  asker.join();
  close(silent);
}

// --- through final masks ---

std::shared_ptr<const internet::FinalMask> Chain(
    std::vector<std::shared_ptr<finalmask::UDPMask>> masks) {
  // The chain shares the mask objects it is given. Each end in the tests below calls this for a
  // chain of its own.
  return finalmask::NewFinalMask({}, std::move(masks), BindMaskSockets(nullptr));
}

// Carries bytes both ways between a TCP socket and a proxied stream until
// either side ends; the socket is closed once both directions are done.
void Splice(int fd, std::shared_ptr<net::Conn> s) {
  // One direction gets this thread and the calling thread carries the other. When the socket ends
  // or the stream refuses a write, the stream is closed, which passes the end on to the far side.
  std::thread up([&] {
    uint8_t buf[32768];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0 || s->Write({buf, static_cast<size_t>(n)}).err) break;
    }
    (void)s->Close();
  });
  uint8_t buf[32768];
  for (;;) {
    auto r = s->Read(buf);
    // A send may take just part of the buffer, so this repeats until all of r.n is out. The bytes
    // are delivered before r.err is looked at, since the last read can bring both.
    for (size_t at = 0; at < r.n;) {
      // A peer that has gone (iperf3's one-off server after its test) must
      // not take the whole test program down with SIGPIPE.
      ssize_t w = send(fd, buf + at, r.n - at, MSG_NOSIGNAL);
      // Leaves the inner loop only. The stream is still read, and its bytes are dropped, until it
      // ends by itself.
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
    if (r.err) break;
  }
  shutdown(fd, SHUT_RDWR);  // ends the other direction's read
  up.join();
  // Closed only after the join, because the other thread reads from fd. Closed earlier, the number
  // could already belong to another socket.
  close(fd);
}

// Gives a connected socket that the caller must close, or -1 when nothing accepts on the port.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A TCP port forwarded over Hysteria: each connection to the client's local
// port is one proxied stream, which the hub's side joins to target_port.
struct Forward {
  // Guards splices, which grows from the acceptor thread and from the hub's callback.
  std::mutex mu;
  std::vector<std::thread> splices;
  // Read once when a stream arrives at the hub's side. The test can therefore point later
  // connections at another server while the earlier ones keep theirs.
  std::atomic<int> target_port{0};
  int listen_fd = -1, port = 0;
  std::thread acceptor;

  // Meant to be the hub's add_conn callback. Connecting and copying happen on a new thread, so the
  // hub gets control back at once.
  void AddServerSide(std::shared_ptr<net::Conn> c) {
    std::lock_guard lk(mu);
    splices.emplace_back([this, c] {
      int fd = ConnectLoopback(target_port);
      if (fd < 0) {
        (void)c->Close();
        return;
      }
      Splice(fd, c);
    });
  }
  // When this returns, port is set and the socket is listening, so connections queue up even
  // before the acceptor runs. The acceptor keeps a reference to client, which must live until no
  // more connections come in.
  void Start(hysteria::Client& client) {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd, 16);
    socklen_t len = sizeof a;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor = std::thread([this, &client] {
      for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        // Join shuts the listening socket down, which makes accept4 fail and ends this thread.
        if (fd < 0) return;
        auto s = client.Stream();
        if (!s.ok()) {
          // Records the failure and goes on accepting. The socket is closed so that the program at
          // the other end does not hang.
          ADD_FAILURE() << s.err()->Error();
          close(fd);
          continue;
        }
        std::lock_guard lk(mu);
        splices.emplace_back([fd, s = *s] { Splice(fd, s); });
      }
    });
  }
  // After the client and the hub are closed, so that every stream has ended.
  void Join() {
    // Shutting down comes first to wake the acceptor, and the descriptor is closed only once that
    // thread is gone, so it cannot accept on a reused number.
    if (listen_fd >= 0) shutdown(listen_fd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    if (listen_fd >= 0) close(listen_fd);
    // The lock is held while joining, which works because the splice threads never take it. A hub
    // that was still handing over streams would block in AddServerSide.
    std::lock_guard lk(mu);
    for (auto& t : splices) t.join();
  }
};

// curl and iperf3 through a Hysteria connection whose datagrams go through
// a chain of masks on both ends: two header runs around a XOR.
TEST(HysteriaMasked, CurlAndIperf3CrossAChainOfMasks) {
  ProxiedSite site;
  if (!site.nginx.up()) GTEST_SKIP() << "nginx is missing or did not start";
  // Each call makes new mask objects, so the two ends share no state. They must still list the
  // same masks in the same order, or neither could undo what the other did.
  auto masks = [] {
    return Chain({std::make_shared<testutil::HeaderMask>('1', 1),
                  std::make_shared<testutil::XorMask>(0x33),
                  std::make_shared<testutil::HeaderMask>('2', 3)});
  };
  // Declared outside the block below so that it outlives the client and the hub, whose end is what
  // lets its threads finish.
  Forward fwd;
  {
    Fixture f([&](HubOptions& o) {
      o.final_mask = masks();
      // Replaces the fixture's inbox: streams go straight on to target_port.
      o.add_conn = [&](std::shared_ptr<net::Conn> c) { fwd.AddServerSide(std::move(c)); };
    });
    ClientOptions co = f.Client("right secret");
    co.final_mask = masks();
    // The hub's address once more, as the net::Destination that the mask interface works with.
    co.dest = {net::LoopbackIPv4(), net::Port(ToSocketAddr(f.hub->local()).Port()), net::UDP};
    hysteria::Client client(co);
    fwd.Start(client);

    fwd.target_port = site.nginx.port();
    std::string out = site.nginx.dir() + "/fetched";
    // The bytes go from nginx to the hub's side, through the masked QUIC connection to the client,
    // and out of the forwarded port to curl.
    ASSERT_EQ(
        internet::testing::RunProgram(
            {"curl", "-s", "-o", out, "http://127.0.0.1:" + std::to_string(fwd.port) + "/big"}),
        0);
    std::ifstream fetched(out, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(fetched), {}) == site.big)
        << "the file came whole";

    if (internet::testing::RunProgram({"sh", "-c", "command -v iperf3 >/dev/null"}) == 0) {
      int iperf_port = testutil::LoopbackNginx::FreePort();
      pid_t server = 0;
      std::string p = std::to_string(iperf_port);
      // posix_spawnp wants writable strings and a null at the end, hence the casts. The array
      // points into p, which has to stay unchanged until the call is made.
      std::vector<char*> argv = {const_cast<char*>("iperf3"),
                                 const_cast<char*>("-s"),
                                 const_cast<char*>("-1"),
                                 const_cast<char*>("-B"),
                                 const_cast<char*>("127.0.0.1"),
                                 const_cast<char*>("-p"),
                                 p.data(),
                                 nullptr};
      ASSERT_EQ(posix_spawnp(&server, "iperf3", nullptr, nullptr, argv.data(), environ), 0);
      // Listening, seen without connecting: the one-off server takes one client only.
      for (int i = 0; i < 100 && internet::testing::RunProgram(
                                     {"sh", "-c", "ss -Hltn | grep -q 127.0.0.1:" + p}) != 0;
           ++i) {
        std::this_thread::sleep_for(20ms);
      }
      // Switched only now that the server is listening. The client's connections from here on are
      // joined to iperf3 and no longer to nginx.
      fwd.target_port = iperf_port;
      std::string report = site.nginx.dir() + "/iperf.json";
      int rc = internet::testing::RunProgram(
          {"sh", "-c",
           "iperf3 -c 127.0.0.1 -p " + std::to_string(fwd.port) + " -t 2 -J > " + report});
      // If the client never got through, the one-off server would wait forever and so would
      // waitpid. If it has already exited, the signal does nothing, as the process is not reaped
      // until the next call.
      kill(server, SIGTERM);
      int st;
      waitpid(server, &st, 0);
      std::ifstream r(report);
      std::string json(std::istreambuf_iterator<char>(r), {});
      EXPECT_EQ(rc, 0) << json;
      EXPECT_NE(json.find("\"sum_received\""), std::string::npos) << json;
    }
    // The client and then the hub are closed before fwd.Join, since the splice threads return only
    // when their streams have ended.
    client.Close();
    f.hub->Close();
  }
  fwd.Join();
}

// Masks that do not agree garble every packet: the hub drops them with its
// log line and the handshake runs out of time. A mask that cannot wrap the
// socket fails the dial itself.
TEST(HysteriaMasked, DisagreeingAndFailingMasksGiveTheirErrors) {
  testutil::LogCapture log(common::log::Error);
  Fixture f([&](HubOptions& o) {
    o.final_mask = Chain({std::make_shared<testutil::HeaderMask>('1', 2)});
  });
  ClientOptions co = f.Client("right secret");
  co.dest = {net::LoopbackIPv4(), net::Port(ToSocketAddr(f.hub->local()).Port()), net::UDP};
  // Same length as the hub's mask but a different header, so the packets have the expected size
  // and fail on their content.
  co.final_mask = Chain({std::make_shared<testutil::HeaderMask>('2', 2)});
  hysteria::Client garbled(co);
  auto s = garbled.Stream();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.err()->Error(), "transport/internet/hysteria: the QUIC handshake timed out");
  bool dropped = false;
  for (const auto& line : log.Lines())
    dropped = dropped || line.find("[mask] drop packet from 127.0.0.1:") != std::string::npos;
  EXPECT_TRUE(dropped);

  // Fails in both directions, so the one mask serves the client's dial and the hub's listen below.
  struct Refusing final : finalmask::UDPMask {
    Result<std::shared_ptr<net::PacketConn>> WrapPacketConnClient(
        std::shared_ptr<net::PacketConn>, const net::Destination*,
        const finalmask::Dialer*) override {
      return errors::New("mask refuses");
    }
    Result<std::shared_ptr<net::PacketConn>> WrapPacketConnServer(
        std::shared_ptr<net::PacketConn>, const net::SocketAddr*,
        const finalmask::ListenConfig*) override {
      return errors::New("mask refuses");
    }
  };
  co.final_mask = Chain({std::make_shared<Refusing>()});
  hysteria::Client refused(co);
  s = refused.Stream();
  ASSERT_FALSE(s.ok());
  // The client puts its own context in front and keeps the cause after the " > ". The hub, checked
  // further down, returns the same cause with nothing added.
  EXPECT_EQ(s.err()->Error(),
            "transport/internet/hysteria: failed to dial to dest > "
            "tests/transport/internet/hysteria: mask refuses");
  HubOptions bad;
  bad.local = *quic::Address::Parse("127.0.0.1", 0);
  // Holds no certificate. That is enough here, because Listen is expected to stop at the mask's
  // error.
  bad.tls = std::make_shared<tivane::platform::tls::ServerConfig>();
  bad.config.set_auth("x");
  bad.final_mask = co.final_mask;
  auto hub = Hub::Listen(std::move(bad));
  ASSERT_FALSE(hub.ok());
  EXPECT_EQ(hub.err()->Error(), "tests/transport/internet/hysteria: mask refuses")
      << "the socket's error, unchanged";
}

// Streams both ways through a link that loses datagrams in both directions,
// under each controller: every byte arrives, in order, and no stream is cut.
TEST(HysteriaMasked, StreamsCrossALossyLinkWhole) {
  for (const char* congestion : {"bbr", "force-brutal"}) {
    SCOPED_TRACE(congestion);
    Fixture f([&](HubOptions& o) {
      // Both ends get such a mask, so data and acknowledgements are lost in each direction.
      o.final_mask = Chain({std::make_shared<testutil::LossyMask>(15)});
      o.params.set_congestion(congestion);
      o.params.set_brutal_up(20000000);
    });
    ClientOptions co = f.Client("right secret");
    co.final_mask = Chain({std::make_shared<testutil::LossyMask>(15)});
    co.dest = {net::LoopbackIPv4(), net::Port(ToSocketAddr(f.hub->local()).Port()), net::UDP};
    co.params.set_congestion(congestion);
    co.params.set_brutal_up(20000000);
    hysteria::Client client(co);
    constexpr int kStreams = 3;
    std::string payload(2 << 20, 0);
    // Neighbouring bytes differ by 4 or 5 (0, 4, 8, 13) and the sequence repeats after 7 x 256 =
    // 1792 bytes, so a piece that is missing or out of place changes what is compared.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 / 7);
    std::vector<std::shared_ptr<StreamConn>> streams;
    // All three come from one client and so share one connection, its controller and its losses.
    for (int i = 0; i < kStreams; ++i) {
      auto s = client.Stream();
      ASSERT_TRUE(s.ok()) << s.err()->Error();
      streams.push_back(*s);
    }
    std::vector<std::thread> threads;
    for (auto& s : streams) {
      // s is captured by value because the loop variable is gone before the thread ends. The
      // payload is only read, so the threads can share it.
      threads.emplace_back([&, s] {
        EXPECT_EQ(s->Write({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}).err,
                  nullptr);
      });
    }
    // The hub's side echoes each stream back as it reads it.
    for (int i = 0; i < kStreams; ++i) {
      // The hub may see the streams in another order than they were opened. That does no harm, as
      // all of them carry the same payload. The wait is longer than usual because lost packets
      // delay the first bytes.
      auto server_side = f.inbox.Next(static_cast<size_t>(i), 30s);
      ASSERT_NE(server_side, nullptr);
      threads.emplace_back([&, server_side] {
        uint8_t buf[16384];
        size_t got = 0;
        while (got < payload.size()) {
          auto r = server_side->Read(buf);
          // Bytes are echoed before the error is considered, so a last piece that arrives with the
          // end of the stream is not lost.
          if (r.n > 0) {
            EXPECT_EQ(server_side->Write({buf, r.n}).err, nullptr);
          }
          got += r.n;
          if (r.err) break;
        }
        EXPECT_EQ(got, payload.size());
        // Closing ends the echo, and ReadAll in the main thread waits for exactly that.
        EXPECT_EQ(server_side->Close(), nullptr);
      });
    }
    // Read before the threads are joined: an echo can stall until its stream is drained here, so
    // joining first could wait forever.
    for (auto& s : streams) {
      std::string back = ReadAll(*s);
      EXPECT_TRUE(back == payload) << back.size() << " of " << payload.size() << " bytes";
    }
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace korrin::transport::internet::hysteria
