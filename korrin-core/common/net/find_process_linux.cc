#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/common.h"
#include "common/errors/errors.h"
#include "common/net/find_process.h"
#include "common/net/local_ip.h"

namespace korrin::common::net {

namespace {

using IP16 = std::array<std::uint8_t, 16>;

// An address as 16 bytes (IPv4 mapped), from text; false when not an IP.
bool Parse(const std::string& text, IP16* out, bool* v4) {
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out->fill(0);
    (*out)[10] = (*out)[11] = 0xff;
    std::memcpy(out->data() + 12, &a4, 4);
    *v4 = true;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(out->data(), &a6, 16);
    static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    *v4 = std::memcmp(out->data(), kMapped, 12) == 0;
    return true;
  }
  return false;
}

// One socket of the kernel's table. Addresses are laid out as the socket
// records of the platform's process interface hold them: IPv6 in all 16
// bytes, IPv4 (an AF_INET socket's) in the last 4 with zeros before.
struct SockEntry {
  int family = 0;
  IP16 local{}, remote{};
  std::uint16_t lport = 0, rport = 0;
  std::uint32_t inode = 0;
  bool v6only = false;
};

bool Mapped(const IP16& a) {
  static const std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, 12) == 0;
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i]) return false;
  }
  return true;
}

// Whether the socket can carry a flow of the family: an IPv6 socket carries
// IPv4 only when dual-stack and bound to the unspecified or a mapped
// address, and IPv6 unless bound to a mapped one.
bool Carries(const SockEntry& s, bool v4) {
  if (s.family == AF_INET) return v4;
  if (v4) return !s.v6only && (AllZero(s.local.data(), 16) || Mapped(s.local));
  return !Mapped(s.local);
}

// Every socket of the protocol in one family, from the kernel's table.
error DumpSockets(int family, int protocol, std::vector<SockEntry>* out) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return errors::New("sock_diag: ", std::strerror(errno));
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = static_cast<std::uint8_t>(family);
  msg.req.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  msg.req.idiag_states = ~0u;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    error e = errors::New("sock_diag: ", std::strerror(errno));
    close(fd);
    return e;
  }
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      error e = errors::New("sock_diag: ", std::strerror(errno));
      close(fd);
      return e;
    }
    // The NLMSG_OK walk, without its mixed-sign comparisons.
    std::size_t off = 0;
    const auto total = static_cast<std::size_t>(n);
    while (off + sizeof(nlmsghdr) <= total) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf.data() + off);
      if (h->nlmsg_len < sizeof(nlmsghdr) || off + h->nlmsg_len > total) break;
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type == NLMSG_DONE) {
        close(fd);
        return nullptr;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        close(fd);
        return errors::New("sock_diag: request refused");
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      SockEntry e;
      e.family = m->idiag_family;
      if (m->idiag_family == AF_INET) {
        std::memcpy(e.local.data() + 12, m->id.idiag_src, 4);
        std::memcpy(e.remote.data() + 12, m->id.idiag_dst, 4);
      } else {
        std::memcpy(e.local.data(), m->id.idiag_src, 16);
        std::memcpy(e.remote.data(), m->id.idiag_dst, 16);
      }
      e.lport = ntohs(m->id.idiag_sport);
      e.rport = ntohs(m->id.idiag_dport);
      e.inode = m->idiag_inode;
      // The kernel adds the IPV6_V6ONLY flag of every IPv6 socket.
      std::size_t at = NLMSG_LENGTH(sizeof(inet_diag_msg));
      while (at + sizeof(rtattr) <= h->nlmsg_len) {
        auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const std::uint8_t*>(h) + at);
        if (a->rta_len < sizeof(rtattr) || at + a->rta_len > h->nlmsg_len) break;
        if (a->rta_type == INET_DIAG_SKV6ONLY && a->rta_len >= RTA_LENGTH(1)) {
          e.v6only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
        }
        at += RTA_ALIGN(a->rta_len);
      }
      out->push_back(e);
    }
  }
}

// The address of a flow's side against a socket's field: IPv4 in the last 4
// bytes, IPv6 in all 16.
bool AddrEqual(const IP16& field, const IP16& want, bool v4) {
  return v4 ? std::memcmp(field.data() + 12, want.data() + 12, 4) == 0 : field == want;
}

bool AddrUnspecified(const IP16& field, bool v4) {
  return v4 ? AllZero(field.data() + 12, 4) : AllZero(field.data(), 16);
}

// 4 exact; 3 local address only; 2 remote only; 1 port only; 0 none.
int MatchLevel(const SockEntry& s, bool udp, const IP16& src, bool src4, std::uint16_t sport,
               const IP16* dst, std::uint16_t dport) {
  if (!Carries(s, src4)) return 0;
  if (s.lport != sport) return 0;
  const bool local = AddrEqual(s.local, src, src4) || AddrUnspecified(s.local, src4);
  if (!dst) return local ? 4 : 0;
  if (udp && s.rport == 0 && AllZero(s.remote.data(), 16)) return local ? 4 : 0;
  const bool remote = s.rport == dport && AddrEqual(s.remote, *dst, src4);
  if (local && remote) return 4;
  if (local) return 3;
  if (remote) return 2;
  return 1;
}

struct Winner {
  int pid = 0;
  int level = 0;
  bool ambiguous = false;
};

// Walks the processes in table order; a process's level is the best of its
// sockets'. Two processes at the best level make the match ambiguous, two
// sockets of one process do not.
Winner BestProcess(const std::unordered_map<std::uint32_t, int>& levels, error* err) {
  Winner w;
  DIR* proc = opendir("/proc");
  if (!proc) {
    *err = errors::New("failed to list processes")->Base(errors::New(std::strerror(errno)));
    return w;
  }
  constexpr std::string_view kPrefix = "socket:[";
  while (dirent* d = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::string fds = std::string("/proc/") + d->d_name + "/fd";
    DIR* fdd = opendir(fds.c_str());
    if (!fdd) continue;  // gone, or not ours to read
    int level = 0;
    while (dirent* f = readdir(fdd)) {
      char target[64];
      ssize_t n = readlinkat(dirfd(fdd), f->d_name, target, sizeof target - 1);
      if (n <= static_cast<ssize_t>(kPrefix.size())) continue;
      target[n] = 0;
      std::string_view t(target, static_cast<std::size_t>(n));
      if (!t.starts_with(kPrefix)) continue;
      auto inode = static_cast<std::uint32_t>(std::strtoul(target + kPrefix.size(), nullptr, 10));
      auto it = levels.find(inode);
      if (it != levels.end()) level = std::max(level, it->second);
      if (level == 4) break;
    }
    closedir(fdd);
    if (level == 0) continue;
    if (level == 4) {
      w = {static_cast<int>(pid), 4, false};
      break;
    }
    if (level > w.level) {
      w = {static_cast<int>(pid), level, false};
    } else if (level == w.level) {
      w.ambiguous = true;
    }
  }
  closedir(proc);
  return w;
}

}  // namespace

Result<ProcessInfo> FindProcess(const std::string& network, const std::string& source_ip,
                                std::uint16_t source_port, const std::string& target_ip,
                                std::uint16_t target_port) {
  IP16 src{};
  bool src4 = false;
  const bool parsed = Parse(source_ip, &src, &src4);
  if (parsed) {
    auto local = IsLocal(src4 ? std::span<const std::uint8_t>(src.data() + 12, 4)
                              : std::span<const std::uint8_t>(src.data(), 16));
    if (!local.ok()) {
      return error(errors::New("failed to determine if address is local: ")->Base(local.err()));
    }
    if (!*local) return ErrSourceNotLocal();
  } else {
    return ErrSourceNotLocal();
  }
  if (network != "tcp" && network != "udp") {
    common::Must(errors::New("Unsupported network type for process lookup."));
  }
  const bool udp = network == "udp";
  IP16 dst{};
  bool dst4 = false;
  const bool has_dst = !target_ip.empty() && target_port != 0;
  if (has_dst && !Parse(target_ip, &dst, &dst4)) {
    return error(errors::New("invalid destination IP address: ", target_ip));
  }
  const std::string desc = network + " connection from " + source_ip + ":" +
                           std::to_string(source_port) + " to " + target_ip + ":" +
                           std::to_string(target_port);

  std::vector<SockEntry> socks;
  const int proto = udp ? IPPROTO_UDP : IPPROTO_TCP;
  if (src4) {
    if (error e = DumpSockets(AF_INET, proto, &socks)) {
      return error(errors::New("failed to list processes")->Base(e));
    }
  }
  // IPv6 sockets carry IPv4 flows too, with mapped addresses.
  if (error e = DumpSockets(AF_INET6, proto, &socks)) {
    return error(errors::New("failed to list processes")->Base(e));
  }
  // Sockets no process holds (TIME_WAIT, half-open requests) have inode 0
  // and take no part.
  std::unordered_map<std::uint32_t, int> levels;
  for (const auto& s : socks) {
    if (s.inode == 0) continue;
    int level = MatchLevel(s, udp, src, src4, source_port, has_dst ? &dst : nullptr, target_port);
    if (level > 0) levels[s.inode] = level;
  }
  if (levels.empty()) return error(errors::New("process not found for ", desc));
  error err;
  Winner w = BestProcess(levels, &err);
  if (err) return err;
  if (w.level == 0) return error(errors::New("process not found for ", desc));
  if (w.ambiguous) return error(errors::New("ambiguous process match for ", desc));
  const int pid = w.pid;
  char path[4096];
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(exe.c_str(), path, sizeof path - 1);
  if (n <= 0) {
    return error(errors::New("could not get process path for PID ", pid, ": ", std::strerror(errno)));
  }
  ProcessInfo info;
  info.pid = pid;
  info.path.assign(path, static_cast<std::size_t>(n));
  auto slash = info.path.rfind('/');
  info.name = slash == std::string::npos ? info.path : info.path.substr(slash + 1);
  return info;
}

}  // namespace korrin::common::net
