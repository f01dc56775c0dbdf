#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "common/errors/errors.h"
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
  // Through the descriptor's readiness when the connection is a plain socket.
  ptls::Status WaitReadable() override;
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

// The core code of each platform TLS failure: the one table between the
// TLS library's codes and the core's.
ErrorCode CodeOfTLS(ptls::Code code);

// The core error for a platform TLS failure, none for success: end of stream,
// deadline and closed connection are the shared io/net values; any other is
// an Error with prefix and the TLS text, the code of CodeOfTLS, and the
// directory of the code that called this.
error FromTLS(const ptls::Error& e, std::string_view prefix = "tls: ",
              common::errors::SourceLoc loc = common::errors::SourceLoc::current());

// shutdown(2) on the connection's descriptor, when it has one reachable;
// false otherwise.
bool ShutdownSocket(common::net::Conn& conn);

}  // namespace korrin::transport::internet::tls
