#pragma once

// The platform TLS code runs over a core stream connection through this
// adapter, and its errors come back as core errors.

#include <memory>

#include "common/context/context.h"
#include "common/net/conn.h"
#include "platform/tls/error.h"
#include "platform/tls/transport.h"
#include "transport/internet/tls/context_stop.h"

namespace korrin::transport::internet::reality {

class ConnTransport final : public tivane::platform::tls::Transport {
 public:
  explicit ConnTransport(std::shared_ptr<common::net::Conn> conn) : conn_(std::move(conn)) {}
  tivane::platform::tls::Result<size_t> Read(std::span<uint8_t> out) override;
  tivane::platform::tls::Status Write(std::span<const uint8_t> data) override;
  void SetDeadline(tivane::platform::tls::Deadline deadline) override;
  // Closes the core connection: that wakes blocked calls, and it releases
  // the socket only after they left.
  void Shutdown() override;
  tivane::platform::tls::Status CloseWrite() override;
  common::net::Conn& conn() { return *conn_; }

 private:
  std::shared_ptr<common::net::Conn> conn_;
};

// A core error for a TLS failure.
error FromTls(const tivane::platform::tls::Error& e);

// The handshakes stop when their context ends, as the TLS ones do.
using tls::ContextStop;

}  // namespace korrin::transport::internet::reality
