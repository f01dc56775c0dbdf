#pragma once

// The first bytes a real client (curl, openssl s_client) sends to a loopback
// listener of ours. The client is started in the background with the port
// put in place of every "{port}" of its command line, and is killed once
// enough bytes arrived (or after the timeout).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testutil/socket_conn.h"

extern char** environ;

namespace korrin::testutil {

// Reads until done(bytes) holds, the client closes, or the timeout passes.
inline std::vector<std::uint8_t> CaptureFirstBytes(
    std::vector<std::string> argv, const std::function<bool(const std::vector<std::uint8_t>&)>& done,
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  TcpListener listener;
  const std::string port = std::to_string(listener.port());
  for (auto& a : argv) {
    for (std::size_t at; (at = a.find("{port}")) != std::string::npos;) a.replace(at, 6, port);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  std::vector<std::uint8_t> got;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid > 0) {
    int fd = listener.AcceptFd();
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (fd >= 0 && !done(got)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t chunk[4096];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
    if (fd >= 0) close(fd);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return got;
}

}  // namespace korrin::testutil
