#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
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

struct SockEntry {
  IP16 local{}, remote{};
  std::uint16_t lport = 0, rport = 0;
  std::uint32_t inode = 0;
};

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
      if (m->idiag_family == AF_INET) {
        e.local[10] = e.local[11] = e.remote[10] = e.remote[11] = 0xff;
        std::memcpy(e.local.data() + 12, m->id.idiag_src, 4);
        std::memcpy(e.remote.data() + 12, m->id.idiag_dst, 4);
      } else {
        std::memcpy(e.local.data(), m->id.idiag_src, 16);
        std::memcpy(e.remote.data(), m->id.idiag_dst, 16);
      }
      e.lport = ntohs(m->id.idiag_sport);
      e.rport = ntohs(m->id.idiag_dport);
      e.inode = m->idiag_inode;
      out->push_back(e);
    }
  }
}

bool Unspecified(const IP16& a) {
  static const IP16 kZero{};
  IP16 v4any{};
  v4any[10] = v4any[11] = 0xff;
  return a == kZero || a == v4any;
}

// 4 exact; 3 local address only; 2 remote only; 1 port only; 0 none.
int MatchLevel(const SockEntry& s, bool udp, const IP16& src, std::uint16_t sport,
               const IP16* dst, std::uint16_t dport) {
  if (s.lport != sport) return 0;
  const bool local = s.local == src || Unspecified(s.local);
  if (!dst) return local ? 4 : 0;
  if (udp && s.rport == 0 && Unspecified(s.remote)) return local ? 4 : 0;
  const bool remote = s.rport == dport && s.remote == *dst;
  if (local && remote) return 4;
  if (local) return 3;
  if (remote) return 2;
  return 1;
}

// The lowest pid holding the socket inode, or 0.
int OwnerOf(std::uint32_t inode, error* err) {
  DIR* proc = opendir("/proc");
  if (!proc) {
    *err = errors::New("failed to list processes")->Base(errors::New(std::strerror(errno)));
    return 0;
  }
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  int found = 0;
  while (dirent* d = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::string fds = std::string("/proc/") + d->d_name + "/fd";
    DIR* fdd = opendir(fds.c_str());
    if (!fdd) continue;  // gone, or not ours to read
    while (dirent* f = readdir(fdd)) {
      char target[64];
      ssize_t n = readlinkat(dirfd(fdd), f->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      if (want == target) {
        if (!found || pid < found) found = static_cast<int>(pid);
        break;
      }
    }
    closedir(fdd);
  }
  closedir(proc);
  return found;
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
  int best = 0;
  bool ambiguous = false;
  std::uint32_t inode = 0;
  for (const auto& s : socks) {
    int level = MatchLevel(s, udp, src, source_port, has_dst ? &dst : nullptr, target_port);
    if (level == 0) continue;
    if (level == 4) {
      best = 4;
      inode = s.inode;
      ambiguous = false;
      break;
    }
    if (level > best) {
      best = level;
      inode = s.inode;
      ambiguous = false;
    } else if (level == best && s.inode != inode) {
      ambiguous = true;
    }
  }
  if (best == 0) return error(errors::New("process not found for ", desc));
  if (ambiguous) return error(errors::New("ambiguous process match for ", desc));
  error err;
  int pid = OwnerOf(inode, &err);
  if (err) return err;
  if (pid == 0) return error(errors::New("process not found for ", desc));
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
