#include "common/net/find_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/common.h"
#include "common/errors/errors.h"
#include "common/net/local_ip.h"
#include "platform/proc/proc.h"

namespace korrin::common::net {

namespace {

namespace proc = tivane::platform::proc;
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
bool Carries(const proc::Socket& s, bool v4) {
  if (s.family == AF_INET) return v4;
  if (v4) return !s.v6only && (AllZero(s.local.data(), 16) || Mapped(s.local));
  return !Mapped(s.local);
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
int MatchLevel(const proc::Socket& s, bool udp, const IP16& src, bool src4, std::uint16_t sport,
               const IP16* dst, std::uint16_t dport) {
  if (!Carries(s, src4)) return 0;
  if (s.localPort != sport) return 0;
  const bool local = AddrEqual(s.local, src, src4) || AddrUnspecified(s.local, src4);
  if (!dst) return local ? 4 : 0;
  if (udp && s.remotePort == 0 && AllZero(s.remote.data(), 16)) return local ? 4 : 0;
  const bool remote = s.remotePort == dport && AddrEqual(s.remote, *dst, src4);
  if (local && remote) return 4;
  if (local) return 3;
  if (remote) return 2;
  return 1;
}

struct Winner {
  pid_t pid = 0;
  int level = 0;
  bool ambiguous = false;
};

// Walks the processes in table order; a process's level is the best of its
// sockets'. Two processes at the best level make the match ambiguous, two
// sockets of one process do not. A process that is gone or not ours to read
// is skipped.
Winner BestProcess(const std::vector<pid_t>& pids,
                   const std::unordered_map<std::uint32_t, int>& levels) {
  Winner w;
  std::vector<std::uint32_t> inodes;
  for (pid_t pid : pids) {
    if (proc::ProcessSockets(pid, &inodes) != 0) continue;
    int level = 0;
    for (std::uint32_t inode : inodes) {
      auto it = levels.find(inode);
      if (it != levels.end()) level = std::max(level, it->second);
      if (level == 4) break;
    }
    if (level == 0) continue;
    if (level == 4) return {pid, 4, false};
    if (level > w.level) {
      w = {pid, level, false};
    } else if (level == w.level) {
      w.ambiguous = true;
    }
  }
  return w;
}

error ListFailed(std::string_view op, int errnum) {
  return errors::New("failed to list processes")->Base(SystemError(op, errnum));
}

}  // namespace

Result<ProcessInfo> FindProcess(const std::string& network, const std::string& source_ip,
                                std::uint16_t source_port, const std::string& target_ip,
                                std::uint16_t target_port) {
  IP16 src{};
  bool src4 = false;
  if (!Parse(source_ip, &src, &src4)) return ErrSourceNotLocal();
  auto local = IsLocal(src4 ? std::span<const std::uint8_t>(src.data() + 12, 4)
                            : std::span<const std::uint8_t>(src.data(), 16));
  if (!local.ok()) {
    return error(errors::New("failed to determine if address is local: ")->Base(local.err()));
  }
  if (!*local) return ErrSourceNotLocal();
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

  std::vector<proc::Socket> socks;
  const int protocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
  if (src4) {
    if (int e = proc::ListSockets(AF_INET, protocol, &socks)) return ListFailed("sock_diag", e);
  }
  // IPv6 sockets carry IPv4 flows too, with mapped addresses.
  std::vector<proc::Socket> socks6;
  if (int e = proc::ListSockets(AF_INET6, protocol, &socks6)) return ListFailed("sock_diag", e);
  socks.insert(socks.end(), socks6.begin(), socks6.end());
  // Sockets no process holds (TIME_WAIT, half-open requests) have inode 0
  // and take no part.
  std::unordered_map<std::uint32_t, int> levels;
  for (const auto& s : socks) {
    if (s.inode == 0) continue;
    int level = MatchLevel(s, udp, src, src4, source_port, has_dst ? &dst : nullptr, target_port);
    if (level > 0) levels[s.inode] = level;
  }
  if (levels.empty()) return error(errors::New("process not found for ", desc));
  std::vector<pid_t> pids;
  if (int e = proc::ListProcesses(&pids)) return ListFailed("/proc", e);
  Winner w = BestProcess(pids, levels);
  if (w.level == 0) return error(errors::New("process not found for ", desc));
  if (w.ambiguous) return error(errors::New("ambiguous process match for ", desc));
  ProcessInfo info;
  info.pid = w.pid;
  if (int e = proc::ProcessPath(w.pid, &info.path); e || info.path.empty()) {
    return error(errors::New("could not get process path for PID ", w.pid, ": ",
                             e ? std::strerror(e) : "empty process path"));
  }
  auto slash = info.path.rfind('/');
  info.name = slash == std::string::npos ? info.path : info.path.substr(slash + 1);
  return info;
}

}  // namespace korrin::common::net
