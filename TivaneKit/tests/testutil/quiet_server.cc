/*
 * Listens on loopback and holds requests open without an answer, with one thread that polls the
 * sockets. serve() alone owns the connections and passes readable ones to take(), which answers,
 * drops or holds them. The counters are shared with the test's thread under mu_. An eventfd wakes
 * the endless poll when the server is destroyed.
 */
#include "testutil/quiet_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tivane::kit::testing {

QuietServer::QuietServer() {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // The port stays 0, so the kernel picks a free one, and getsockname() below reads it back.
  // Listening comes before the thread, so clients can connect as soon as the constructor returns.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_ < 0 || wake_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listen_, 128) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The thread exists only when the whole setup succeeded. It is joined before the descriptors it
// polls are closed.
QuietServer::~QuietServer() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (listen_ >= 0) ::close(listen_);
  if (wake_ >= 0) ::close(wake_);
}

std::string QuietServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

int QuietServer::hanging() const {
  tivane::platform::sync::ThreadMutexLock lock(mu_);
  return hanging_;
}

int QuietServer::abandoned() const {
  tivane::platform::sync::ThreadMutexLock lock(mu_);
  return abandoned_;
}

bool QuietServer::until(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool QuietServer::take(Conn& c) {
  char buf[4096];
  const ssize_t n = ::read(c.fd, buf, sizeof buf);
  // End of stream or an error. A client that leaves before its request was held changes neither
  // counter.
  if (n <= 0) {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    if (c.held) {
      --hanging_;
      ++abandoned_;
    }
    return false;
  }
  if (c.held) return true;  // more of a body: still no answer
  c.head.append(buf, static_cast<size_t>(n));
  // A head may arrive in pieces: it is gathered up to the blank line, and given up at 65536 bytes.
  if (c.head.find("\r\n\r\n") == std::string::npos) return c.head.size() < 65536;
  if (c.head.rfind("GET /health ", 0) == 0 && healthy_) {
    const std::string body = R"({"ok":true,"service":"tivane-api","demoMode":false})";
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(c.fd, answer.data(), answer.size());
    return false;
  }
  // A connection that ends without an answer: a transport failure.
  if (c.head.find(" /v1/drop") != std::string::npos) return false;
  c.held = true;
  tivane::platform::sync::ThreadMutexLock lock(mu_);
  ++hanging_;
  return true;
}

void QuietServer::serve() {
  std::vector<Conn> conns;
  for (;;) {
    std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listen_, POLLIN, 0}};
    for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    // Connections first: fds[2 + i] belongs to conns[i] until one is erased.
    std::vector<Conn> kept;
    for (size_t i = 0; i < conns.size(); ++i) {
      // Any event counts, not just POLLIN, so that a hang-up or an error also reaches the read in
      // take().
      if (fds[2 + i].revents && !take(conns[i])) {
        ::close(conns[i].fd);
      } else {
        kept.push_back(std::move(conns[i]));
      }
    }
    conns = std::move(kept);
    // A new connection has no entry in this round's fds, so it joins conns only after the loop
    // above and is polled from the next round on.
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.push_back({fd, {}});
    }
  }
  for (const auto& c : conns) ::close(c.fd);
}

}  // namespace tivane::kit::testing
