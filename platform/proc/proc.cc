/*
 * Reads the kernel's process and socket tables through two routes: directory listings and symbolic
 * links under /proc, and a netlink dump for sockets. The socket inode joins them, since
 * ProcessSockets() yields the inodes one process holds and ListSockets() gives the addresses and
 * ports for each inode. The listing calls clear the output only once their source is open or the
 * request is sent, and a later error can leave a partial list behind. Small owner classes close
 * the handles on each return path.
 */
#include "platform/proc/proc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace tivane::platform::proc {

namespace {

// Accepts a name only if it is a number to its end and lies in 1 to INT_MAX: "1234" passes, while
// "self", "12x" and "0" do not. This is how process directories are told from the other entries of
// /proc.
bool ParsePid(const char* name, pid_t* pid) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(name, &end, 10);
  if (end == name || *end || errno || v <= 0 || v > INT_MAX) return false;
  *pid = static_cast<pid_t>(v);
  return true;
}

// Owns a directory stream, which is null when opening failed; callers test get() at once, while
// errno still holds the reason.
class Dir {
 public:
  explicit Dir(const std::string& path) : d_(opendir(path.c_str())) {}
  ~Dir() {
    if (d_) closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// Owns a descriptor, or a negative value for none. In "return errno" the value is read before the
// destructor runs, so closing cannot change the result.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One inet_diag_msg with its attributes, as a Socket.
Socket FromDiag(const nlmsghdr* h) {
  auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  Socket s;
  s.family = m->idiag_family;
  if (m->idiag_family == AF_INET) {
    std::memcpy(s.local.data() + 12, m->id.idiag_src, 4);
    std::memcpy(s.remote.data() + 12, m->id.idiag_dst, 4);
  } else {
    std::memcpy(s.local.data(), m->id.idiag_src, 16);
    std::memcpy(s.remote.data(), m->id.idiag_dst, 16);
  }
  s.localPort = ntohs(m->id.idiag_sport);
  s.remotePort = ntohs(m->id.idiag_dport);
  s.inode = m->idiag_inode;
  // The kernel adds the IPV6_V6ONLY flag of every AF_INET6 socket.
  std::size_t at = NLMSG_LENGTH(sizeof(inet_diag_msg));
  while (at + sizeof(rtattr) <= h->nlmsg_len) {
    auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const std::uint8_t*>(h) + at);
    // A length below the attribute header's own size would keep the walk from advancing, and one
    // past the message would read beyond it; both end the walk.
    if (a->rta_len < sizeof(rtattr) || at + a->rta_len > h->nlmsg_len) break;
    if (a->rta_type == INET_DIAG_SKV6ONLY && a->rta_len >= RTA_LENGTH(1)) {
      s.v6only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
    }
    // Attributes start on 4-byte boundaries: a one-byte flag has rta_len 5, and the next attribute
    // begins 8 bytes on.
    at += RTA_ALIGN(a->rta_len);
  }
  return s;
}

}  // namespace

int ListProcesses(std::vector<pid_t>* out) {
  Dir proc("/proc");
  if (!proc.get()) return errno;
  out->clear();
  for (;;) {
    // readdir returns null both at the end and on failure; with errno cleared first, the end
    // returns 0 and a failure its error.
    errno = 0;
    dirent* d = readdir(proc.get());
    if (!d) return errno;
    pid_t pid = 0;
    if (ParsePid(d->d_name, &pid)) out->push_back(pid);
  }
}

int ProcessSockets(pid_t pid, std::vector<std::uint32_t>* out) {
  Dir fds("/proc/" + std::to_string(pid) + "/fd");
  if (!fds.get()) return errno;
  out->clear();
  constexpr std::string_view kPrefix = "socket:[";
  for (;;) {
    errno = 0;
    dirent* f = readdir(fds.get());
    if (!f) return errno;
    char target[64];
    // A descriptor closed meanwhile, or "." and "..", reads as nothing.
    ssize_t n = readlinkat(dirfd(fds.get()), f->d_name, target, sizeof target - 1);
    // The cast keeps the comparison signed, so a failed read of -1 is skipped too instead of
    // turning into a huge unsigned number.
    if (n <= static_cast<ssize_t>(kPrefix.size())) continue;
    target[n] = 0;
    if (!std::string_view(target, static_cast<std::size_t>(n)).starts_with(kPrefix)) continue;
    // For "socket:[12345]" parsing starts after the bracket and stops at the closing one, giving
    // 12345. The NUL stored above bounds it.
    out->push_back(static_cast<std::uint32_t>(std::strtoul(target + kPrefix.size(), nullptr, 10)));
  }
}

int ListSockets(int family, int protocol, std::vector<Socket>* out) {
  Fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return errno;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = static_cast<std::uint8_t>(family);
  msg.req.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  // One bit per socket state, all set, so that no state is filtered out.
  msg.req.idiag_states = ~0u;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return errno;
  out->clear();
  std::vector<std::uint8_t> buf(64 * 1024);
  // A dump arrives as many datagrams, each with several messages; only NLMSG_DONE marks its end.
  for (;;) {
    ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // The NLMSG_OK walk, without its mixed-sign comparisons.
    std::size_t off = 0;
    const auto total = static_cast<std::size_t>(n);
    while (off + sizeof(nlmsghdr) <= total) {
      auto* h = reinterpret_cast<const nlmsghdr*>(buf.data() + off);
      if (h->nlmsg_len < sizeof(nlmsghdr) || off + h->nlmsg_len > total) break;
      // Advanced before the message is examined, so the continue below moves on to the next one.
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        int err = EPROTO;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          // Netlink carries errors as negative errno values: -2 becomes 2, ENOENT. A zero, or a
          // message too short to hold one, is reported as EPROTO.
          err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        }
        return err > 0 ? err : EPROTO;
      }
      // FromDiag() reads the fixed part without checking, so shorter messages must be dropped
      // here.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      out->push_back(FromDiag(h));
    }
  }
}

int ProcessPath(pid_t pid, std::string* out) {
  // On the heap: callers may run on a fiber's small stack.
  std::string path(PATH_MAX, '\0');
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(exe.c_str(), path.data(), path.size());
  if (n < 0) return errno;
  // readlink cuts a long target silently, so a completely filled buffer may be incomplete and is
  // refused. It also adds no NUL; the count alone sets the length.
  if (static_cast<std::size_t>(n) >= path.size()) return ENAMETOOLONG;
  path.resize(static_cast<std::size_t>(n));
  *out = std::move(path);
  return 0;
}

}  // namespace tivane::platform::proc
