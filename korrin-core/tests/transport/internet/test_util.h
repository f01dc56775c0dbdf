#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/address.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "transport/internet/config.h"
#include "transport/internet/listener.h"
#include "transport/internet/system_dialer.h"

extern char** environ;

namespace korrin::transport::internet::testing {

using namespace std::chrono_literals;

// The TCP transport registers "tcp" in the full program; tests stand in a
// message of their own when it is not there.
inline void EnsureTCPCreator() {
  (void)RegisterProtocolConfigCreator(
      "tcp", [] { return std::make_unique<HappyEyeballsConfig>(); });
}

inline std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Descriptors open in this process.
inline int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Open sockets and anonymous inodes (eventfds, epolls) of this process: what a
// dial may create. Files the sanitizer runtime or another thread of a shared
// test process opens for a moment (/proc, pipes) are not counted.
inline int OpenSocketFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char link[64];
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t len = readlink(path.c_str(), link, sizeof link - 1);
      if (len <= 0) continue;
      std::string_view target(link, static_cast<std::size_t>(len));
      if (target.starts_with("socket:") || target.starts_with("anon_inode:")) ++n;
    }
    closedir(d);
  }
  return n;
}

// Whether a descriptor number is open.
inline bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Reads exactly n bytes; what came when the stream ended first.
inline std::string ReadN(net::Conn& c, std::size_t n) {
  std::string out(n, '\0');
  io::IOResult r = io::ReadFull(c, {reinterpret_cast<std::uint8_t*>(out.data()), n});
  EXPECT_EQ(r.err, nullptr) << r.err->Error();
  out.resize(r.n);
  return out;
}

// One line without its newline (at most 200 bytes); what came before an error.
inline std::string ReadLine(net::Conn& c) {
  std::string out;
  std::uint8_t b;
  while (out.size() < 200) {
    io::IOResult r = c.Read({&b, 1});
    if (r.err || b == '\n') break;
    out += static_cast<char>(b);
  }
  return out;
}

// A listener on 127.0.0.1, port chosen by the kernel.
inline std::shared_ptr<StreamListener> LoopbackListener(const SocketConfig* s = nullptr) {
  net::SocketAddr a =
      net::IPSocketAddr(net::SocketAddr::Kind::TCP, net::LoopbackIPv4().IPView(), 0);
  auto l = EffectiveListener().Listen(Context(), a, s);
  EXPECT_TRUE(l.ok()) << l.err()->Error();
  return l.ok() ? *l : nullptr;
}

inline net::Destination TCPDest(const net::SocketAddr& a) {
  return {net::IPAddress(a.IP()), net::Port(a.Port()), net::TCP};
}

// Runs a program to its end; its exit status, -1 when it could not run.
inline int RunProgram(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Generous bound for anything that should happen "at once".
inline constexpr auto kPrompt = 10s;

template <class T>
bool Ready(std::future<T>& f, std::chrono::milliseconds within = kPrompt) {
  return f.wait_for(within) == std::future_status::ready;
}

}  // namespace korrin::transport::internet::testing
