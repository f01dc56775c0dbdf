// The Hysteria transport end to end on loopback: our client and hub over
// QUIC, authentication, the masquerade for everything else, the congestion
// controller installed after authentication, proxied streams and UDP sessions.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "files.h"
#include "pki.h"
#include "platform/tls/constants.h"
#include "platform/tls/hello_parser.h"
#include "platform/tls/root_store.h"
#include "transport/internet/hysteria/client.h"
#include "transport/internet/hysteria/hub.h"

namespace korrin::transport::internet::hysteria {
namespace {

using namespace std::chrono_literals;
namespace tt = tivane::platform::tls::testing;

using testing::Slurp;

// What the inbound would get: connections handed over by the hub.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<net::Conn>> conns;
  void Add(std::shared_ptr<net::Conn> c) {
    std::lock_guard lk(mu);
    conns.push_back(std::move(c));
    cv.notify_all();
  }
  std::shared_ptr<net::Conn> Next(size_t index, std::chrono::milliseconds wait = 10s) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, wait, [&] { return conns.size() > index; })) return nullptr;
    return conns[index];
  }
};

struct Accounts final : AccountValidator {
  std::map<std::string, std::string> by_auth;
  size_t Count() const override { return by_auth.size(); }
  User Lookup(const std::string& auth) const override {
    auto it = by_auth.find(auth);
    if (it == by_auth.end()) return nullptr;
    auto u = std::make_shared<common::protocol::MemoryUser>();
    u->Email = it->second;
    return u;
  }
};

struct Fixture {
  tt::TestPki pki;
  Inbox inbox;
  std::unique_ptr<Hub> hub;

  explicit Fixture(std::function<void(HubOptions&)> tweak = {}) {
    auto cert = tivane::platform::tls::LoadServerCertificate(Slurp(pki.cert_path), Slurp(pki.key_path));
    auto tls = std::make_shared<tivane::platform::tls::ServerConfig>();
    tls->certificate = *cert;
    HubOptions o;
    o.local = *quic::Address::Parse("127.0.0.1", 0);
    o.tls = tls;
    o.config.set_auth("right secret");
    o.add_conn = [this](std::shared_ptr<net::Conn> c) { inbox.Add(std::move(c)); };
    if (tweak) tweak(o);
    auto h = Hub::Listen(std::move(o));
    if (!h.ok()) throw std::runtime_error(h.err()->Error());
    hub = std::move(*h);
  }
  ClientOptions Client(const std::string& auth) const {
    ClientOptions c;
    c.server = hub->local();
    c.server_name = "localhost";
    c.verify.roots = *tivane::platform::tls::RootStore::FromPem(pki.ca_pem);
    c.config.set_auth(auth);
    return c;
  }
  quic::ClientOptions Probe() const {
    quic::ClientOptions c;
    c.remote = hub->local();
    c.server_name = "localhost";
    c.verify.roots = *tivane::platform::tls::RootStore::FromPem(pki.ca_pem);
    return c;
  }
};

std::string ReadAll(net::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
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
  EXPECT_EQ(w.n, req.size()) << "the frame type is not counted";
  auto server_side = f.inbox.Next(0);
  ASSERT_NE(server_side, nullptr);
  uint8_t buf[64];
  auto r = server_side->Read(buf);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), req) << "0x401 was consumed by the hub";
  std::string answer = "answer";
  ASSERT_EQ(server_side->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()}).err, nullptr);
  ASSERT_EQ(server_side->Close(), nullptr);
  EXPECT_EQ(ReadAll(**s), answer);
  // A second stream reuses the connection: no second authentication.
  auto conn = client.connection();
  auto s2 = client.Stream();
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ(client.connection(), conn);
}

TEST(HysteriaHub, ClientsWithAndWithoutTheChromeImitationAuthenticate) {
  Fixture f;
  for (bool plain : {false, true}) {
    ClientOptions co = f.Client("right secret");
    co.params.set_disable_chrome_parrot(plain);
    hysteria::Client client(co);
    auto s = client.Stream();
    ASSERT_TRUE(s.ok()) << plain << ": " << s.err()->Error();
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
  EXPECT_EQ(s.err()->Error(), "transport/internet/hysteria: auth failed code 200");

  auto probe = quic::Dial(f.Probe());
  ASSERT_TRUE(probe.ok()) << probe.error().message();
  quic::HttpRequest get;
  get.authority = "localhost";
  auto page = (*probe)->Http3Request(get, quic::Clock::now() + 10s);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(std::string(page->body.begin(), page->body.end()), "just a web site");
  EXPECT_EQ(page->Header("hysteria-udp"), "");
  // A stream that starts with the frame type before authentication is not taken.
  auto id = (*probe)->OpenStream();
  ASSERT_TRUE(id.ok());
  uint8_t frame[] = {0x44, 0x01, 'x'};
  ASSERT_TRUE((*probe)->Write(*id, frame).ok());
  uint8_t buf[8];
  auto n = (*probe)->Read(*id, buf, quic::Clock::now() + 10s);
  EXPECT_FALSE(n.ok() && *n > 0);
  EXPECT_EQ(f.inbox.Next(0, 200ms), nullptr) << "nothing reached the inbound";
}

TEST(HysteriaHub, FailedAttemptsAreRateLimitedPerPeer) {
  auto limiter = std::make_shared<AuthLimiter>(2, 60s);
  Fixture f([&](HubOptions& o) { o.limiter = limiter; });
  for (int i = 0; i < 2; ++i) {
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
  static Seen seen;
  SetControllerFactory([](const CongestionChoice& c) -> std::unique_ptr<tivane::platform::quic::CongestionControl> {
    std::lock_guard lk(seen.mu);
    seen.choices.push_back(c);
    return nullptr;  // keep the QUIC layer's own
  });
  Fixture f([](HubOptions& o) {
    o.params.set_brutal_up(80000000);
    o.params.set_brutal_down(40000000);
  });
  ClientOptions co = f.Client("right secret");
  co.params.set_brutal_up(100000000);
  co.params.set_brutal_down(60000000);
  hysteria::Client client(co);
  ASSERT_TRUE(client.Stream().ok());
  SetControllerFactory({});
  std::lock_guard lk(seen.mu);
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
  const Case cases[] = {
      {"bbr", 0, "bbr"},
      {"force-brutal", 100000000, "brutal"},
      {"", 100000000, "brutal"},  // both rates known
      {"", 0, "bbr"},
      {"reno", 0, "cubic"},  // the QUIC layer's own stays
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.congestion) + " " + std::to_string(k.brutal_up));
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
    std::thread writer([&] {
      EXPECT_EQ((*s)->Write({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}).err,
                nullptr);
    });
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
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<uint8_t> packet(60, 0x27);
    packet[0] = 0x41;  // short header for a connection ID nobody issued
    quic::Address to = f.hub->local();
    ASSERT_EQ(sendto(s, packet.data(), packet.size(), 0, to.get(), to.length), 60);
    pollfd pf{s, POLLIN, 0};
    uint8_t buf[1500];
    ssize_t n = poll(&pf, 1, 500) > 0 ? recv(s, buf, sizeof buf, 0) : -1;
    close(s);
    if (disabled) {
      EXPECT_EQ(n, -1);
    } else {
      EXPECT_GT(n, 21);
      EXPECT_LT(n, 60);
    }
  }
}

TEST(HysteriaHub, UdpSessionsAreMadeByTheFirstDatagramAndBounded) {
  auto accounts = std::make_shared<Accounts>();
  accounts->by_auth["uuid-of-alice"] = "alice@example.com";
  Fixture f([&](HubOptions& o) { o.validator = accounts; });
  hysteria::Client client(f.Client("uuid-of-alice"));
  auto a = client.Udp();
  auto b = client.Udp();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->id(), 1u);
  EXPECT_EQ((*b)->id(), 2u);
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
  tls->alpn = {"h3"};
  quic::ServerOptions so;
  so.local = *quic::Address::Parse("127.0.0.1", 0);
  so.tls = tls;
  so.settings.datagrams = true;
  auto listener = quic::Listener::Listen(so);
  ASSERT_TRUE(listener.ok());
  quic::ClientOptions co;
  co.remote = (*listener)->local();
  co.server_name = "localhost";
  co.verify.roots = *tivane::platform::tls::RootStore::FromPem(pki.ca_pem);
  co.settings.datagrams = true;
  auto client = quic::Dial(co);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto server = (*listener)->Accept(quic::Clock::now() + 10s);
  ASSERT_TRUE(server.ok());
  std::atomic<int> made{0};
  auto manager = SessionManager::Start(*server, [&](std::shared_ptr<UdpSession>) { ++made; }, 60s, User{}, 2);
  for (uint8_t id = 1; id <= 5; ++id) {
    uint8_t d[] = {0, 0, 0, id, 'x'};
    ASSERT_TRUE((*client)->SendDatagram(d).ok());
  }
  for (int i = 0; i < 100 && made < 2; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(made.load(), 2);
  EXPECT_EQ(manager->size(), 2u);
  manager->Stop();
}

}  // namespace
}  // namespace korrin::transport::internet::hysteria
