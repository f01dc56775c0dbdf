// Our QUIC client against our server on loopback: raw bidirectional
// streams under an ALPN other than "h3" (what DNS over QUIC needs), and a
// handshake refused for want of a common ALPN.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/quic/connection.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/root_store.h"
#include "tls/testutil/pki.h"

namespace tivane::platform::quic {
namespace {

using namespace std::chrono_literals;
namespace tt = tls::testing;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Pair {
  tt::TestPki pki;
  std::unique_ptr<Listener> listener;
  explicit Pair(std::vector<std::string> alpn,
                uint64_t max_streams = Settings{}.max_incoming_bidi_streams, Bytes reset_key = {},
                bool datagrams = false, std::function<void(ServerOptions&)> tweak = {}) {
    auto cert = tls::LoadServerCertificate(Slurp(pki.cert_path), Slurp(pki.key_path));
    auto cfg = std::make_shared<tls::ServerConfig>();
    cfg->alpn = std::move(alpn);
    cfg->certificate = *cert;
    ServerOptions so;
    so.local = *Address::Parse("127.0.0.1", 0);
    so.tls = cfg;
    so.settings.max_incoming_bidi_streams = max_streams;
    so.stateless_reset_key = std::move(reset_key);
    so.settings.datagrams = datagrams;
    if (tweak) tweak(so);
    listener = std::move(*Listener::Listen(so));
  }
  ClientOptions Client(std::vector<std::string> alpn) const {
    ClientOptions o;
    o.remote = listener->local();
    o.server_name = "localhost";
    o.alpn = std::move(alpn);
    o.verify.roots = *tls::RootStore::FromPem(pki.ca_pem);
    o.handshake_timeout = 5000ms;
    return o;
  }
};

Result<std::string> ReadAll(Connection& c, int64_t id) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.Read(id, buf, Clock::now() + 10s);
    if (!n.ok()) return n.err();
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(QuicLoopback, RawStreamsCarryBothDirectionsUnderTheirOwnAlpn) {
  Pair p({"doq"});
  std::string big(1 << 20, 'q');  // past the writer's queue limit and the first windows
  std::thread server([&] {
    auto c = p.listener->Accept(Clock::now() + 10s);
    ASSERT_TRUE(c.ok()) << c.err().message();
    EXPECT_EQ((*c)->alpn(), "doq");
    for (int i = 0; i < 2; ++i) {
      auto id = (*c)->AcceptStream(Clock::now() + 10s);
      ASSERT_TRUE(id.ok()) << id.err().message();
      auto got = ReadAll(**c, *id);
      ASSERT_TRUE(got.ok()) << got.err().message();
      std::string answer = "len=" + std::to_string(got->size());
      ASSERT_TRUE((*c)->Write(*id, {reinterpret_cast<const uint8_t*>(answer.data()), answer.size()}, true).ok());
    }
    // Stays until the client has read its answers and closes.
    auto end = (*c)->AcceptStream(Clock::now() + 10s);
    EXPECT_FALSE(end.ok());
  });
  auto conn = Dial(p.Client({"doq"}));
  ASSERT_TRUE(conn.ok()) << conn.err().message();
  for (const std::string& q : {std::string("small query"), big}) {
    auto id = (*conn)->OpenStream();
    ASSERT_TRUE(id.ok()) << id.err().message();
    ASSERT_TRUE((*conn)->Write(*id, {reinterpret_cast<const uint8_t*>(q.data()), q.size()}, true, Clock::now() + 10s).ok());
    auto answer = ReadAll(**conn, *id);
    ASSERT_TRUE(answer.ok()) << answer.err().message();
    EXPECT_EQ(*answer, "len=" + std::to_string(q.size()));
  }
  (*conn)->Close(0, "done");
  server.join();
}

// Streams the client opened and finished give their places back: many more
// exchanges than the server's stream limit run one after another.
TEST(QuicLoopback, ClosedStreamsAreCreditedBackToThePeer) {
  constexpr int kLimit = 4, kExchanges = 40;
  Pair p({"doq"}, kLimit);
  std::thread server([&] {
    auto c = p.listener->Accept(Clock::now() + 10s);
    ASSERT_TRUE(c.ok()) << c.err().message();
    for (int i = 0; i < kExchanges; ++i) {
      auto id = (*c)->AcceptStream(Clock::now() + 10s);
      ASSERT_TRUE(id.ok()) << i << ": " << id.err().message();
      auto got = ReadAll(**c, *id);
      ASSERT_TRUE(got.ok()) << got.err().message();
      ASSERT_TRUE((*c)->Write(*id, {reinterpret_cast<const uint8_t*>(got->data()), got->size()}, true).ok());
    }
    auto end = (*c)->AcceptStream(Clock::now() + 10s);
    EXPECT_FALSE(end.ok());
  });
  auto conn = Dial(p.Client({"doq"}));
  ASSERT_TRUE(conn.ok()) << conn.err().message();
  for (int i = 0; i < kExchanges; ++i) {
    auto id = (*conn)->OpenStream();
    // The credit comes with the server's next packet: wait for it, not for ever.
    for (int tries = 0; !id.ok() && tries < 500; ++tries) {
      std::this_thread::sleep_for(1ms);
      id = (*conn)->OpenStream();
    }
    ASSERT_TRUE(id.ok()) << i << ": " << id.err().message();
    const std::string q = "query " + std::to_string(i);
    ASSERT_TRUE((*conn)->Write(*id, {reinterpret_cast<const uint8_t*>(q.data()), q.size()}, true, Clock::now() + 10s).ok());
    auto answer = ReadAll(**conn, *id);
    ASSERT_TRUE(answer.ok()) << answer.err().message();
    EXPECT_EQ(*answer, q);
  }
  (*conn)->Close(0, "done");
  server.join();
}

// A long connection that carries one stream per query must not keep an
// entry per stream: both sides forget a stream once its user released it
// and both directions are over, also when the user left bytes unread.
TEST(QuicLoopback, ReleasedStreamsAreForgottenOnceBothSidesAreDone) {
  constexpr int kExchanges = 60;
  struct Case {
    const char* name;
    size_t answer_size;  // the server's answer; the client reads it only when small
    bool client_reads;
  };
  for (const Case& k :
       {Case{"read to the end", 64, true}, Case{"answer left unread", 256 << 10, false}}) {
    SCOPED_TRACE(k.name);
    Pair p({"doq"});
    std::shared_ptr<Connection> server_conn;
    std::thread server([&] {
      auto c = p.listener->Accept(Clock::now() + 10s);
      ASSERT_TRUE(c.ok()) << c.err().message();
      server_conn = *c;
      const std::string answer(k.answer_size, 'a');
      for (int i = 0; i < kExchanges; ++i) {
        auto id = (*c)->AcceptStream(Clock::now() + 10s);
        ASSERT_TRUE(id.ok()) << i << ": " << id.err().message();
        ASSERT_TRUE(ReadAll(**c, *id).ok());
        // Refused half way when the client stopped reading: that is fine.
        (void)(*c)->Write(*id, {reinterpret_cast<const uint8_t*>(answer.data()), answer.size()},
                          true, Clock::now() + 10s);
        (*c)->ReleaseStream(*id);
      }
    });
    auto conn = Dial(p.Client({"doq"}));
    ASSERT_TRUE(conn.ok()) << conn.err().message();
    for (int i = 0; i < kExchanges; ++i) {
      auto id = (*conn)->OpenStream();
      for (int tries = 0; !id.ok() && tries < 500; ++tries) {
        std::this_thread::sleep_for(1ms);
        id = (*conn)->OpenStream();
      }
      ASSERT_TRUE(id.ok()) << i << ": " << id.err().message();
      const std::string q = "query " + std::to_string(i);
      ASSERT_TRUE((*conn)
                      ->Write(*id, {reinterpret_cast<const uint8_t*>(q.data()), q.size()}, true,
                              Clock::now() + 10s)
                      .ok());
      if (k.client_reads) {
        auto answer = ReadAll(**conn, *id);
        ASSERT_TRUE(answer.ok()) << answer.err().message();
        EXPECT_EQ(answer->size(), k.answer_size);
      }
      (*conn)->ReleaseStream(*id);
    }
    server.join();
    ASSERT_TRUE(server_conn);
    auto settled = [&] { return (*conn)->stream_count() == 0 && server_conn->stream_count() == 0; };
    for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ((*conn)->stream_count(), 0u);
    EXPECT_EQ(server_conn->stream_count(), 0u);
    EXPECT_FALSE((*conn)->closed());
    (*conn)->Close(0, "done");
  }
}

TEST(QuicLoopback, HandshakeWithoutCommonAlpnIsRefusedWithTheAlert) {
  Pair p({"h3"});
  auto conn = Dial(p.Client({"doq"}));
  ASSERT_FALSE(conn.ok());
  // CRYPTO_ERROR 0x100 + no_application_protocol (120).
  EXPECT_NE(conn.err().message().find("the peer closed the connection (code 376"),
            std::string::npos)
      << conn.err().message();
}

// A peer that never answers: whichever clock runs out first, the dialer's
// wait or ngtcp2's own 10-second handshake limit, the failure reads the same.
TEST(QuicLoopback, ASilentPeerTimesOutInOneWordingWhicheverClockEndsIt) {
  int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  for (auto wait : {1000ms, 20000ms}) {
    ClientOptions o;
    o.remote = *Address::Parse("127.0.0.1", ntohs(sin.sin_port));
    o.server_name = "localhost";
    o.alpn = {"doq"};
    o.handshake_timeout = wait;
    auto conn = Dial(o);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.err().message(), "the QUIC handshake timed out") << wait.count() << " ms";
  }
  ::close(silent);
}

// A controller with a fixed window that counts what the connection tells it.
struct FixedWindow final : CongestionControl {
  static constexpr ByteCount kWindow = 20000;
  std::atomic<int64_t> sent{0}, events{0}, acked_bytes{0}, max_in_flight{0}, lost{0};
  std::atomic<bool> rtt_seen{false};
  const RTTStatsProvider* rtt = nullptr;

  bool CanSend(ByteCount in_flight) override { return in_flight < kWindow; }
  ByteCount GetCongestionWindow() const override { return kWindow; }
  bool HasPacingBudget(Instant) override { return true; }
  bool InRecovery() const override { return false; }
  bool InSlowStart() const override { return false; }
  void MaybeExitSlowStart() override {
    if (rtt->SmoothedRTT() > 0) rtt_seen = true;
  }
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount, Instant, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost_packets) override {
    ++events;
    lost += static_cast<int64_t>(lost_packets.size());
    for (size_t i = 1; i < acked.size(); ++i) EXPECT_LT(acked[i - 1].packet_number, acked[i].packet_number);
    for (const auto& a : acked) acked_bytes += a.bytes_acked;
  }
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Instant) override {}
  void OnPacketSent(Instant, ByteCount in_flight, PacketNumber, ByteCount, bool) override {
    ++sent;
    int64_t seen = max_in_flight;
    while (in_flight > seen && !max_in_flight.compare_exchange_weak(seen, in_flight)) {
    }
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount) override {}
  void SetRTTStatsProvider(const RTTStatsProvider* stats) override { rtt = stats; }
  Instant TimeUntilSend(ByteCount) override { return 0; }
  std::uint64_t PacingRateBytes() const override { return pacing; }
  std::uint64_t pacing = 0;  // bytes per second; 0: none
};

TEST(QuicLoopback, AnInstalledControllerGovernsTheSender) {
  Pair p({"doq"});
  std::string big(2 << 20, 'c');
  std::thread server([&] {
    auto c = p.listener->Accept(Clock::now() + 10s);
    ASSERT_TRUE(c.ok()) << c.err().message();
    auto id = (*c)->AcceptStream(Clock::now() + 10s);
    ASSERT_TRUE(id.ok()) << id.err().message();
    auto got = ReadAll(**c, *id);
    ASSERT_TRUE(got.ok()) << got.err().message();
    EXPECT_EQ(got->size(), big.size());
    ASSERT_TRUE((*c)->Write(*id, {}, true).ok());
    EXPECT_FALSE((*c)->AcceptStream(Clock::now() + 10s).ok());
  });
  auto conn = Dial(p.Client({"doq"}));
  ASSERT_TRUE(conn.ok()) << conn.err().message();
  auto owned = std::make_unique<FixedWindow>();
  FixedWindow* cc = owned.get();
  (*conn)->InstallCongestionControl(std::move(owned));
  auto id = (*conn)->OpenStream();
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE((*conn)->Write(*id, {reinterpret_cast<const uint8_t*>(big.data()), big.size()}, true, Clock::now() + 20s).ok());
  auto end = ReadAll(**conn, *id);
  ASSERT_TRUE(end.ok()) << end.err().message();
  EXPECT_EQ((*conn)->congestion_window(), static_cast<uint64_t>(FixedWindow::kWindow));
  EXPECT_GT(cc->sent.load(), static_cast<int64_t>(big.size() / 1500));
  EXPECT_GT(cc->events.load(), 0);
  EXPECT_GE(cc->acked_bytes.load(), static_cast<int64_t>(big.size()));
  // The window held: never more in flight than it plus the packet that crossed it.
  EXPECT_LE(cc->max_in_flight.load(), FixedWindow::kWindow + 1500);
  EXPECT_TRUE(cc->rtt_seen.load());
  (*conn)->Close(0, "");
  server.join();
}

// Forwards datagrams between one client and the server on loopback and
// drops every tenth one the client sends once the handshake is over.
class LossyRelay {
 public:
  explicit LossyRelay(const Address& server) : server_(server) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Address a = *Address::Parse("127.0.0.1", 0);
    bind(fd_, a.get(), a.length);
    local_.length = sizeof local_.storage;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local_.storage), &local_.length);
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  const Address& local() const { return local_; }
  int dropped() const { return dropped_; }

 private:
  void Run() {
    uint8_t buf[65536];
    Address client;
    int from_client = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      Address from;
      from.length = sizeof from.storage;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from.storage),
                           &from.length);
      if (n <= 0) continue;
      if (from.ToString() == server_.ToString()) {
        sendto(fd_, buf, static_cast<size_t>(n), 0, client.get(), client.length);
        continue;
      }
      client = from;
      if (++from_client > 20 && from_client % 10 == 0) {
        ++dropped_;
        continue;
      }
      sendto(fd_, buf, static_cast<size_t>(n), 0, server_.get(), server_.length);
    }
  }
  Address server_, local_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

// Losses found from acknowledgements reach an installed controller, and
// the connection goes on (the hook table has no empty entry ngtcp2 calls).
TEST(QuicLoopback, LossesReachAnInstalledController) {
  Pair p({"doq"});
  LossyRelay relay(p.listener->local());
  const std::string big(1 << 20, 'l');
  std::thread server([&] {
    auto c = p.listener->Accept(Clock::now() + 10s);
    ASSERT_TRUE(c.ok()) << c.err().message();
    auto id = (*c)->AcceptStream(Clock::now() + 10s);
    ASSERT_TRUE(id.ok()) << id.err().message();
    auto got = ReadAll(**c, *id);
    ASSERT_TRUE(got.ok()) << got.err().message();
    EXPECT_EQ(got->size(), big.size());
    ASSERT_TRUE((*c)->Write(*id, {}, true).ok());
    EXPECT_FALSE((*c)->AcceptStream(Clock::now() + 10s).ok());
  });
  ClientOptions o = p.Client({"doq"});
  o.remote = relay.local();
  auto conn = Dial(o);
  ASSERT_TRUE(conn.ok()) << conn.err().message();
  auto owned = std::make_unique<FixedWindow>();
  FixedWindow* cc = owned.get();
  (*conn)->InstallCongestionControl(std::move(owned));
  auto id = (*conn)->OpenStream();
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE((*conn)
                  ->Write(*id, {reinterpret_cast<const uint8_t*>(big.data()), big.size()}, true,
                          Clock::now() + 20s)
                  .ok());
  auto end = ReadAll(**conn, *id);
  ASSERT_TRUE(end.ok()) << end.err().message();
  EXPECT_GT(relay.dropped(), 0);
  EXPECT_GT(cc->lost.load(), 0);
  EXPECT_FALSE((*conn)->closed());
  (*conn)->Close(0, "");
  server.join();
}

// A short-header packet for a connection the server does not know is
// answered with a stateless reset whose token comes from the key, smaller
// than the packet; without a key, or for a packet too small to be real,
// nothing is sent.
TEST(QuicLoopback, UnknownConnectionsGetAStatelessResetOnlyWithAKey) {
  const Bytes key(32, 0x5a);
  struct Case {
    const char* name;
    Bytes key;
    size_t packet;
    bool answered;
  };
  for (const Case& k : {Case{"with a key", key, 60, true}, Case{"without a key", {}, 60, false},
                        Case{"packet too small", key, 30, false}}) {
    SCOPED_TRACE(k.name);
    Pair p({"doq"}, Settings{}.max_incoming_bidi_streams, k.key);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Bytes packet(k.packet, 0x33);
    packet[0] = 0x41;  // short header, fixed bit
    Bytes dcid(packet.begin() + 1, packet.begin() + 17);
    Address to = p.listener->local();
    ASSERT_EQ(sendto(s, packet.data(), packet.size(), 0, to.get(), to.length),
              static_cast<ssize_t>(packet.size()));
    pollfd pf{s, POLLIN, 0};
    uint8_t buf[1500];
    ssize_t n = poll(&pf, 1, 500) > 0 ? recv(s, buf, sizeof buf, 0) : -1;
    close(s);
    if (!k.answered) {
      EXPECT_EQ(n, -1);
      continue;
    }
    ASSERT_GT(n, 21);
    EXPECT_LT(static_cast<size_t>(n), packet.size());
    EXPECT_EQ(buf[0] & 0xc0, 0x40);
    Bytes mac = tls::Hmac(EVP_sha256(), key, dcid);
    EXPECT_EQ(Bytes(buf + n - 16, buf + n), Bytes(mac.begin(), mac.begin() + 16));
  }
}

// The connection sends no faster than the rate the controller paces at,
// with a window that would allow much more.
TEST(QuicLoopback, AnInstalledControllersRatePacesTheSender) {
  constexpr std::uint64_t kRate = 4 << 20;  // bytes per second
  Pair p({"doq"});
  const std::string big(2 << 20, 'r');
  std::thread server([&] {
    auto c = p.listener->Accept(Clock::now() + 10s);
    ASSERT_TRUE(c.ok()) << c.err().message();
    auto id = (*c)->AcceptStream(Clock::now() + 10s);
    ASSERT_TRUE(id.ok()) << id.err().message();
    auto got = ReadAll(**c, *id);
    ASSERT_TRUE(got.ok()) << got.err().message();
    ASSERT_TRUE((*c)->Write(*id, {}, true).ok());
    EXPECT_FALSE((*c)->AcceptStream(Clock::now() + 10s).ok());
  });
  auto conn = Dial(p.Client({"doq"}));
  ASSERT_TRUE(conn.ok()) << conn.err().message();
  auto owned = std::make_unique<FixedWindow>();
  owned->pacing = kRate;
  (*conn)->InstallCongestionControl(std::move(owned));
  auto id = (*conn)->OpenStream();
  ASSERT_TRUE(id.ok());
  auto t0 = Clock::now();
  ASSERT_TRUE((*conn)
                  ->Write(*id, {reinterpret_cast<const uint8_t*>(big.data()), big.size()}, true,
                          Clock::now() + 20s)
                  .ok());
  ASSERT_TRUE(ReadAll(**conn, *id).ok());
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_GE(seconds, 0.7 * static_cast<double>(big.size()) / kRate);
  (*conn)->Close(0, "");
  server.join();
}

// Ending a stream whose peer stopped reading returns at once: the FIN
// waits for no room in a queue that will never drain.
TEST(QuicLoopback, EndingAStreamThePeerDoesNotReadDoesNotWait) {
  Pair p({"doq"});
  std::shared_ptr<Connection> server_conn;
  std::thread server([&] {
    auto c = p.listener->Accept(Clock::now() + 10s);
    ASSERT_TRUE(c.ok()) << c.err().message();
    server_conn = *c;
    ASSERT_TRUE((*c)->AcceptStream(Clock::now() + 10s).ok());  // and never read
  });
  auto conn = Dial(p.Client({"doq"}));
  ASSERT_TRUE(conn.ok()) << conn.err().message();
  auto id = (*conn)->OpenStream();
  ASSERT_TRUE(id.ok());
  // More than the peer's stream window: the rest stays queued.
  const std::string big(24 << 20, 'w');
  ASSERT_TRUE((*conn)
                  ->Write(*id, {reinterpret_cast<const uint8_t*>(big.data()), big.size()}, false,
                          Clock::now() + 10s)
                  .ok());
  server.join();
  auto t0 = Clock::now();
  EXPECT_TRUE((*conn)->Write(*id, {}, true, Clock::now() + 3s).ok());
  EXPECT_LT(Clock::now() - t0, 2s);
  (*conn)->Close(0, "");
}

// Many small datagrams fill packets several at a time; a round that ends with
// a packet still open must close it before the next packet is read.
TEST(QuicLoopback, AFloodOfSmallDatagramsKeepsFlowingBothWays) {
  Pair p({"doq"}, Settings{}.max_incoming_bidi_streams, {}, true);
  std::atomic<int> echoed{0};
  std::atomic<bool> stop{false};
  std::shared_ptr<Connection> server_conn;
  std::thread server([&] {
    auto c = p.listener->Accept(Clock::now() + 10s);
    ASSERT_TRUE(c.ok()) << c.err().message();
    server_conn = *c;
    while (!stop) {
      auto d = (*c)->ReceiveDatagram(Clock::now() + 200ms);
      if (!d.ok()) continue;
      if ((*c)->SendDatagram(*d).ok()) ++echoed;
    }
  });
  ClientOptions o = p.Client({"doq"});
  o.settings.datagrams = true;
  auto conn = Dial(o);
  ASSERT_TRUE(conn.ok()) << conn.err().message();
  const uint8_t small[24] = {1, 2, 3};
  int received = 0;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE((*conn)->SendDatagram(small).ok());
    while ((*conn)->ReceiveDatagram(Clock::now() + 20ms).ok()) ++received;
  }
  stop = true;
  server.join();
  EXPECT_GT(echoed.load(), 1000);
  EXPECT_GT(received, 1000);
  EXPECT_TRUE((*conn)->SendDatagram(small).ok());  // still open
  (*conn)->Close(0, "");
}

// HTTP/3 answers given later from another thread: a body streamed in pieces
// far larger than what may wait unacknowledged, and an answer never given,
// which resets its request without harming the connection.
TEST(QuicLoopback, Http3AnswersGivenLaterFromAnotherThread) {
  std::mutex mu;
  std::vector<std::thread> workers;
  const std::string piece(40000, 'z');
  constexpr int kPieces = 100;  // 4 MB through a 1 MiB allowance
  Pair p({"h3"}, Settings{}.max_incoming_bidi_streams, {}, false, [&](ServerOptions& so) {
    so.http3_later = [&](Connection&, const HttpRequest& r, std::shared_ptr<Http3Responder> w) {
      std::lock_guard lk(mu);
      workers.emplace_back([&, path = r.path, w] {
        std::this_thread::sleep_for(50ms);  // the loop has long moved on
        if (path == "/dropped") return;     // the responder goes unanswered
        if (path == "/whole") {
          EXPECT_TRUE(w->Respond({201, {{"x-kind", "whole"}}, Bytes{'o', 'k'}}).ok());
          EXPECT_FALSE(w->Respond({200, {}, {}}).ok()) << "one answer only";
          return;
        }
        ASSERT_TRUE(w->Begin(200, {{"x-kind", "pieces"}}).ok());
        for (int i = 0; i < kPieces; ++i) {
          ASSERT_TRUE(w->Write({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()},
                               Clock::now() + 20s)
                          .ok())
              << i;
        }
        EXPECT_TRUE(w->End().ok());
      });
    };
  });
  auto c = Dial(p.Client({"h3"}));
  ASSERT_TRUE(c.ok()) << c.err().message();
  HttpRequest req;
  req.authority = "localhost";
  req.path = "/pieces";
  auto big = (*c)->Http3Request(req, Clock::now() + 30s);
  ASSERT_TRUE(big.ok()) << big.err().message();
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->Header("x-kind"), "pieces");
  EXPECT_EQ(big->body.size(), piece.size() * kPieces);
  EXPECT_EQ(std::count(big->body.begin(), big->body.end(), 'z'),
            static_cast<long>(big->body.size()));
  req.path = "/dropped";
  auto dropped = (*c)->Http3Request(req, Clock::now() + 10s);
  EXPECT_FALSE(dropped.ok());
  req.path = "/whole";
  auto whole = (*c)->Http3Request(req, Clock::now() + 10s);
  ASSERT_TRUE(whole.ok()) << whole.err().message();
  EXPECT_EQ(whole->status, 201);
  EXPECT_EQ(std::string(whole->body.begin(), whole->body.end()), "ok");
  EXPECT_EQ(whole->Header("content-length"), "2");
  std::lock_guard lk(mu);
  for (auto& t : workers) t.join();
}

// A server's handler runs on the loop's thread and may call its connection
// and answer there at once, as the proxy's authentication does: both kinds
// of handler, each asking its connection and installing a controller.
TEST(QuicLoopback, Http3HandlersCallTheirConnectionAndAnswerAtOnce) {
  // What the handler learnt from its connection, as the answer's body.
  auto inspect = [](Connection& c) {
    c.InstallCongestionControl(std::make_unique<FixedWindow>());
    std::string seen = c.alpn() + " " + c.congestion_control() + " " +
                       c.peer().ToString().substr(0, 10) + (c.closed() ? " closed" : " open");
    return HttpResponse{
        200, {{"x-streams", std::to_string(c.stream_count())}}, Bytes(seen.begin(), seen.end())};
  };
  struct Case {
    const char* name;
    std::function<void(ServerOptions&)> handler;
    bool drops;  // "/dropped" goes unanswered
  };
  const Case cases[] = {
      {"answered by return",
       [&](ServerOptions& so) {
         so.http3 = [&](Connection& c, const HttpRequest&) { return inspect(c); };
       },
       false},
      {"answered later, at once",
       [&](ServerOptions& so) {
         so.http3_later = [&](Connection& c, const HttpRequest& r,
                              std::shared_ptr<Http3Responder> w) {
           if (r.path == "/dropped") return;  // the responder goes here, on the loop's thread
           EXPECT_TRUE(w->Respond(inspect(c)).ok());
           EXPECT_FALSE(w->Respond({200, {}, {}}).ok()) << "one answer only";
         };
       },
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p({"h3"}, Settings{}.max_incoming_bidi_streams, {}, false, tc.handler);
    auto c = Dial(p.Client({"h3"}));
    ASSERT_TRUE(c.ok()) << c.err().message();
    HttpRequest req;
    req.authority = "localhost";
    for (int i = 0; i < 3; ++i) {
      auto r = (*c)->Http3Request(req, Clock::now() + 10s);
      ASSERT_TRUE(r.ok()) << r.err().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "h3 custom 127.0.0.1: open");
      EXPECT_FALSE(r->Header("x-streams").empty());
    }
    if (tc.drops) {
      req.path = "/dropped";
      EXPECT_FALSE((*c)->Http3Request(req, Clock::now() + 10s).ok());
      req.path = "/";
      EXPECT_TRUE((*c)->Http3Request(req, Clock::now() + 10s).ok()) << "the connection stays";
    }
    (*c)->Close(0, "");
  }
}

}  // namespace
}  // namespace tivane::platform::quic
