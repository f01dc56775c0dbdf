/*
 * Compares the socket and process tables with sockets and a child process that the tests create
 * themselves. The socket tests run inside a network namespace, open sockets on ports the kernel
 * picks, and find each one again in the table by the inode of its descriptor. Because the
 * namespace holds nothing else, they can also compare the size of the table. The process test
 * follows one child from its start until after it is reaped.
 */
#include "platform/proc/proc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "route/netns.h"

// POSIX leaves it to the program to declare this variable. The child started below inherits the
// environment through it.
extern char** environ;

namespace tivane::platform::proc {
namespace {
using platform::testing::Netns;

// The inode identifies a socket both in the kernel's tables and through its descriptor, so it
// links a table row to the socket the test opened.
std::uint32_t Inode(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return static_cast<std::uint32_t>(st.st_ino);
}

// The sockets are bound to port 0, so the number the kernel chose has to be asked for. It is
// turned into host order, as the table holds it.
std::uint16_t Port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

std::array<std::uint8_t, 16> Field(const char* text) {
  std::array<std::uint8_t, 16> a{};
  in_addr v4{};
  if (inet_pton(AF_INET, text, &v4) == 1) {
    std::memcpy(a.data() + 12, &v4, 4);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  }
  return a;
}

// A socket bound to addr:0 (and listening, for TCP).
int Bound(int family, int type, const char* addr, bool v6only = false) {
  int fd = socket(family, type | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (family == AF_INET6) {
    // Set in both directions, because the default depends on a system setting and the table's
    // v6only flag is compared later.
    int on = v6only ? 1 : 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  // Zeroed, so the port stays 0 and the kernel picks a free one.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, addr, &a->sin6_addr);
    len = sizeof *a;
  }
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0)
      << addr << ": " << std::strerror(errno);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(listen(fd, 4), 0);
  }
  return fd;
}

int Connect4(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting to a listening loopback socket finishes through its backlog, so one thread can
  // connect first and accept afterwards.
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

// Returns a pointer into the vector, valid only while the vector is left unchanged, or null when
// no entry has the inode.
const Socket* Find(const std::vector<Socket>& all, std::uint32_t inode) {
  auto it = std::find_if(all.begin(), all.end(), [&](const Socket& s) { return s.inode == inode; });
  return it == all.end() ? nullptr : &*it;
}

// In a namespace of its own the table holds our sockets and nothing else,
// each with its addresses laid out as libproc's records hold them, its ports
// in host order and the inode its descriptor shows.
TEST(ProcRoot, SocketTableHoldsEachSocketOnceWithItsEndsAndInode) {
  Netns ns("tvproc");
  // Creating the namespace needs privileges, and without it the sockets of the rest of the system
  // would spoil the counts.
  if (!ns.ok()) GTEST_SKIP() << "needs root and ip netns";
  // An ASSERT inside the lambda leaves only the lambda, not the test function around it.
  ns.run([] {
    int listener = Bound(AF_INET, SOCK_STREAM, "127.0.0.1");
    const std::uint16_t lport = Port(listener);
    int client = Connect4(lport);
    int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    int udp = Bound(AF_INET, SOCK_DGRAM, "0.0.0.0");
    int only6 = Bound(AF_INET6, SOCK_STREAM, "::1", true);
    int dual = Bound(AF_INET6, SOCK_DGRAM, "::", false);

    // One row for each open socket, with the ends the table should show. The client and accepted
    // rows mirror each other, and sockets without a peer have a zero remote address and port.
    struct Case {
      const char* name;
      int fd;
      int family, protocol;
      const char* local;
      std::uint16_t localPort;
      const char* remote;
      std::uint16_t remotePort;
      bool v6only;
    } cases[] = {
        {"listener", listener, AF_INET, IPPROTO_TCP, "127.0.0.1", lport, "0.0.0.0", 0, false},
        {"client", client, AF_INET, IPPROTO_TCP, "127.0.0.1", Port(client), "127.0.0.1", lport,
         false},
        {"accepted", accepted, AF_INET, IPPROTO_TCP, "127.0.0.1", lport, "127.0.0.1", Port(client),
         false},
        {"unconnected udp", udp, AF_INET, IPPROTO_UDP, "0.0.0.0", Port(udp), "0.0.0.0", 0, false},
        {"IPv6-only listener", only6, AF_INET6, IPPROTO_TCP, "::1", Port(only6), "::", 0, true},
        {"dual-stack udp", dual, AF_INET6, IPPROTO_UDP, "::", Port(dual), "::", 0, false},
    };
    std::vector<std::uint32_t> held;
    // Collects the socket inodes of this very process, which must include each socket opened
    // above.
    ASSERT_EQ(ProcessSockets(getpid(), &held), 0);
    for (int family : {AF_INET, AF_INET6}) {
      for (int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
        std::vector<Socket> all;
        ASSERT_EQ(ListSockets(family, protocol, &all), 0);
        std::size_t want = 0;
        for (const Case& c : cases) {
          if (c.family != family || c.protocol != protocol) continue;
          SCOPED_TRACE(c.name);
          // Counts the rows for this family and protocol: three for TCP over IPv4 and one for each
          // other pair.
          ++want;
          const std::uint32_t inode = Inode(c.fd);
          EXPECT_NE(std::find(held.begin(), held.end(), inode), held.end());
          const Socket* s = Find(all, inode);
          ASSERT_NE(s, nullptr);
          EXPECT_EQ(s->family, family);
          EXPECT_EQ(s->local, Field(c.local));
          EXPECT_EQ(s->localPort, c.localPort);
          EXPECT_EQ(s->remote, Field(c.remote));
          EXPECT_EQ(s->remotePort, c.remotePort);
          EXPECT_EQ(s->v6only, c.v6only);
        }
        // The lookups by inode would not notice a duplicate or a foreign entry, but the size does.
        EXPECT_EQ(all.size(), want) << "family " << family << " protocol " << protocol;
      }
    }
    for (int fd : {listener, client, accepted, udp, only6, dual}) close(fd);
  });
}

// More sockets than one reply of the kernel's dump carries: the table is
// read to its end, not to the end of the first reply.
TEST(ProcRoot, SocketTableSpanningManyRepliesIsReadWhole) {
  Netns ns("tvproc");
  if (!ns.ok()) GTEST_SKIP() << "needs root and ip netns";
  ns.run([] {
    std::vector<int> fds;
    // Each socket gets its own port from the kernel, so 400 of them can share one address.
    for (int i = 0; i < 400; ++i) fds.push_back(Bound(AF_INET, SOCK_DGRAM, "127.0.0.1"));
    std::vector<Socket> all;
    ASSERT_EQ(ListSockets(AF_INET, IPPROTO_UDP, &all), 0);
    EXPECT_EQ(all.size(), fds.size());
    // Counts the gaps so that a table cut short gives one failure with a number instead of
    // hundreds.
    std::size_t missing = 0;
    for (int fd : fds) {
      if (!Find(all, Inode(fd))) ++missing;
      // The table was read before this loop, so closing sockets here does not affect the search
      // for the remaining ones. The inode has to be read first, while the descriptor is open.
      close(fd);
    }
    EXPECT_EQ(missing, 0u);
  });
}

// A child of ours is in the process table with its executable while it
// runs; once reaped, asking after it is ENOENT.
TEST(Proc, ProcessesAndPathsFollowALiveAndAGoneProcess) {
  // Writable arrays, because argv takes char pointers that are not const.
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/usr/bin/sleep", nullptr, nullptr, argv, environ), 0);
  std::vector<pid_t> pids;
  ASSERT_EQ(ListProcesses(&pids), 0);
  EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), child), pids.end());
  std::string path;
  // The exec may not have happened yet: until then the child is our image.
  for (int i = 0; i < 200 && (ProcessPath(child, &path) != 0 || path != "/usr/bin/sleep"); ++i)
    usleep(10000);
  // The loop above gives the child up to 200 times 10 ms, or 2 seconds, to become sleep, and this
  // check then reports the last path seen.
  EXPECT_EQ(path, "/usr/bin/sleep");
  std::vector<std::uint32_t> inodes;
  EXPECT_EQ(ProcessSockets(child, &inodes), 0);

  kill(child, SIGKILL);
  // Killing alone is not enough: until it is reaped, the dead child stays in the process table as
  // a zombie and would still be listed below.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(ProcessPath(child, &path), ENOENT);
  EXPECT_EQ(ProcessSockets(child, &inodes), ENOENT);
  ASSERT_EQ(ListProcesses(&pids), 0);
  EXPECT_EQ(std::find(pids.begin(), pids.end(), child), pids.end());
}

}  // namespace
}  // namespace tivane::platform::proc
