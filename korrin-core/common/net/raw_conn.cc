/*
 * Runs a caller's function on a descriptor and, for reads and writes, polls between attempts until
 * it reports done or the poll fails.
 */
#include "common/net/raw_conn.h"

#include <poll.h>

#include <cerrno>

#include "platform/sync/sync.h"

namespace korrin::common::net {
namespace {

error WaitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  while (tivane::platform::sync::Poll(&p, 1, -1) < 0) {
    // A signal only interrupts the wait, so EINTR polls again.
    if (errno != EINTR) return SystemError("poll", errno);
  }
  return nullptr;
}

}  // namespace

error FdRawConn::Control(const std::function<void(int fd)>& f) {
  f(fd_);
  return nullptr;
}

error FdRawConn::Read(const std::function<bool(int fd)>& f) {
  // f is tried before the first wait, so available data costs no poll.
  while (!f(fd_)) {
    if (error e = WaitFd(fd_, POLLIN)) return e;
  }
  return nullptr;
}

error FdRawConn::Write(const std::function<bool(int fd)>& f) {
  while (!f(fd_)) {
    if (error e = WaitFd(fd_, POLLOUT)) return e;
  }
  return nullptr;
}

}  // namespace korrin::common::net
