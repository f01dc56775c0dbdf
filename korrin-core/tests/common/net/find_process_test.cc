// Process lookup against real sockets: our own, and socat's as a process
// of its own (dual-stack and IPv6-only listeners, listeners sharing a port).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/net/find_process.h"

extern char** environ;

namespace korrin::common::net {
namespace {

using namespace std::chrono_literals;

int Socket4(bool reuse_addr = false, bool reuse_port = false) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (reuse_addr) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuse_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  return fd;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A listener on 127.0.0.1:port (0: any free port).
int Listen4(std::uint16_t port, bool reuse_addr = false, bool reuse_port = false) {
  int fd = Socket4(reuse_addr, reuse_port);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  EXPECT_EQ(listen(fd, 8), 0);
  return fd;
}

int Connect4(std::uint16_t port, bool reuse_addr = false) {
  int fd = Socket4(reuse_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

// A port nobody listens on, as a flow's target.
std::uint16_t FreePort() {
  int fd = Listen4(0);
  std::uint16_t p = LocalPort(fd);
  close(fd);
  return p;
}

// socat listening with the given address; killed with the object.
class Socat {
 public:
  explicit Socat(const std::string& listen) {
    std::vector<std::string> args = {"socat", "-u", listen, "/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, "/usr/bin/socat", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~Socat() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// The lookup once the owner shows up; socat binds a moment after its start.
Result<ProcessInfo> AwaitOwner(int pid, const std::string& src, std::uint16_t sport) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto r = FindProcess("tcp", src, sport, "", 0);
    if ((r.ok() && r->pid == pid) || std::chrono::steady_clock::now() > deadline) return r;
    std::this_thread::sleep_for(20ms);
  }
}

std::string Describe(const Result<ProcessInfo>& r) {
  return r.ok() ? "pid " + std::to_string(r->pid) + " " + r->path : r.err()->Error();
}

// A server's listener and the connection it accepted both sit on the
// server's port and match a flow from there to another port equally well:
// they are one process, so that process is the owner.
TEST(FindProcess, SocketsOfOneProcessAreNotAmbiguous) {
  int ls = Listen4(0);
  const std::uint16_t port = LocalPort(ls);
  int client = Connect4(port);
  int accepted = accept(ls, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const std::uint16_t other = FreePort();
  auto r = FindProcess("tcp", "127.0.0.1", port, "127.0.0.1", other);
  ASSERT_TRUE(r.ok()) << Describe(r);
  EXPECT_EQ(r->pid, getpid());
  EXPECT_EQ(r->name, "korrin_core_tests");
  close(accepted);
  close(client);
  close(ls);
}

// Two processes listening on one port (SO_REUSEPORT) both reach the same
// level for a flow to another port: that stays ambiguous.
TEST(FindProcess, TwoProcessesAtTheBestLevelAreAmbiguous) {
  int ls = Listen4(0, false, true);
  const std::uint16_t port = LocalPort(ls);
  Socat peer("TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseport=1");
  ASSERT_GT(peer.pid(), 0);
  // Ready once its socket is there: without a target both are exact.
  const std::uint16_t other = FreePort();
  const std::string want =
      "ambiguous process match for tcp connection from 127.0.0.1:" + std::to_string(port) +
      " to 127.0.0.1:" + std::to_string(other);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  Result<ProcessInfo> r = FindProcess("tcp", "127.0.0.1", port, "127.0.0.1", other);
  while (r.ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    r = FindProcess("tcp", "127.0.0.1", port, "127.0.0.1", other);
  }
  ASSERT_FALSE(r.ok()) << Describe(r);
  EXPECT_NE(r.err()->Error().find(want), std::string::npos) << r.err()->Error();
  close(ls);
}

// A connection we closed first lingers in TIME_WAIT, held by no process
// (inode 0), though it is an exact match for the flow it served. The
// listener that took its port over is the owner.
TEST(FindProcess, TimeWaitSocketsTakeNoPart) {
  int server = Listen4(0);
  const std::uint16_t server_port = LocalPort(server);
  // Another program's connection may take the port over meanwhile (the
  // kernel hands ports of closed connections out again): then try another.
  std::uint16_t client_port = 0;
  int reuse = -1;
  for (int attempt = 0; attempt < 20 && reuse < 0; ++attempt) {
    int client = Connect4(server_port, true);
    client_port = LocalPort(client);
    int accepted = accept(server, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    close(client);
    char c;
    EXPECT_EQ(read(accepted, &c, 1), 0);
    close(accepted);
    reuse = Socket4(true);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(client_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(reuse, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ASSERT_EQ(errno, EADDRINUSE) << std::strerror(errno);
      close(reuse);
      reuse = -1;
    }
  }
  ASSERT_GE(reuse, 0) << "no closed connection's port came free";
  ASSERT_EQ(listen(reuse, 8), 0);
  auto r = FindProcess("tcp", "127.0.0.1", client_port, "127.0.0.1", server_port);
  ASSERT_TRUE(r.ok()) << Describe(r);
  EXPECT_EQ(r->pid, getpid());
  close(reuse);
  close(server);
}

// An IPv6 listener carries IPv4 flows only when it is dual-stack; an
// IPv6-only one beside our IPv4 listener on the same port is no rival.
TEST(FindProcess, IPv6OnlySocketsCarryNoIPv4Flows) {
  struct Case {
    const char* name;
    bool v6only;
    bool ours_too;  // our own IPv4 listener on the port as well
    const char* source;
    bool want_socat;  // else ours, or none when !ours_too
  } cases[] = {
      {"dual-stack, IPv4 flow", false, false, "127.0.0.1", true},
      {"IPv6-only, IPv6 flow", true, true, "::1", true},
      {"IPv6-only, IPv4 flow", true, true, "127.0.0.1", false},
      {"IPv6-only alone, IPv4 flow", true, false, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ours = Listen4(0);
    const std::uint16_t port = LocalPort(ours);
    if (!c.ours_too) close(ours);
    Socat peer("TCP6-LISTEN:" + std::to_string(port) +
               ",bind=[::],ipv6only=" + (c.v6only ? "1" : "0"));
    ASSERT_GT(peer.pid(), 0);
    // Ready when its own flows find it.
    auto ready = AwaitOwner(peer.pid(), "::1", port);
    ASSERT_TRUE(ready.ok() && ready->pid == peer.pid()) << Describe(ready);
    const std::uint16_t other = FreePort();
    auto r = FindProcess("tcp", c.source, port, c.source, other);
    if (c.want_socat) {
      ASSERT_TRUE(r.ok()) << Describe(r);
      EXPECT_EQ(r->pid, peer.pid());
      EXPECT_EQ(r->name, "socat");
    } else if (c.ours_too) {
      ASSERT_TRUE(r.ok()) << Describe(r);
      EXPECT_EQ(r->pid, getpid());
    } else {
      ASSERT_FALSE(r.ok()) << Describe(r);
      EXPECT_NE(
          r.err()->Error().find("process not found for tcp connection from 127.0.0.1:" +
                                std::to_string(port) + " to 127.0.0.1:" + std::to_string(other)),
          std::string::npos)
          << r.err()->Error();
    }
    if (c.ours_too) close(ours);
  }
}

}  // namespace
}  // namespace korrin::common::net
