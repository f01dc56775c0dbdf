#pragma once

// A listening loopback TCP socket whose accepted connections become
// SocketTransports, for tests that run our server side.

#include <memory>

#include "platform/tls/transport.h"

namespace tivane::platform::tls::testing {

class LoopbackListener {
 public:
  LoopbackListener();  // throws when it cannot listen
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // Blocks for the next connection; null once Stop ran or after the timeout.
  std::unique_ptr<SocketTransport> Accept(int timeout_ms = 10000);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tivane::platform::tls::testing
