#pragma once

// A DNS-over-QUIC server on 127.0.0.1 (ALPN "doq"). By default it hands each
// query to a plain DNS server over UDP and returns that server's reply, so
// the answers are the resolver's; a test may script the replies instead.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pki.h"
#include "platform/quic/connection.h"
#include "platform/tls/server.h"

namespace korrin::testutil {

class DoQServer {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // The bytes to send back on the query's stream (length prefix included).
  using Reply = std::function<Bytes(const Bytes& query)>;

  DoQServer(const tivane::platform::tls::testing::TestPki& pki, std::uint16_t upstream, std::uint16_t port = 0,
            Reply reply = nullptr)
      : upstream_(upstream), reply_(std::move(reply)) {
    namespace quic = tivane::platform::quic;
    namespace tls = tivane::platform::tls;
    auto cert = tls::LoadServerCertificate(Slurp(pki.cert_path), Slurp(pki.key_path));
    if (!cert.ok()) return;
    auto cfg = std::make_shared<tls::ServerConfig>();
    cfg->alpn = {"doq"};
    cfg->certificate = *cert;
    quic::ServerOptions so;
    so.local = *quic::Address::Parse("127.0.0.1", port);
    so.tls = cfg;
    auto l = quic::Listener::Listen(so);
    if (!l.ok()) return;
    listener_ = std::move(*l);
    port_ = ntohs(reinterpret_cast<const sockaddr_in*>(listener_->local().get())->sin_port);
    accept_ = std::thread([this] {
      while (true) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        ++connections;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, conn = *c] { Serve(conn); });
      }
    });
  }
  ~DoQServer() { Stop(); }
  DoQServer(const DoQServer&) = delete;
  DoQServer& operator=(const DoQServer&) = delete;

  bool ready() const { return listener_ != nullptr; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "quic+local://127.0.0.1:" + std::to_string(port_); }
  std::vector<Bytes> Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

  // Closes the listener and every connection, then waits for the threads.
  void Stop() {
    if (!listener_) return;
    listener_->Close();
    if (accept_.joinable()) accept_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    listener_.reset();
  }

  std::atomic<int> connections{0};
  std::atomic<int> streams{0};

 private:
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  void Serve(std::shared_ptr<tivane::platform::quic::Connection> conn) {
    while (true) {
      auto s = conn->AcceptStream();
      if (!s.ok()) return;
      ++streams;
      // The query is whole once its length is in; the stream's end may come later.
      Bytes in;
      std::uint8_t buf[4096];
      while (in.size() < 2 || in.size() < 2 + std::size_t((in[0] << 8) | in[1])) {
        auto n = conn->Read(*s, buf);
        if (!n.ok()) return;
        if (*n == 0) break;
        in.insert(in.end(), buf, buf + *n);
      }
      if (in.size() < 2) continue;
      Bytes query(in.begin() + 2, in.end());
      {
        std::lock_guard lock(mu_);
        queries_.push_back(query);
      }
      Bytes out = reply_ ? reply_(query) : Forward(query);
      (void)conn->Write(*s, out, true);
    }
  }

  // The upstream's reply, framed; nothing when it does not answer.
  Bytes Forward(const Bytes& query) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_);
    Bytes reply(65535);
    ssize_t n = -1;
    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0) {
      n = ::recv(fd, reply.data(), reply.size(), 0);
    }
    ::close(fd);
    if (n <= 0) return {};
    Bytes out{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), reply.begin(), reply.begin() + n);
    return out;
  }

  std::uint16_t upstream_;
  Reply reply_;
  std::uint16_t port_ = 0;
  std::unique_ptr<tivane::platform::quic::Listener> listener_;
  std::mutex mu_;  // guards workers_ and queries_
  std::vector<std::thread> workers_;
  std::vector<Bytes> queries_;
  std::thread accept_;
};

}  // namespace korrin::testutil
