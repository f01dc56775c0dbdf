#pragma once

#include <atomic>
#include <memory>

#include "common/net/conn.h"
#include "platform/tls/transport.h"

namespace korrin::transport::internet::tls {

namespace ptls = tivane::platform::tls;

// The byte stream of a platform TLS client: a core connection. Shutdown
// wakes blocked calls (shutdown(2) where the connection has a descriptor,
// a deadline in the past otherwise) and never closes anything: the owner
// closes the connection once no thread can still be inside it.
class NetTransport final : public ptls::Transport {
 public:
  explicit NetTransport(std::shared_ptr<common::net::Conn> conn) : conn_(std::move(conn)) {}

  ptls::Result<size_t> Read(std::span<uint8_t> out) override;
  ptls::Status Write(std::span<const uint8_t> data) override;
  void SetDeadline(ptls::Deadline deadline) override;
  void Shutdown() override;
  ptls::Status CloseWrite() override;

  common::net::Conn& conn() const { return *conn_; }
  const std::shared_ptr<common::net::Conn>& shared_conn() const { return conn_; }
  bool shut() const { return shut_.load(); }

 private:
  ptls::Error Failure(const error& e) const;

  const std::shared_ptr<common::net::Conn> conn_;
  std::atomic<bool> shut_{false};
};

// The core error for a platform TLS failure: end of stream, deadline and
// closed connection keep their shared identities; others carry the text.
error FromTLS(const ptls::Error& e);

// shutdown(2) on the connection's descriptor, when it has one reachable;
// false otherwise.
bool ShutdownSocket(common::net::Conn& conn);

}  // namespace korrin::transport::internet::tls
