/*
 * Starts dnsmasq on a loopback port found at run time and holds the caller until it answers. Start
 * takes the port from FreePort, spawns the server, then asks it a question with dig until a reply
 * comes. The destructor stops and reaps the process, also when Start gives up waiting.
 */
#include "testutil/probe_spawn.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace tivane::engine::testing {

namespace {

// A port free for both UDP and TCP on 127.0.0.1 just now.
uint16_t FreePort() {
  // Port 0 lets the kernel pick a TCP port, and UDP then tries the same number while TCP still
  // holds it. A clash leads to a fresh pick, up to 20 times, and 0 means none was found.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = ntohs(a.sin_port);
      close(u);
    }
    close(t);
    if (port) return port;
  }
  return 0;
}

}  // namespace

std::unique_ptr<Dnsmasq> Dnsmasq::Start(const std::vector<std::string>& records, std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root";
    return nullptr;
  }
  if (std::system("command -v dnsmasq >/dev/null && command -v dig >/dev/null") != 0) {
    *why = "dnsmasq or dig is missing";
    return nullptr;
  }
  std::unique_ptr<Dnsmasq> d(new Dnsmasq());
  d->port_ = FreePort();
  // -k keeps dnsmasq in the foreground, so the spawned pid is the server's own, and /dev/null as
  // configuration keeps the machine's settings out.
  std::vector<std::string> argv = {"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--pid-file=",
                                   "--user=root", "--listen-address=127.0.0.1", "--bind-interfaces",
                                   "--port=" + std::to_string(d->port_)};
  argv.insert(argv.end(), records.begin(), records.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid;
  int rc = posix_spawnp(&pid, "dnsmasq", nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *why = "dnsmasq did not start";
    return nullptr;
  }
  d->pid_ = pid;
  const std::string probe = "dig +short +tries=1 +time=1 @127.0.0.1 -p " + std::to_string(d->port_) +
                            " probe.invalid >/dev/null 2>&1";
  // dig exits with 0 on any reply, NXDOMAIN too, so probe.invalid needs no record.
  for (int i = 0; i < 100; ++i) {
    if (std::system(probe.c_str()) == 0) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = "dnsmasq does not answer";
  return nullptr;
}

Dnsmasq::~Dnsmasq() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
}

}  // namespace tivane::engine::testing
