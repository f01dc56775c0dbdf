/*
 * Runs a scripted DNS server on a thread of its own. The constructor binds a UDP and a TCP socket
 * to one port and starts Serve, which polls both, unpacks each query and sends whatever the
 * handler returns. The handler runs on the serving thread, so state it shares with the test needs
 * its own synchronization. The destructor wakes the poll through an eventfd and joins. Check ok()
 * before using address().
 */
#pragma once

// A loopback name server whose answers a test scripts, for the faults that a
// real server will not produce on demand (wrong ids, silence, truncation).
// UDP and TCP share one port. The serving thread is joined before any
// descriptor is closed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dns/message.h"
#include "platform/dns/socket.h"

namespace tivane::platform::dns::testing {

class FakeServer {
 public:
  // Datagrams (UDP) or messages (TCP, framed by the server) to send back.
  using Handler = std::function<std::vector<std::vector<uint8_t>>(const Message& query, bool tcp)>;

  explicit FakeServer(Handler handler, const char* ip = "127.0.0.1");
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // The constructor resets udp_ to -1 when it cannot get the TCP port, so this one descriptor
  // speaks for both sockets.
  bool ok() const { return udp_ >= 0; }
  const std::string& address() const { return address_; }
  // Only queries that unpack are counted, and before the handler runs. The counters are atomic
  // because the test reads them while the thread serves.
  int udp_queries() const { return udp_queries_; }
  int tcp_queries() const { return tcp_queries_; }

 private:
  void Serve();
  void ServeTcp(int conn);

  Handler handler_;
  int udp_ = -1;
  int tcp_ = -1;
  int wake_ = -1;
  std::string address_;
  std::atomic<int> udp_queries_{0};
  std::atomic<int> tcp_queries_{0};
  std::jthread thread_;
};

// The query's header and question, as a response with rcode and answers.
std::vector<uint8_t> Reply(const Message& query, RCode rcode, std::vector<Resource> answers = {});

namespace fake_detail {

// Returns a bound socket, or -1 with nothing left open.
inline int Bound(int family, int type, const sockaddr_storage& addr, socklen_t len) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP read may return fewer bytes than asked, so loop until n have arrived. End of stream, an
// error or a timeout gives false.
inline bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace fake_detail

inline FakeServer::FakeServer(Handler handler, const char* ip) : handler_(std::move(handler)) {
  Result<SocketAddress> sa = ParseHostPort(JoinHostPort(ip, 0));
  if (!sa) return;
  sockaddr_storage got{};
  socklen_t len = sizeof got;
  // The same port for TCP; another test may hold that TCP port, so try a few.
  for (int attempt = 0; attempt < 20 && tcp_ < 0; ++attempt) {
    // Port 0 lets the kernel pick a free UDP port; getsockname then tells which, and TCP is bound
    // to that same number.
    udp_ = fake_detail::Bound(sa->family(), SOCK_DGRAM, sa->storage, sa->length);
    if (udp_ < 0) return;
    // getsockname overwrites the length, so it is reset on each attempt.
    len = sizeof got;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&got), &len);
    tcp_ = fake_detail::Bound(sa->family(), SOCK_STREAM, got, len);
    if (tcp_ >= 0 && ::listen(tcp_, 8) != 0) {
      ::close(tcp_);
      tcp_ = -1;
    }
    if (tcp_ < 0) {
      ::close(udp_);
      udp_ = -1;
    }
  }
  if (tcp_ < 0) return;
  uint16_t port = ntohs(sa->family() == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
  address_ = JoinHostPort(ip, port);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since Serve uses the descriptors set above.
  thread_ = std::jthread([this] { Serve(); });
}

inline FakeServer::~FakeServer() {
  if (thread_.joinable()) {
    // An eventfd takes writes of 8 bytes; a nonzero value makes it readable and ends the poll.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {udp_, tcp_, wake_}) {
    if (fd >= 0) ::close(fd);
  }
}

inline void FakeServer::Serve() {
  std::vector<uint8_t> buf(65535);
  while (true) {
    pollfd p[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) continue;
    // Checked first, so shutdown wins over queries still waiting.
    if (p[2].revents) return;
    if (p[1].revents) {
      int conn = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        // Connections are served one at a time on this thread, and UDP waits meanwhile. The
        // receive timeout in ServeTcp keeps a silent client from holding it forever.
        ServeTcp(conn);
        ::close(conn);
      }
    }
    if (p[0].revents) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      Result<Message> q = Message::Unpack(std::span(buf.data(), static_cast<size_t>(n)));
      if (!q) continue;
      ++udp_queries_;
      // An empty list from the handler means silence, and several entries mean several datagrams.
      for (const auto& reply : handler_(*q, false)) {
        ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
}

inline void FakeServer::ServeTcp(int conn) {
  timeval tv{2, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t len[2];
  if (!fake_detail::ReadFull(conn, len, 2)) return;
  // The length prefix is big-endian: bytes 01 2c announce 300 bytes.
  std::vector<uint8_t> buf(size_t{len[0]} << 8 | len[1]);
  if (!fake_detail::ReadFull(conn, buf.data(), buf.size())) return;
  Result<Message> q = Message::Unpack(buf);
  if (!q) return;
  ++tcp_queries_;
  // One query is read per connection; the caller closes it after these replies.
  for (const auto& reply : handler_(*q, true)) {
    std::vector<uint8_t> frame{static_cast<uint8_t>(reply.size() >> 8),
                               static_cast<uint8_t>(reply.size())};
    frame.insert(frame.end(), reply.begin(), reply.end());
    (void)!::send(conn, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
}

inline std::vector<uint8_t> Reply(const Message& query, RCode rcode,
                                  std::vector<Resource> answers) {
  Message m;
  // Copying the header keeps the query's id, which the client matches on. A handler that wants a
  // wrong id can alter the returned bytes.
  m.header = query.header;
  m.header.response = true;
  m.header.recursion_available = true;
  m.header.rcode = rcode;
  m.questions = query.questions;
  m.answers = std::move(answers);
  return *m.Pack();
}

}  // namespace tivane::platform::dns::testing
