/*
 * Looks up facts about another process through socket options, /proc, netlink socket diagnostics
 * and pidfds. The free functions keep no state between calls and close what they open; Pidfd is
 * the one type that holds a descriptor. executableMappings() yields the Mapping that mappedFile()
 * takes, and socketHolding() searches for a socket inode such as peerSocketInode() returns. A bare
 * pid means whichever process has it at that moment, so a caller that needs several answers about
 * one process has to hold a Pidfd and ask alive() after the lookups.
 */
#include "platform/peer/peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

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
  // readlink() cuts a long target without an error and adds no nul. A result that fills the buffer
  // may have been cut, so it counts as unknown.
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
    // Permissions read like "r-xp", with execute at index 2. Inode 0 marks memory with no file
    // behind it.
    if (perms.size() < 3 || perms[2] != 'x' || inode == 0) continue;
    std::string path;
    // The blanks before the path are skipped first; getline() then keeps those inside it, which >>
    // would split at.
    std::getline(fields >> std::ws, path);
    unsigned major = 0, minor = 0;
    if (path.empty() || path[0] != '/' || std::sscanf(device.c_str(), "%x:%x", &major, &minor) != 2)
      continue;
    Mapping m{path, range, makedev(major, minor), static_cast<ino_t>(inode)};
    // A file mapped executable in several places is kept once, with the range of its first
    // mapping.
    bool seen = false;
    for (const auto& o : out)
      seen = seen || (o.path == m.path && o.dev == m.dev && o.inode == m.inode);
    if (!seen) out.push_back(std::move(m));
  }
  // A process that is gone reads as empty.
  if (!any) return std::nullopt;
  return out;
}

std::optional<MappedFile> mappedFile(pid_t pid, const Mapping& m) {
  // The range becomes the last component of a /proc path, so a slash in it, which would lead
  // elsewhere, is refused.
  if (pid <= 0 || m.range.empty() || m.range.find('/') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (stat(("/proc/" + std::to_string(pid) + "/map_files/" + m.range).c_str(), &st) != 0)
    return std::nullopt;
  // The range may since hold another mapping: only the one that was read counts.
  if (st.st_ino != m.inode) return std::nullopt;
  return MappedFile{st.st_uid, st.st_mode};
}

// Asks the kernel for the Unix socket that has this descriptor's inode, and for its peer
// attribute. The reply is a netlink header, a unix_diag_msg and then a run of attributes. An error
// reply has another message type and is passed over, so it ends as nullopt, like a reply without
// the attribute.
std::optional<ino_t> peerSocketInode(int socketFd) {
  struct stat st {};
  if (fstat(socketFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    unix_diag_req req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_UNIX;
  ask.req.udiag_states = ~0u;
  ask.req.udiag_ino = static_cast<std::uint32_t>(st.st_ino);
  ask.req.udiag_show = UDIAG_SHOW_PEER;
  ask.req.udiag_cookie[0] = ask.req.udiag_cookie[1] = ~0u;  // no cookie: look up by inode
  std::optional<ino_t> peer;
  alignas(nlmsghdr) char buf[8192];
  // Bounds the wait for a reply to two seconds. On a timeout n stays negative and the loop below
  // does not run.
  timeval tv{2, 0};
  setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = -1;
  if (send(nl, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask))
    n = recv(nl, buf, sizeof buf, 0);
  close(nl);
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  for (int len = static_cast<int>(n); len > 0 && NLMSG_OK(h, static_cast<unsigned>(len));
       h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
      continue;
    auto* msg = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
    if (msg->udiag_ino != ask.req.udiag_ino) continue;
    // The bytes left for attributes once the header and the fixed part are taken off; RTA_NEXT
    // counts it down.
    int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
    for (auto* a = reinterpret_cast<rtattr*>(msg + 1); RTA_OK(a, left); a = RTA_NEXT(a, left))
      if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(std::uint32_t))
        peer = *static_cast<std::uint32_t*>(RTA_DATA(a));
  }
  return peer;
}

// Two /proc links name the same namespace when both device and inode match. A failed stat() gives
// false, so false can also mean that the answer is not known.
bool sameUserNamespace(pid_t pid) {
  struct stat theirs {
  }, ours{};
  return pid > 0 && stat(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), &theirs) == 0 &&
         stat("/proc/self/ns/user", &ours) == 0 && theirs.st_dev == ours.st_dev &&
         theirs.st_ino == ours.st_ino;
}

// One process may hold the socket through several descriptors. A close-on-exec one settles the
// answer and ends the search; otherwise unreadable flags outrank inherited. Descriptors 5 without
// the flag and 7 with it give closeOnExec.
Holding socketHolding(pid_t pid, ino_t inode) {
  if (pid <= 0) return Holding::unknown;
  const std::string proc = "/proc/" + std::to_string(pid);
  DIR* dir = opendir((proc + "/fd").c_str());
  if (dir == nullptr) return Holding::unknown;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  Holding found = Holding::none;
  std::array<char, 64> link{};
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), link.data(), link.size());
    if (n <= 0 || std::string_view(link.data(), static_cast<std::size_t>(n)) != want) continue;
    // fdinfo's flags are the descriptor's open flags in octal, O_CLOEXEC among them.
    std::ifstream info(proc + "/fdinfo/" + e->d_name);
    std::string key;
    unsigned long flags = 0;
    bool read = false;
    while (info >> key) {
      // The file is read word by word, labels and values alike, until the label "flags:"; the next
      // word is the octal number.
      if (key == "flags:") {
        read = static_cast<bool>(info >> std::oct >> flags);
        break;
      }
    }
    if (!read) {
      found = Holding::unknown;
      continue;
    }
    if ((flags & O_CLOEXEC) != 0) {
      found = Holding::closeOnExec;
      break;
    }
    if (found == Holding::none) found = Holding::inherited;
  }
  closedir(dir);
  return found;
}

// A failure is not reported apart: the result is an empty Pidfd, for which valid() and alive() are
// both false.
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
  // Without this test a self-move would close the descriptor and lose it. The one held before is
  // closed first, since this object owns it.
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
  // Signal 0 delivers nothing and just runs the kernel's checks. Any failure counts as not alive,
  // a refused permission included.
  return fd_ >= 0 && syscall(SYS_pidfd_send_signal, fd_, 0, nullptr, 0) == 0;
#else
  return false;
#endif
}

}  // namespace tivane::platform::peer
