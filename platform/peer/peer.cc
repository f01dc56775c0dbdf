#include "platform/peer/peer.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <string>

namespace tivane::platform::peer {

std::optional<Credentials> peerCredentials(int socketFd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return Credentials{cred.pid, cred.uid, cred.gid};
}

std::string processPath(pid_t pid) {
  if (pid <= 0) return {};
  std::array<char, 4096> buf{};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

Pidfd Pidfd::open(pid_t pid) {
#ifdef SYS_pidfd_open
  if (pid > 0) {
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) return Pidfd(static_cast<int>(fd));
  }
#else
  (void)pid;
#endif
  return Pidfd();
}

Pidfd& Pidfd::operator=(Pidfd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Pidfd::~Pidfd() {
  if (fd_ >= 0) ::close(fd_);
}

bool Pidfd::alive() const {
#ifdef SYS_pidfd_send_signal
  return fd_ >= 0 && syscall(SYS_pidfd_send_signal, fd_, 0, nullptr, 0) == 0;
#else
  return false;
#endif
}

}  // namespace tivane::platform::peer
