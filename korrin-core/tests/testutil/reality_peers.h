#pragma once

// Helpers of the REALITY tests: key pairs, hex, child processes (python3,
// openssl, nginx) and a folder that is removed even when a test fails.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/net/conn.h"
#include "common/net/destination.h"
#include "transport/internet/reality/config.pb.h"

namespace korrin::testutil {

// A client configuration as the engine makes it: spider_x "/", ten zero bounds.
transport::internet::reality::Config RealityClientConfig(const std::array<uint8_t, 32>& public_key,
                                                         std::span<const uint8_t> short_id,
                                                         const std::string& server_name,
                                                         const std::string& fingerprint = "");
common::net::Destination LoopbackDest(uint16_t port);
// A test socket connection to 127.0.0.1:port.
std::shared_ptr<common::net::Conn> ConnectLoopback(uint16_t port);

std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>> KeyPair();  // X25519 private, public
std::string Hex(std::span<const uint8_t> b);
// Runs a shell command and returns its standard output.
std::string RunCommand(const std::string& cmd);
// A file of tests/transport/internet/reality/data.
std::string DataPath(const std::string& name);

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

// A process started with /bin/sh -c; killed and reaped on destruction.
class Child {
 public:
  explicit Child(const std::string& cmd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// Waits until something accepts connections on 127.0.0.1:port.
bool WaitListening(uint16_t port, int timeout_ms = 10000);
uint16_t UnusedPort();

}  // namespace korrin::testutil
