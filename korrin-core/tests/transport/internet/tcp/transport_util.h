#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "transport/internet/dialer.h"

namespace korrin::transport::internet::testing {

// Dials through the transport until the peer listens (a spawned peer
// takes a moment to start).
inline Result<std::shared_ptr<net::Conn>> DialTransportWhenUp(
    const net::Destination& d, std::shared_ptr<const MemoryStreamConfig> s) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto c = internet::Dial(Context(), d, s);
    if (c.ok() || std::chrono::steady_clock::now() > until) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace korrin::transport::internet::testing
