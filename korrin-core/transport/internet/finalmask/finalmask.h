#pragma once

// Final masks: chains of transformations placed right on a transport's raw
// sockets, below every security layer. A mask kind implements TCPMask or
// UDPMask and, optionally, one capability below. No kind ships here; the
// chaining rules are what this package gives.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/base/result.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "common/net/packet_conn.h"
#include "common/net/socket_addr.h"
#include "transport/internet/final_mask_hook.h"
#include "transport/internet/socket_listener.h"

namespace korrin::transport::internet::finalmask {

namespace net = common::net;

// The raw dials bound to the chain's context, for masks that open further
// connections. DialUDP gives a stream-like connection over the datagrams.
struct Dialer {
  std::function<Result<std::shared_ptr<net::Conn>>(const net::Destination&)> DialTCP;
  std::function<Result<std::shared_ptr<net::Conn>>(const net::Destination&)> DialUDP;
};

// The raw listens, bound the same way.
struct ListenConfig {
  std::function<Result<std::shared_ptr<StreamListener>>(const net::SocketAddr&)> Listen;
  std::function<Result<std::shared_ptr<net::PacketConn>>(const net::SocketAddr&)> ListenPacket;
};

class TCPMask : public internet::TCPMask {
 public:
  // connection is null for a HandleDial mask at the first place.
  virtual Result<std::shared_ptr<net::Conn>> WrapConnClient(std::shared_ptr<net::Conn> connection,
                                                            const net::Destination& destination,
                                                            const Dialer& dialer) = 0;
  virtual Result<std::shared_ptr<net::Conn>> WrapConnServer(std::shared_ptr<net::Conn> connection) = 0;
};

class UDPMask : public internet::UDPMask {
 public:
  // All three are null when a HeaderConn mask is asked for its header
  // object; connection alone is null for a HandleDial mask at the first place.
  virtual Result<std::shared_ptr<net::PacketConn>> WrapPacketConnClient(std::shared_ptr<net::PacketConn> connection,
                                                                        const net::Destination* destination,
                                                                        const Dialer* dialer) = 0;
  virtual Result<std::shared_ptr<net::PacketConn>> WrapPacketConnServer(std::shared_ptr<net::PacketConn> connection,
                                                                        const net::SocketAddr* address,
                                                                        const ListenConfig* listen) = 0;
};

// Capabilities, as further base classes of a mask kind.
// Opens its connection itself; allowed at the first place of a chain only.
class HandleDial {
 public:
  virtual ~HandleDial() = default;
};
// The same for UDP listening.
class HandleListen {
 public:
  virtual ~HandleListen() = default;
};
// A UDP mask that is a fixed-size datagram header: its header object (the
// wrap of no connection) must implement Header.
class HeaderConn {
 public:
  virtual ~HeaderConn() = default;
};
// A TCP mask that wraps the listening socket itself.
class ListenMask {
 public:
  virtual ~ListenMask() = default;
  virtual Result<std::shared_ptr<StreamListener>> Listen(std::shared_ptr<StreamListener> listener) = 0;
};

// The header object of a HeaderConn mask.
class Header {
 public:
  virtual ~Header() = default;
  virtual std::size_t Size() const = 0;
  // region: Size() bytes for the header, then the content. Writes the header
  // and returns the new content length (from the region's start).
  virtual Result<std::size_t> WriteHeader(std::span<std::uint8_t> region) = 0;
  // view: a datagram from this header on. Checks the header and returns the
  // length of what follows it.
  virtual Result<std::size_t> ReadHeader(std::span<const std::uint8_t> view) = 0;
};

// Implemented by masked stream connections.
class TcpMaskConn {
 public:
  virtual ~TcpMaskConn() = default;
  virtual std::shared_ptr<net::Conn> RawConn() const = 0;
  // Whether splicing may pass through to RawConn.
  virtual bool Splice() const = 0;
};

// The largest datagram a header stack works on.
inline constexpr std::size_t kHeaderBufferSize = 4096;

class FinalMask final : public internet::FinalMask {
 public:
  // Both lists as configured; the chain runs the other way, so that the last
  // configured mask sits next to the socket.
  FinalMask(std::vector<std::shared_ptr<TCPMask>> tcpMasks, std::vector<std::shared_ptr<UDPMask>> udpMasks,
            MaskSockets sockets);

  Result<std::shared_ptr<net::Conn>> DialTCP(const Context& ctx, const net::Destination& dest) const override;
  Result<std::shared_ptr<StreamListener>> Listen(const Context& ctx, const net::SocketAddr& address) const override;
  Result<std::shared_ptr<net::Conn>> DialUDP(const Context& ctx, const net::Destination& dest) const override;
  Result<std::shared_ptr<net::PacketConn>> ListenPacket(const Context& ctx,
                                                        const net::SocketAddr& address) const override;

 private:
  Dialer DialerFor(const Context& ctx) const;
  ListenConfig ListenConfigFor(const Context& ctx) const;
  // The UDP walk shared by dial and listen.
  template <class Wrap>
  Result<std::shared_ptr<net::PacketConn>> WrapPackets(std::shared_ptr<net::PacketConn> conn, Wrap wrap) const;

  std::vector<std::shared_ptr<TCPMask>> tcpMasks_;
  std::vector<std::shared_ptr<UDPMask>> udpMasks_;
  MaskSockets sockets_;
};

std::shared_ptr<FinalMask> NewFinalMask(std::vector<std::shared_ptr<TCPMask>> tcpMasks,
                                        std::vector<std::shared_ptr<UDPMask>> udpMasks, MaskSockets sockets);

// Accepted connections get the masks' server wraps, in order.
class TCPListener final : public StreamListener {
 public:
  TCPListener(std::shared_ptr<StreamListener> listener, std::vector<std::shared_ptr<TCPMask>> masks)
      : listener_(std::move(listener)), masks_(std::move(masks)) {}
  Result<std::shared_ptr<net::Conn>> Accept() override;
  error Close() override { return listener_->Close(); }
  net::SocketAddr Addr() const override { return listener_->Addr(); }

 private:
  std::shared_ptr<StreamListener> listener_;
  std::vector<std::shared_ptr<TCPMask>> masks_;
};

// One run of header masks over a packet connection: headers are written
// backwards in front of the payload and read forwards, in one pooled buffer.
class headerManagerConn final : public net::PacketConn {
 public:
  headerManagerConn(std::shared_ptr<net::PacketConn> conn, std::vector<std::size_t> sizes,
                    std::vector<std::shared_ptr<Header>> conns);
  net::ReadFromResult ReadFrom(std::span<std::uint8_t> p) override;
  io::IOResult WriteTo(std::span<const std::uint8_t> p, const net::SocketAddr& addr) override;
  error Close() override { return conn_->Close(); }
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  error SetDeadline(common::clock::TimePoint t) override { return conn_->SetDeadline(t); }
  error SetReadDeadline(common::clock::TimePoint t) override { return conn_->SetReadDeadline(t); }
  error SetWriteDeadline(common::clock::TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<net::PacketConn> conn_;
  std::vector<std::size_t> sizes_;
  std::vector<std::shared_ptr<Header>> conns_;
  std::size_t total_ = 0;
};

// The connection below every masked layer that allows splicing.
std::shared_ptr<net::Conn> UnwrapTcpMask(std::shared_ptr<net::Conn> connection);

}  // namespace korrin::transport::internet::finalmask
