#pragma once
// The process and socket tables of the kernel, in place of libproc and the
// process-table sysctl: processes from /proc, their descriptors from
// /proc/PID/fd, their executables from /proc/PID/exe, and the Internet
// sockets of the calling thread's network namespace from sock_diag netlink.
// Each call returns 0 or an errno value and keeps no state, so calls may run
// on any thread at once.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tivane::platform::proc {

// Every process id the table shows, in the table's order.
int ListProcesses(std::vector<pid_t>* out);

// The inodes of the sockets among a process's descriptors, in descriptor
// order. ENOENT for a process that is gone, EACCES for one not ours to read.
// Inodes are 32 bits wide, as sock_diag reports them.
int ProcessSockets(pid_t pid, std::vector<std::uint32_t>* out);

// One TCP or UDP socket of the kernel's table. Addresses are laid out as
// libproc's socket records hold them: an AF_INET6 socket's in all 16 bytes,
// an AF_INET socket's in the last 4 with zeros before.
struct Socket {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> local{}, remote{};
  std::uint16_t localPort = 0, remotePort = 0;  // host order
  // 0 for a socket no process holds (TIME_WAIT, a request not yet accepted).
  std::uint32_t inode = 0;
  bool v6only = false;  // IPV6_V6ONLY of an AF_INET6 socket
};

// Every socket of the family (AF_INET, AF_INET6) and protocol (IPPROTO_TCP,
// IPPROTO_UDP), in every state.
int ListSockets(int family, int protocol, std::vector<Socket>* out);

// The absolute path of a process's executable. ENAMETOOLONG for a path
// longer than PATH_MAX.
int ProcessPath(pid_t pid, std::string* out);

}  // namespace tivane::platform::proc
