// A client packet whose source address was rewritten (an on-path attacker
// pointing the connection at a victim) must not move the server's sending
// there: the new path is validated first, and until it is the server sends
// it no more than three times what it received from it (RFC 9000 section 9).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/quic/connection.h"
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

int Bound() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

Address LocalOf(int fd) {
  Address a;
  a.length = sizeof a.storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length);
  return a;
}

// Client <-> front | relay | back <-> server. Client packet number `spoof_at`
// goes out from the victim's socket instead, which never answers.
class Relay {
 public:
  Relay(const Address& server, int spoof_at) : server_(server), spoof_at_(spoof_at) {
    front_ = Bound();
    back_ = Bound();
    victim_ = Bound();
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    close(front_);
    close(back_);
    close(victim_);
  }
  Address front() const { return LocalOf(front_); }
  size_t victim_bytes() const { return victim_bytes_; }
  size_t spoofed_bytes() const { return spoofed_bytes_; }

 private:
  void Run() {
    uint8_t buf[65536];
    sockaddr_storage client{};
    socklen_t client_len = 0;
    int from_client = 0;
    std::chrono::steady_clock::time_point blackout_until{};
    while (!stop_) {
      pollfd fds[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {victim_, POLLIN, 0}};
      if (poll(fds, 3, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client;
        ssize_t n = recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &len);
        client_len = len;
        if (n > 0) {
          auto now = std::chrono::steady_clock::now();
          int via = ++from_client == spoof_at_ ? victim_ : back_;
          if (via == victim_) {
            spoofed_bytes_ += static_cast<size_t>(n);
            // The attacker keeps the client's own packets away for a while,
            // so the rewritten address is the latest the server has seen.
            blackout_until = now + std::chrono::milliseconds(300);
          } else if (now < blackout_until) {
            continue;
          }
          sendto(via, buf, static_cast<size_t>(n), 0, server_.get(), server_.length);
        }
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = recv(back_, buf, sizeof buf, 0);
        if (n > 0 && client_len > 0) sendto(front_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), client_len);
      }
      if (fds[2].revents & POLLIN) {
        ssize_t n = recv(victim_, buf, sizeof buf, 0);
        if (n > 0) victim_bytes_ += static_cast<size_t>(n);
      }
    }
  }
  Address server_;
  int spoof_at_;
  int front_ = -1, back_ = -1, victim_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> victim_bytes_{0}, spoofed_bytes_{0};
  std::thread thread_;
};

TEST(QuicMigration, ASpoofedSourceDoesNotRedirectTheServersStream) {
  tt::TestPki pki;
  auto cert = tls::LoadServerCertificate(Slurp(pki.cert_path), Slurp(pki.key_path));
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->alpn = {"bulk"};
  cfg->certificate = *cert;
  ServerOptions so;
  so.local = *Address::Parse("127.0.0.1", 0);
  so.tls = cfg;
  auto listener = Listener::Listen(so);
  ASSERT_TRUE(listener.ok());
  Relay relay((*listener)->local(), 40);  // well into the download

  // Both directions carry bulk data: the rewritten packet carries stream
  // data (an acknowledgement alone would not move the connection), and the
  // server has plenty it would send to wherever the connection points.
  const size_t kSize = 4 << 20;
  std::thread server([&] {
    auto c = (*listener)->Accept(Clock::now() + 10s);
    ASSERT_TRUE(c.ok()) << c.err().message();
    auto id = (*c)->AcceptStream(Clock::now() + 10s);
    ASSERT_TRUE(id.ok());
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto n = (*c)->Read(*id, buf, Clock::now() + 20s);
      ASSERT_TRUE(n.ok()) << n.err().message();
      ASSERT_TRUE((*c)->Write(*id, std::span(buf.data(), *n), *n == 0, Clock::now() + 20s).ok());
      if (*n == 0) break;
    }
    EXPECT_FALSE((*c)->AcceptStream(Clock::now() + 30s).ok());  // until the client closes
  });

  ClientOptions co;
  co.remote = relay.front();
  co.server_name = "localhost";
  co.alpn = {"bulk"};
  co.verify.roots = *tls::RootStore::FromPem(pki.ca_pem);
  auto conn = Dial(co);
  ASSERT_TRUE(conn.ok()) << conn.err().message();
  auto id = (*conn)->OpenStream();
  ASSERT_TRUE(id.ok());
  std::thread upload([&] {
    std::vector<uint8_t> chunk(64 << 10, 'c');
    for (size_t sent = 0; sent < kSize; sent += chunk.size()) {
      ASSERT_TRUE((*conn)->Write(*id, chunk, sent + chunk.size() >= kSize, Clock::now() + 30s).ok());
    }
  });
  size_t echoed = 0;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = (*conn)->Read(*id, buf, Clock::now() + 30s);
    ASSERT_TRUE(n.ok()) << n.err().message() << " after " << echoed;
    if (*n == 0) break;
    echoed += *n;
  }
  upload.join();
  EXPECT_EQ(echoed, kSize) << "the stream finished on the client's own path";
  ASSERT_GT(relay.spoofed_bytes(), 0u);
  // Path validation: a challenge and at most three times what came from there.
  EXPECT_GT(relay.victim_bytes(), 0u) << "the server noticed the new address; spoofed " << relay.spoofed_bytes();
  EXPECT_LE(relay.victim_bytes(), 3 * relay.spoofed_bytes() + 1500) << "spoofed " << relay.spoofed_bytes();
  (*conn)->Close(0, "");
  server.join();
}

}  // namespace
}  // namespace tivane::platform::quic
