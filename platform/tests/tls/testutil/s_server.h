#pragma once

// `openssl s_server` on a free loopback port, as the peer nobody here wrote.
// The process is killed and reaped when the object goes away.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tivane::platform::tls::testing {

class SServer {
 public:
  // Starts s_server with these arguments plus -accept; waits until it listens.
  // Throws when it does not start.
  static std::unique_ptr<SServer> Start(const std::vector<std::string>& args, const std::string& workdir);
  ~SServer();

  uint16_t port() const { return port_; }
  // Writes to the server's standard input (its console commands and data).
  void Send(const std::string& text);
  // What the server printed so far.
  std::string Output() const;
  // Waits until the output contains `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  SServer() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  uint16_t port_ = 0;
  std::string out_path_;
};

uint16_t FreePort();

}  // namespace tivane::platform::tls::testing
