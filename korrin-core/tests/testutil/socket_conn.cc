/*
 * Runs blocking-style reads and writes over a non-blocking descriptor by trying the system call
 * first and polling only when it would block. Each operation goes through RunWaiting, which counts
 * the caller in with Enter, repeats the attempt between waits in WaitFor, and counts it out with
 * Leave. An attempt returns true when it is finished, failed or not, and false to wait and be
 * called again; its results travel in captured locals that are read after RunWaiting returns. The
 * free functions at the end build loopback sockets and let tests look at descriptors and queued
 * bytes.
 */
#include "socket_conn.h"  // by its own directory: the stream benchmark builds it too
#include "platform/sync/park.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace korrin::testutil {

using common::net::SocketAddr;

namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The default TimePoint becomes 0, which WaitFor takes as no deadline; other values are compared
// there with NowNs.
std::int64_t ToNs(common::clock::TimePoint t) {
  if (t == common::clock::TimePoint{}) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A failed lookup, such as the peer of an unconnected socket, gives an empty address instead of an
// error.
SocketAddr AddrOf(int fd, SocketAddr::Kind kind, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return {};
  return common::net::SocketAddrFromSys(kind, reinterpret_cast<sockaddr*>(&ss), len);
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Finds the port the kernel picked after a bind to port 0. The struct starts zeroed, so a failed
// lookup gives 0.
std::uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

SocketConn::SocketConn(int fd, SocketAddr::Kind kind)
    : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), kind_(kind) {
  // The attempts must come back with EAGAIN: a call that blocked in the kernel would notice
  // neither the deadline nor Close. The other status flags are kept.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // Both addresses are taken once, so LocalAddr and RemoteAddr still answer after Close.
  local_ = AddrOf(fd_, kind, false);
  remote_ = AddrOf(fd_, kind, true);
}

SocketConn::~SocketConn() {
  // Nobody can be inside any more: whoever called in held a reference.
  tivane::platform::sync::MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

// The check and the count share one lock, so either Close sees this caller in inside_ and leaves
// the descriptors open, or the caller sees closed_. Each true result needs exactly one Leave.
bool SocketConn::Enter() {
  tivane::platform::sync::MutexLock lock(mu_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void SocketConn::Leave() {
  tivane::platform::sync::MutexLock lock(mu_);
  // With two callers inside at Close, the first Leave takes inside_ from 2 to 1 and closes
  // nothing; the second reaches 0 and closes both descriptors.
  if (--inside_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    ::close(wake_);
    fd_ = wake_ = -1;
  }
}

error SocketConn::Close() {
  tivane::platform::sync::MutexLock lock(mu_);
  if (closed_) return common::net::ErrClosed();
  closed_ = true;
  // An eventfd takes an 8-byte integer and adds it to its counter. Nothing here reads it back, so
  // the counter stays above zero.
  std::uint64_t one = 1;
  // Stays readable: every wait from now on ends at once.
  (void)!::write(wake_, &one, sizeof one);
  // With nobody inside, no later Leave would come to close the descriptors.
  if (inside_ == 0) {
    ::close(fd_);
    ::close(wake_);
    fd_ = wake_ = -1;
  }
  return nullptr;
}

int SocketConn::Inside() {
  tivane::platform::sync::MutexLock lock(mu_);
  return inside_;
}

int SocketConn::FdForTest() {
  tivane::platform::sync::MutexLock lock(mu_);
  return fd_;
}

error SocketConn::WaitFor(short events, std::int64_t deadline_ns) {
  // Read without the lock: the caller is between Enter and Leave, so neither number can change.
  pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    int timeout = -1;
    if (deadline_ns != 0) {
      // Worked out anew on each turn, so an interrupted poll does not extend the wait. A poll that
      // times out also comes back here and ends with ErrDeadline.
      std::int64_t left = deadline_ns - NowNs();
      if (left <= 0) return common::net::ErrDeadline();
      // Rounds up to whole milliseconds: 1'500'000 ns gives 2, and 1 ns gives 1. Rounding down
      // would give 0 near the end and spin until the deadline passed.
      timeout = static_cast<int>((left + 999'999) / 1'000'000);
    }
    int r = tivane::platform::sync::Poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SystemError("poll", errno);
    }
    // Looked at before the socket, so Close wins when both are ready.
    if (fds[1].revents) return common::net::ErrClosed();
    // Errors and hang-ups count as ready: the next call reports them.
    if (fds[0].revents) return nullptr;
  }
}

error SocketConn::RunWaiting(const std::function<bool(int)>& f, short events,
                             const std::atomic<std::int64_t>& deadline) {
  if (!Enter()) return common::net::ErrClosed();
  error err;
  // The attempt comes before any wait, so an operation that can finish at once succeeds even when
  // its deadline has passed.
  while (!f(fd_)) {
    if ((err = WaitFor(events, deadline.load(std::memory_order_relaxed)))) break;
  }
  Leave();
  return err;
}

// Calls f once without waiting. The count is held while f runs, so the descriptor cannot be closed
// under it; after that f must no longer use the number.
error SocketConn::RawAccess::Control(const std::function<void(int)>& f) {
  if (!c_.Enter()) return common::net::ErrClosed();
  f(c_.fd_);
  c_.Leave();
  return nullptr;
}

// Here f makes its own system call and returns false on EAGAIN. The deadline is the one that Read
// uses.
error SocketConn::RawAccess::Read(const std::function<bool(int)>& f) {
  return c_.RunWaiting(f, POLLIN, c_.read_deadline_);
}

error SocketConn::RawAccess::Write(const std::function<bool(int)>& f) {
  return c_.RunWaiting(f, POLLOUT, c_.write_deadline_);
}

io::IOResult SocketConn::Read(std::span<std::uint8_t> p) {
  // A read of 0 bytes returns 0, which a stream would take for its end, so an empty buffer never
  // reaches the socket.
  if (p.empty()) return {0, nullptr};
  std::size_t got = 0;
  int failed = 0;
  error err = RunWaiting(
      [&](int fd) {
        for (;;) {
          ssize_t n = ::read(fd, p.data(), p.size());
          if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return true;
          }
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
          // Copied at once, before Leave can change errno. Returning true ends the waiting; false
          // would poll and try again.
          failed = errno;
          return true;
        }
      },
      POLLIN, read_deadline_);
  if (err) return {0, err};
  if (failed) return {0, SystemError("read", failed)};
  // 0 bytes: the end of a stream, or an empty datagram.
  if (got == 0 && kind_ != SocketAddr::Kind::UDP) return {0, io::ErrEOF()};
  return {got, nullptr};
}

// The count in done outlives the waits: if 60 of 100 bytes are taken and the next send would
// block, the attempt after the wait goes on with the last 40. On an error the caller still learns
// how many bytes went out.
io::IOResult SocketConn::Write(std::span<const std::uint8_t> p) {
  std::size_t done = 0;
  int failed = 0;
  bool datagram = kind_ == SocketAddr::Kind::UDP;
  error err = RunWaiting(
      [&](int fd) {
        for (;;) {
          // MSG_NOSIGNAL turns a broken connection into EPIPE, where SIGPIPE would end the test
          // process.
          ssize_t n = ::send(fd, p.data() + done, p.size() - done, MSG_NOSIGNAL);
          if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            failed = errno;
            return true;
          }
          done += static_cast<std::size_t>(n);
          // One send is one datagram; a stream goes on until all is taken.
          if (datagram || done == p.size()) return true;
        }
      },
      POLLOUT, write_deadline_);
  if (err) return {done, err};
  if (failed) return {done, SystemError("send", failed)};
  return {done, nullptr};
}

SocketAddr SocketConn::LocalAddr() const { return local_; }
SocketAddr SocketConn::RemoteAddr() const { return remote_; }

// Relaxed stores are enough, as no other data depends on them. They wake nobody: a poll already
// running keeps its old timeout.
error SocketConn::SetDeadline(common::clock::TimePoint t) {
  read_deadline_.store(ToNs(t), std::memory_order_relaxed);
  write_deadline_.store(ToNs(t), std::memory_order_relaxed);
  return nullptr;
}
error SocketConn::SetReadDeadline(common::clock::TimePoint t) {
  read_deadline_.store(ToNs(t), std::memory_order_relaxed);
  return nullptr;
}
error SocketConn::SetWriteDeadline(common::clock::TimePoint t) {
  write_deadline_.store(ToNs(t), std::memory_order_relaxed);
  return nullptr;
}

common::net::ReadFromResult UdpSocketConn::ReadFrom(std::span<std::uint8_t> p) {
  common::net::ReadFromResult out;
  sockaddr_storage ss{};
  socklen_t len = 0;
  int failed = 0;
  error err = RunWaiting(
      [&](int fd) {
        for (;;) {
          // recvfrom overwrites len with the size of the sender's address, so it is set again
          // before each try.
          len = sizeof ss;
          ssize_t n = ::recvfrom(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
          if (n >= 0) {
            out.n = static_cast<std::size_t>(n);
            return true;
          }
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
          failed = errno;
          return true;
        }
      },
      POLLIN, read_deadline_);
  if (err) {
    out.err = err;
  } else if (failed) {
    out.err = SystemError("recvfrom", failed);
  } else {
    out.addr = common::net::SocketAddrFromSys(SocketAddr::Kind::UDP,
                                              reinterpret_cast<sockaddr*>(&ss), len);
  }
  return out;
}

io::IOResult UdpSocketConn::WriteTo(std::span<const std::uint8_t> p, const SocketAddr& addr) {
  io::IOResult out;
  int failed = 0;
  error err = RunWaiting(
      [&](int fd) {
        for (;;) {
          // An addr that tests false means the connected peer. One call sends one whole datagram,
          // so there is no offset to carry over.
          ssize_t n = addr ? ::sendto(fd, p.data(), p.size(), MSG_NOSIGNAL, addr.sockaddr_ptr(),
                                      addr.sockaddr_len())
                           : ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
          if (n >= 0) {
            out.n = static_cast<std::size_t>(n);
            return true;
          }
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
          failed = errno;
          return true;
        }
      },
      POLLOUT, write_deadline_);
  // At most one of the two is set: failed comes with a true return, which ends RunWaiting without
  // an error.
  if (err) out.err = err;
  if (failed) out.err = SystemError("send", failed);
  return out;
}

TcpListener::TcpListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a = Loopback(0);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  // Has to follow the bind, which is where the kernel replaces port 0 by a real one.
  port_ = PortOf(fd_);
}

TcpListener::~TcpListener() { ::close(fd_); }

int TcpListener::AcceptFd() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

int ConnectTcpFd(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::pair<std::shared_ptr<SocketConn>, std::shared_ptr<SocketConn>> TcpPair() {
  TcpListener l;
  // The kernel completes the connection from the listen backlog, so one thread can connect first
  // and accept afterwards. Closing the listener on return leaves the accepted connection open.
  int c = ConnectTcpFd(l.port());
  int s = l.AcceptFd();
  return {std::make_shared<SocketConn>(c, SocketAddr::Kind::TCP),
          std::make_shared<SocketConn>(s, SocketAddr::Kind::TCP)};
}

std::pair<std::shared_ptr<UdpSocketConn>, std::shared_ptr<UdpSocketConn>> UdpPair() {
  int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any = Loopback(0);
  ::bind(a, reinterpret_cast<sockaddr*>(&any), sizeof any);
  ::bind(b, reinterpret_cast<sockaddr*>(&any), sizeof any);
  // Both sockets are bound before either connects, because each needs the other's port. Once
  // connected, a socket receives only what its peer sends.
  sockaddr_in to_b = Loopback(PortOf(b));
  sockaddr_in to_a = Loopback(PortOf(a));
  ::connect(a, reinterpret_cast<sockaddr*>(&to_b), sizeof to_b);
  ::connect(b, reinterpret_cast<sockaddr*>(&to_a), sizeof to_a);
  return {std::make_shared<UdpSocketConn>(a), std::make_shared<UdpSocketConn>(b)};
}

int CountOpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    // Skips the entries "." and "..".
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

bool WaitQueued(int fd, int n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int q = 0;
    // FIONREAD looks without consuming. For a UDP socket Linux reports the size of the next
    // datagram only, so n should not be a sum over several.
    if (::ioctl(fd, FIONREAD, &q) == 0 && q >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace korrin::testutil
