#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/address.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "common/net/packet_conn.h"
#include "platform/sync/sync.h"
#include "transport/internet/config.pb.h"
#include "transport/internet/raw_conn.h"

namespace korrin::transport::internet {

namespace net = common::net;
namespace clock = common::clock;

// Opens the operating-system sockets of outbound connections.
class SystemDialer {
 public:
  virtual ~SystemDialer() = default;
  // A fixed destination IP, none here.
  virtual net::Address DestIpAddress() = 0;
  // source: the local address to bind, none for any; settings may be null.
  // TCP and Unix give a connected stream; UDP a DialedPacketConn.
  virtual Result<std::shared_ptr<net::Conn>> Dial(const Context& ctx, const net::Address& source,
                                                  const net::Destination& dest,
                                                  const SocketConfig* settings) = 0;
};

// What a UDP dial returns: the unconnected datagram socket with its fixed
// peer (net::PacketConnWrapper), seen as a connection so that every dial
// returns one type. Callers that want datagrams take Wrapper().
// Its descriptor: SyscallConnOf(*Wrapper()->PacketConn).
class DialedPacketConn final : public net::Conn {
 public:
  explicit DialedPacketConn(std::shared_ptr<net::PacketConnWrapper> w) : w_(std::move(w)) {}
  const std::shared_ptr<net::PacketConnWrapper>& Wrapper() const { return w_; }

  io::IOResult Read(std::span<std::uint8_t> p) override { return w_->Read(p); }
  io::IOResult Write(std::span<const std::uint8_t> p) override { return w_->Write(p); }
  error Close() override { return w_->Close(); }
  net::SocketAddr LocalAddr() const override { return w_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return w_->RemoteAddr(); }
  error SetDeadline(clock::TimePoint t) override { return w_->SetDeadline(t); }
  error SetReadDeadline(clock::TimePoint t) override { return w_->SetReadDeadline(t); }
  error SetWriteDeadline(clock::TimePoint t) override { return w_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<net::PacketConnWrapper> w_;
};

// Runs on every outbound socket before it connects (or binds, for UDP):
// the socket's network name ("tcp4", "tcp6", "udp4", "udp6"), the
// destination's text and the descriptor. Must be safe to call from several
// threads at once.
using DialerController =
    std::function<error(std::string_view network, std::string_view address, RawConn& raw)>;

// An ordered list of dialer controllers that only grows. A dial takes one
// snapshot, so an append never disturbs a dial in progress.
class DialerControllerList {
 public:
  // "nil listener controller" for an empty function.
  error Register(DialerController controller);
  std::shared_ptr<const std::vector<DialerController>> Snapshot() const;

 private:
  mutable tivane::platform::sync::Mutex mu_;
  std::shared_ptr<const std::vector<DialerController>> list_ GUARDED_BY(mu_) =
      std::make_shared<const std::vector<DialerController>>();
};

// The process's controllers, the ones RegisterDialerController appends to.
DialerControllerList& ProcessDialerControllers();

// The system's sockets with the socket options of the settings and the
// registered dialer controllers. TCP connects time out after 16 s, and the
// context ends a connect in progress at once.
class DefaultSystemDialer final : public SystemDialer {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{16};

  // Connect deadlines and the deadlines of the connections made here are
  // measured on clk; controllers run from the given list.
  explicit DefaultSystemDialer(clock::Clock& clk = clock::System(),
                               DialerControllerList& controllers = ProcessDialerControllers())
      : clock_(clk), controllers_(controllers) {}
  net::Address DestIpAddress() override { return {}; }
  Result<std::shared_ptr<net::Conn>> Dial(const Context& ctx, const net::Address& source,
                                          const net::Destination& dest,
                                          const SocketConfig* settings) override;

 private:
  clock::Clock& clock_;
  DialerControllerList& controllers_;
};

// The process-wide system dialer: a DefaultSystemDialer on the system clock
// and the process's controllers.
SystemDialer& EffectiveSystemDialer();

// "nil listener controller" for an empty function. Meant for start-up,
// before outbound traffic flows; a dial sees the list as it was when it began.
error RegisterDialerController(DialerController controller);

// The controllers registered so far, in registration order.
std::shared_ptr<const std::vector<DialerController>> DialerControllersSnapshot();

}  // namespace korrin::transport::internet
