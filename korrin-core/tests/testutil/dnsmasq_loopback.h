#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dns/message.h"

namespace korrin::testutil {

// dnsmasq, a name server nobody here wrote, on 127.0.0.1 at an ephemeral
// port (no root needed), logging every query it gets:
//
//   host.example.test   A 192.0.2.8, AAAA 2001:db8::8
//   *.example.test      A 192.0.2.7
//   nx.test             NXDOMAIN
class DnsmasqLoopback {
 public:
  // A port free for both UDP and TCP on 127.0.0.1 a moment ago.
  static std::uint16_t FreePort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      int u = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
      getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
      int t = socket(AF_INET, SOCK_STREAM, 0);
      bool ok = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(t);
      close(u);
      if (ok) return ntohs(a.sin_port);
    }
    return 0;
  }

  // Null with the reason when dnsmasq is missing or does not answer. The
  // extra options come last; a --local-ttl among them replaces the 300 s.
  static std::unique_ptr<DnsmasqLoopback> Start(std::string* why, std::vector<std::string> extra = {}) {
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) {
      *why = "dnsmasq is missing";
      return nullptr;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::unique_ptr<DnsmasqLoopback> d(new DnsmasqLoopback(FreePort()));
      d->extra_ = extra;
      if (d->Spawn() && d->WaitUntilServing()) return d;
    }
    *why = "dnsmasq did not start";
    return nullptr;
  }

  ~DnsmasqLoopback() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unlink(log_.c_str());
  }

  std::uint16_t port() const { return port_; }

  // Ends the server: queries to its port are refused until Resume starts it
  // again on the same port (false when it does not come back).
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool Resume() { return Spawn() && WaitUntilServing(); }

  // "query[TYPE] name" for each query logged after the readiness probe.
  std::vector<std::string> Queries() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the log land
    std::ifstream f(log_);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(f, line)) {
      auto q = line.find("query[");
      if (q == std::string::npos) continue;
      std::string entry = line.substr(q, line.find(" from ", q) - q);
      if (entry.find("ready.probe") == std::string::npos) out.push_back(entry);
    }
    return out;
  }

 private:
  explicit DnsmasqLoopback(std::uint16_t port)
      : port_(port), log_("/tmp/korrin_dnsmasq_" + std::to_string(getpid()) + "_" + std::to_string(port) + ".log") {}

  bool Spawn() {
    std::vector<std::string> args = {"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                                     "--pid-file=", "--listen-address=127.0.0.1", "--bind-interfaces",
                                     "--port=" + std::to_string(port_), "--log-queries",
                                     "--log-facility=" + log_, "--local-ttl=300", "--local=/example.test/",
                                     "--address=/example.test/192.0.2.7",
                                     "--host-record=host.example.test,192.0.2.8,2001:db8::8",
                                     "--address=/nx.test/", "--address=/ready.probe/192.0.2.1",
                                     "--dns-forward-max=1000"};
    for (const std::string& e : extra_) {
      if (e.starts_with("--local-ttl=")) std::erase(args, std::string("--local-ttl=300"));  // dnsmasq takes it once
    }
    args.insert(args.end(), extra_.begin(), extra_.end());
    if (geteuid() == 0) args.push_back("--user=root");
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid_ > 0;
  }

  bool WaitUntilServing() {
    namespace pdns = tivane::platform::dns;
    auto q = *pdns::MakeQuery(1, *pdns::Name::Parse("ready.probe."), pdns::Type::kA).Pack();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    for (int i = 0; i < 50 && !ok; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      std::uint8_t b[512];
      ok = recv(fd, b, sizeof b, 0) > 0;
    }
    close(fd);
    return ok;
  }

  std::uint16_t port_;
  std::string log_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
};

}  // namespace korrin::testutil
