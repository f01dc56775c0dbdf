#pragma once

#include <memory>

#include "common/net/conn.h"
#include "common/net/packet_conn.h"

namespace korrin::transport::internet {

namespace net = common::net;
namespace clock = common::clock;

// A datagram view of a stream connection, for datagram flows sent through a
// dialer proxy: each read is one "datagram" from the stream's peer (as a UDP
// address), each write goes to the stream whatever the address.
class FakePacketConn final : public net::PacketConn {
 public:
  explicit FakePacketConn(std::shared_ptr<net::Conn> conn) : conn_(std::move(conn)) {}

  net::ReadFromResult ReadFrom(std::span<std::uint8_t> p) override;
  io::IOResult WriteTo(std::span<const std::uint8_t> p, const net::SocketAddr&) override {
    return conn_->Write(p);
  }
  // UDP 0.0.0.0 port 0.
  net::SocketAddr LocalAddr() const override;
  error Close() override { return conn_->Close(); }
  error SetDeadline(clock::TimePoint t) override { return conn_->SetDeadline(t); }
  error SetReadDeadline(clock::TimePoint t) override { return conn_->SetReadDeadline(t); }
  error SetWriteDeadline(clock::TimePoint t) override { return conn_->SetWriteDeadline(t); }

  io::IOResult Read(std::span<std::uint8_t> p) { return conn_->Read(p); }
  io::IOResult Write(std::span<const std::uint8_t> p) { return conn_->Write(p); }
  net::SocketAddr RemoteAddr() const { return conn_->RemoteAddr(); }

 private:
  std::shared_ptr<net::Conn> conn_;
};

}  // namespace korrin::transport::internet
