#pragma once

// The REALITY server connection handed to the inbound: the platform
// server's authenticated connection as a core stream connection.

#include <atomic>
#include <memory>
#include <optional>

#include "common/base/result.h"
#include "common/buf/io.h"
#include "common/net/address.h"
#include "common/net/conn.h"
#include "platform/tls/reality_server.h"
#include "transport/internet/reality/uconn.h"
#include "transport/internet/tls/context_stop.h"
#include "transport/internet/tls/net_transport.h"

namespace korrin::transport::internet::reality {

class Conn final : public common::net::Conn,
                   public common::net::HalfClosable,
                   public common::buf::Reader,
                   public common::buf::Writer {
 public:
  Conn(std::shared_ptr<common::net::Conn> raw, std::unique_ptr<tivane::platform::tls::RealityConn> conn)
      : raw_(std::move(raw)), conn_(std::move(conn)) {}

  io::IOResult Read(std::span<std::uint8_t> p) override;
  io::IOResult Write(std::span<const std::uint8_t> p) override;
  // Every whole record already received, opened into new buffers (waits
  // only when none is).
  common::buf::ReadResult ReadMultiBuffer() override;
  // The buffers' bytes as full records, sent with one system call.
  error WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  error Close() override;
  error CloseWrite() override;
  error Reset() override;
  common::net::SocketAddr LocalAddr() const override { return raw_->LocalAddr(); }
  common::net::SocketAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  error SetDeadline(common::clock::TimePoint t) override { return raw_->SetDeadline(t); }
  error SetReadDeadline(common::clock::TimePoint t) override { return raw_->SetReadDeadline(t); }
  error SetWriteDeadline(common::clock::TimePoint t) override { return raw_->SetWriteDeadline(t); }

  void SuppressCloseNotify() { suppress_close_notify_.store(true); }
  // The name the client asked for, as an address; none when it sent none.
  std::optional<common::net::Address> HandshakeAddress() const;
  tivane::platform::tls::RealityConn& reality() { return *conn_; }
  common::net::Conn& raw() { return *raw_; }

 private:
  std::shared_ptr<common::net::Conn> raw_;
  std::unique_ptr<tivane::platform::tls::RealityConn> conn_;
  std::atomic<bool> suppress_close_notify_{false};
};

// Serves one accepted raw connection: an authenticated client's Conn, or an
// error after the connection was relayed to the real site.
Result<std::shared_ptr<Conn>> Server(std::shared_ptr<common::net::Conn> raw,
                                     const std::shared_ptr<tivane::platform::tls::RealityServer>& server,
                                     const Context& ctx);

}  // namespace korrin::transport::internet::reality
