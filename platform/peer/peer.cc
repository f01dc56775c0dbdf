#include "platform/peer/peer.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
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

std::optional<std::vector<Mapping>> executableMappings(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) return std::nullopt;
  std::vector<Mapping> out;
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    any = true;
    // start-end perms offset major:minor inode [path]; the path may hold blanks.
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long inode = 0;
    if (!(fields >> range >> perms >> offset >> device >> inode)) continue;
    if (perms.size() < 3 || perms[2] != 'x' || inode == 0) continue;
    std::string path;
    std::getline(fields >> std::ws, path);
    unsigned major = 0, minor = 0;
    if (path.empty() || path[0] != '/' || std::sscanf(device.c_str(), "%x:%x", &major, &minor) != 2)
      continue;
    Mapping m{path, makedev(major, minor), static_cast<ino_t>(inode)};
    bool seen = false;
    for (const auto& o : out)
      seen = seen || (o.path == m.path && o.dev == m.dev && o.inode == m.inode);
    if (!seen) out.push_back(std::move(m));
  }
  // A process that is gone reads as empty.
  if (!any) return std::nullopt;
  return out;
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
