/*
 * Runs a real unbound resolver as a child process for tests, either over DNS over HTTPS or over
 * plain DNS. A fixture's constructor takes a port, writes a config file, spawns unbound on it and
 * then polls the port, so ready() has its final value once construction ends. The destructor stops
 * and reaps the child. Where /usr/sbin/unbound is not executable nothing is spawned and ready()
 * stays false, so a test has to look at ready() before it queries.
 */
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pki.h"
#include "testutil/dnsmasq_loopback.h"

namespace korrin::testutil {

// Tries a TCP connect up to 100 times with 50 ms between tries, so a server that does not come up
// costs about 5 seconds before the false.
inline bool WaitLoopbackPort(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Returns -1 when the pipe or the fork fails. A failed exec is not seen here: the child just exits
// with 127. args[0] must exist and be a path, since execv does not search PATH. With out_fd the
// caller owns the read end of the child's stdout.
inline pid_t Spawn(const std::vector<std::string>& args, int* out_fd = nullptr) {
  int p[2] = {-1, -1};
  if (out_fd && pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (out_fd) {
      dup2(p[1], 1);
      close(p[0]);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (out_fd) {
    // The parent has to drop its copy of the write end, or a reader of p[0] would not see end of
    // file when the child exits.
    close(p[1]);
    *out_fd = p[0];
  }
  return pid;
}

// The guard matters because kill() with 0 or -1 signals a whole group of processes, and pid_ is -1
// when nothing was spawned. The wait blocks until the child has exited.
inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// The names both unbound fixtures serve, after their own server lines.
inline const std::string kUnboundZone =
    "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
    "  do-not-query-localhost: yes\n  num-threads: 1\n"
    "  local-zone: \"example.test.\" static\n"
    "  local-data: \"host.example.test. 300 IN A 192.0.2.8\"\n"
    "  local-data: \"host.example.test. 300 IN AAAA 2001:db8::8\"\n"
    "  local-zone: \"nx.test.\" always_nxdomain\n"
    "remote-control:\n  control-enable: no\n";

// unbound serving DNS over HTTPS on 127.0.0.1 (an ephemeral port) at
// /dns-query, with the test CA's leaf, or cleartext HTTP/2 with h2c.
//   host.example.test  A 192.0.2.8, AAAA 2001:db8::8;  nx.test  NXDOMAIN
class UnboundDoH {
 public:
  // extra_zone: more unbound server lines (local-data) after the shared zone.
  UnboundDoH(const tivane::platform::tls::testing::TestPki& pki, bool h2c, const std::string& extra_zone = "")
      : port_(DnsmasqLoopback::FreePort()) {
    if (access("/usr/sbin/unbound", X_OK) != 0) return;
    // The shared zone is cut at "remote-control:" so that extra_zone still lands in the server
    // clause; appended at the end it would belong to remote-control.
    std::string conf = pki.dir.Write(std::string("unbound") + (h2c ? "-h2c" : "") + ".conf",
        "server:\n"
        "  interface: 127.0.0.1@" + std::to_string(port_) + "\n"
        "  https-port: " + std::to_string(port_) + "\n"
        "  http-endpoint: \"/dns-query\"\n" +
        (h2c ? "  http-notls-downstream: yes\n" : "") +
        "  tls-service-key: \"" + pki.key_path + "\"\n"
        "  tls-service-pem: \"" + pki.cert_path + "\"\n"
        "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
        "  directory: \"" + pki.dir.path() + "\"\n  use-syslog: no\n"
        "  logfile: \"" + pki.dir.path() + "/unbound.log\"\n  log-queries: yes\n"
        + kUnboundZone.substr(0, kUnboundZone.find("remote-control:")) + extra_zone +
        kUnboundZone.substr(kUnboundZone.find("remote-control:")));
    pid_ = Spawn({"/usr/sbin/unbound", "-d", "-c", conf});
    log_ = pki.dir.path() + "/unbound.log";
    ready_ = WaitLoopbackPort(port_);
  }
  ~UnboundDoH() { Stop(pid_); }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string URL(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/dns-query";
  }
  // Queries unbound logged for a name.
  int Logged(const std::string& name) const {
    // Gives a query that was just answered time to reach the log. The loop below counts lines
    // holding, for example, "host.example.test. A IN", so AAAA queries do not count and name is
    // passed without its final dot.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream f(log_);
    std::string line;
    int n = 0;
    while (std::getline(f, line)) n += line.find(name + ". A IN") != std::string::npos;
    return n;
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  std::string log_;
  bool ready_ = false;
};

// unbound serving plain DNS over UDP and TCP on 127.0.0.1 (an ephemeral
// port), with the same names as UnboundDoH.
class UnboundPlain {
 public:
  explicit UnboundPlain(const std::string& dir) : port_(DnsmasqLoopback::FreePort()) {
    if (access("/usr/sbin/unbound", X_OK) != 0) return;
    std::string conf = dir + "/unbound-plain.conf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before unbound reads it.
    std::ofstream(conf) << "server:\n"
        "  interface: 127.0.0.1@" + std::to_string(port_) + "\n"
        "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
        "  directory: \"" + dir + "\"\n  use-syslog: no\n"
        "  logfile: \"" + dir + "/unbound-plain.log\"\n  log-queries: yes\n"
        + kUnboundZone;
    pid_ = Spawn({"/usr/sbin/unbound", "-d", "-c", conf});
    ready_ = WaitLoopbackPort(port_);
  }
  ~UnboundPlain() { Stop(pid_); }
  // A copy would hold the same pid_, and both destructors would signal and wait for it.
  UnboundPlain(const UnboundPlain&) = delete;
  UnboundPlain& operator=(const UnboundPlain&) = delete;
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace korrin::testutil
