/*
 * Gives blocking reads and writes with a deadline and cross-thread cancellation over a
 * non-blocking socket. Read and Write try the system call first and go to Wait, which polls, only
 * when the socket has nothing to give or no room. Two atomics carry the control from other
 * threads: shut_, tested around the system calls, and deadline_ns_, read on each round of Wait.
 * Shutdown sets the flag before it touches the socket, so that a woken call can tell a local stop
 * from the peer's end.
 */
#include "platform/tls/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/sync/sync.h"

namespace tivane::platform::tls {

// Non-blocking mode is what sends a stalled recv or send into Wait; on a blocking socket the call
// would sleep in the kernel, past any deadline.
SocketTransport::SocketTransport(int fd) : fd_(fd) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

SocketTransport::~SocketTransport() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<SocketTransport>> SocketTransport::Connect(const char* ip, uint16_t port) {
  sockaddr_in6 a6{};
  sockaddr_in a4{};
  const sockaddr* sa;
  socklen_t len;
  int family;
  if (inet_pton(AF_INET, ip, &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    sa = reinterpret_cast<const sockaddr*>(&a4);
    len = sizeof a4;
    family = AF_INET;
  } else if (inet_pton(AF_INET6, ip, &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    sa = reinterpret_cast<const sockaddr*>(&a6);
    len = sizeof a6;
    family = AF_INET6;
  } else {
    return Error(Code::kConfig, std::string("not a numeric address: ") + ip);
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(Code::kIo, std::string("socket: ") + std::strerror(errno));
  // The socket is still blocking here and becomes non-blocking in the constructor, so no transport
  // deadline applies to connecting.
  if (connect(fd, sa, len) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Error(Code::kIo, std::string("connect: ") + std::strerror(e));
  }
  int one = 1;
  // Turns off Nagle's algorithm, so a small record is not held back until earlier data is
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<SocketTransport>(fd);
}

Status SocketTransport::Wait(short events) {
  for (;;) {
    if (shut_.load(std::memory_order_acquire)) return Error(Code::kClosed, "transport shut down");
    int timeout = -1;
    int64_t d = deadline_ns_.load(std::memory_order_acquire);
    if (d != 0) {
      int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
      if (now >= d) return Error(Code::kTimeout, "deadline passed");
      // Rounds up to whole milliseconds: with 1 ns left, (1 + 999999) / 1000000 gives 1, where
      // rounding down would give 0 and spin until the deadline. The cap of 1 << 30 ms, about 12
      // days, fits an int; a longer wait simply goes round again.
      timeout = static_cast<int>(std::min<int64_t>((d - now + 999999) / 1000000, 1 << 30));
    }
    pollfd p{fd_, events, 0};
    int r = sync::Poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(Code::kIo, std::string("poll: ") + std::strerror(errno));
    }
    // Shutdown's hang-up reads as ready: the flag tells it apart.
    if (shut_.load(std::memory_order_acquire)) return Error(Code::kClosed, "transport shut down");
    // Errors and hang-ups count as ready too, and the caller's next recv or send reports them.
    // Zero revents means poll timed out, so the loop returns to the deadline test.
    if (p.revents != 0) return Ok();
  }
}

Result<size_t> SocketTransport::Read(std::span<uint8_t> out) {
  for (;;) {
    if (shut_.load(std::memory_order_acquire)) return Error(Code::kClosed, "transport shut down");
    ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    // A Shutdown since the check above ends the read as it ends a wait: the
    // end it makes is ours, not the peer's.
    if (shut_.load(std::memory_order_acquire) && n <= 0)
      return Error(Code::kClosed, "transport shut down");
    // Bytes already received are handed over even if Shutdown came meanwhile; only an end or an
    // error is turned into kClosed above.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error(Code::kIo, std::string("recv: ") + std::strerror(errno));
    }
    Status s = Wait(POLLIN);
    if (!s.ok()) return s;
  }
}

Status SocketTransport::WaitReadable() {
  if (shut_.load(std::memory_order_acquire)) return Error(Code::kClosed, "transport shut down");
  return Wait(POLLIN);
}

Status SocketTransport::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (shut_.load(std::memory_order_acquire)) return Error(Code::kClosed, "transport shut down");
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process. Now it is an EPIPE error.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // send may take only part of the data; the rest goes out on the next round.
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (shut_.load(std::memory_order_acquire)) return Error(Code::kClosed, "transport shut down");
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error(Code::kIo, std::string("send: ") + std::strerror(errno));
    }
    Status s = Wait(POLLOUT);
    if (!s.ok()) return s;
  }
  return Ok();
}

void SocketTransport::SetDeadline(Deadline deadline) {
  int64_t ns = 0;
  if (deadline) {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    // Zero is reserved for no deadline, so a time point exactly at the clock's epoch moves to 1 ns
    // and still counts as a deadline.
    if (ns == 0) ns = 1;
  }
  deadline_ns_.store(ns, std::memory_order_release);
}

void SocketTransport::Shutdown() {
  shut_.store(true, std::memory_order_release);
  // After the flag: a poll that began before it wakes now, one after it
  // sees the hang-up at once. A socket no longer connected is woken too.
  (void)::shutdown(fd_, SHUT_RDWR);
}

Status SocketTransport::CloseWrite() {
  // shut_ stays clear, so reading goes on until the peer ends its side.
  if (::shutdown(fd_, SHUT_WR) != 0) return Error(Code::kIo, std::string("shutdown: ") + std::strerror(errno));
  return Ok();
}

}  // namespace tivane::platform::tls
