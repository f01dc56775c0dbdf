#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/base/error_value.h"
#include "common/clock/clock.h"
#include "common/io/io.h"
#include "common/net/socket_addr.h"

namespace korrin::common::net {

struct ReadFromResult {
  std::size_t n = 0;
  SocketAddr addr;  // the sender
  error err;
};

// A datagram socket: the interface the system dialer's UDP sockets implement.
// Calls may come from several threads at once (one reader, one writer and a
// closer is the usual pattern). Close wakes a blocked ReadFrom, which then
// returns an error; the descriptor is released only after every call inside
// it has left. Deadlines are steady-clock points; TimePoint{} clears one, and
// a call past its deadline fails instead of blocking.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram into p; a longer datagram is cut to p's size.
  virtual ReadFromResult ReadFrom(std::span<std::uint8_t> p) = 0;
  // p as one datagram to addr.
  virtual io::IOResult WriteTo(std::span<const std::uint8_t> p, const SocketAddr& addr) = 0;
  virtual error Close() = 0;
  virtual SocketAddr LocalAddr() const = 0;
  virtual error SetDeadline(clock::TimePoint t) = 0;
  virtual error SetReadDeadline(clock::TimePoint t) = 0;
  virtual error SetWriteDeadline(clock::TimePoint t) = 0;
};

// A datagram socket with one fixed peer used as a connection: Write sends one
// datagram to Dest, Read takes one datagram from anyone and drops the
// sender's address. Read returns 0 bytes
// and no error for an empty datagram.
class PacketConnWrapper final : public io::Reader, public io::Writer {
 public:
  PacketConnWrapper(std::shared_ptr<net::PacketConn> conn, SocketAddr dest)
      : PacketConn(std::move(conn)), Dest(std::move(dest)) {}

  io::IOResult Read(std::span<std::uint8_t> p) override;
  io::IOResult Write(std::span<const std::uint8_t> p) override;
  const SocketAddr& RemoteAddr() const { return Dest; }

  // Passed to the socket unchanged.
  error Close() { return PacketConn->Close(); }
  SocketAddr LocalAddr() const { return PacketConn->LocalAddr(); }
  ReadFromResult ReadFrom(std::span<std::uint8_t> p) { return PacketConn->ReadFrom(p); }
  io::IOResult WriteTo(std::span<const std::uint8_t> p, const SocketAddr& addr) {
    return PacketConn->WriteTo(p, addr);
  }
  error SetDeadline(clock::TimePoint t) { return PacketConn->SetDeadline(t); }
  error SetReadDeadline(clock::TimePoint t) { return PacketConn->SetReadDeadline(t); }
  error SetWriteDeadline(clock::TimePoint t) { return PacketConn->SetWriteDeadline(t); }

  std::shared_ptr<net::PacketConn> PacketConn;
  SocketAddr Dest;
};

}  // namespace korrin::common::net
