/*
 * Opens a listening UDP socket and turns its datagrams into queued packets. ListenUDP applies the
 * options, settles the address, opens the socket and starts the receive task. ReceiveLoop reads
 * each datagram into a fresh buffer, adds the original destination when asked to, and offers the
 * packet to PacketQueue, from which consumers take it with Recv or TryRecv. Closing the socket
 * fails the pending read, which ends the loop and closes the queue.
 */
#include "transport/internet/udp/hub.h"
#include "transport/internet/final_mask_hook.h"

#include <utility>

#include "common/buf/buffer.h"
#include "common/errors/errors.h"
#include "transport/internet/listener.h"
#include "transport/internet/socket_conn.h"
#include "transport/internet/udp/udp_msg.h"

namespace korrin::transport::internet::udp {

namespace errors = common::errors;
namespace net = common::net;
namespace buf = common::buf;

std::optional<Packet> PacketQueue::Recv() {
  tivane::platform::sync::MutexLock lock(mu_);
  ready_.wait(lock, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
  // Emptiness decides, not closed_: a queue closed with two packets left still gives out both, and
  // only the third call returns nothing.
  if (items_.empty()) return std::nullopt;
  Packet p = std::move(items_.front());
  items_.pop_front();
  return p;
}

std::optional<Packet> PacketQueue::TryRecv() {
  tivane::platform::sync::MutexLock lock(mu_);
  // Nothing is returned both for an open queue that is empty and for a closed one; the caller
  // cannot tell them apart here.
  if (items_.empty()) return std::nullopt;
  Packet p = std::move(items_.front());
  items_.pop_front();
  return p;
}

bool PacketQueue::TrySend(Packet p) {
  {
    tivane::platform::sync::MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(p));
  }
  // One packet can serve only one waiting reader, whereas Close wakes them all because each must
  // see the end. Notifying after the unlock spares the woken reader a wait on mu_.
  ready_.notify_one();
  return true;
}

void PacketQueue::Close() {
  {
    tivane::platform::sync::MutexLock lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

HubOption HubCapacity(std::size_t capacity) {
  return [capacity](Hub& h) { h.capacity_ = capacity; };
}

Hub::~Hub() {
  (void)Close();
  // receiver_ joins as it goes: the closed socket ends its read.
}

Result<std::size_t> Hub::WriteTo(std::span<const std::uint8_t> payload,
                                 const net::Destination& dest) {
  if (!dest.Address || !dest.Address.Family().IsIP()) {
    return error(errors::New("cannot send a datagram to ", dest.Address, ": not an IP address"));
  }
  net::SocketAddr to = net::IPSocketAddr(net::SocketAddr::Kind::UDP, dest.Address.IPView(),
                                         dest.Port.Value());
  io::IOResult r = conn_->WriteTo(payload, to);
  if (r.err) return r.err;
  return r.n;
}

net::SocketAddr Hub::Addr() const { return conn_->LocalAddr(); }

error Hub::Close() {
  if (conn_) (void)conn_->Close();  // none when ListenUDP failed
  return nullptr;
}

void Hub::Start() {
  // The capacity is fixed here, so options must have run before. The queue must exist before the
  // thread, which uses it without a check.
  cache_ = std::make_unique<PacketQueue>(capacity_);
  receiver_ = std::jthread([this] { ReceiveLoop(); });
}

void Hub::ReceiveLoop() {
  std::uint8_t side[kSideDataSize];
  // With raw null the loop reads through the connection itself; reading the descriptor beneath a
  // wrapping connection would bypass whatever the wrapper does to the datagram.
  RawConn* raw = system_socket_ ? SyscallConnOf(*conn_) : nullptr;
  const net::SocketAddr local = conn_->LocalAddr();
  for (;;) {
    buf::BufferPtr b = buf::New();
    // The buffer is opened to its full size to give the read room, then cut to what arrived: a
    // 1200-byte datagram leaves bytes 0 to 1200.
    b->Extend(buf::BufferSize);
    std::size_t n = 0, side_len = 0;
    net::SocketAddr from;
    error err;
    if (raw) {
      UDPMsg m = ReadUDPMsg(*raw, local, b->Bytes(), side);
      n = m.n;
      side_len = m.side_len;
      from = m.source;
      err = m.err;
    } else {
      net::ReadFromResult r = conn_->ReadFrom(b->Bytes());
      n = r.n;
      from = r.addr;
      err = r.err;
    }
    if (err) {
      errors::LogInfoInner(ctx_, err, "failed to read UDP msg");
      break;
    }
    b->Resize(0, static_cast<std::int32_t>(n));
    // An empty datagram is legal in UDP and does not mean the end, so it is skipped and the loop
    // goes on.
    if (b->IsEmpty()) continue;
    Packet p{std::move(b), net::DestinationFromAddr(from), {}};
    // side_len stays 0 on the ReadFrom path, so Target is left invalid there. A datagram whose
    // destination cannot be read is still queued.
    if (recv_orig_dest_ && side_len > 0) {
      p.Target = RetrieveOriginalDest({side, side_len});
      if (p.Target.IsValid()) {
        errors::LogDebug(ctx_, "UDP original destination: ", p.Target);
      } else {
        errors::LogInfo(ctx_, "failed to read UDP original destination");
      }
    }
    (void)cache_->TrySend(std::move(p));  // a full queue drops it
  }
  cache_->Close();
}

Result<std::shared_ptr<Hub>> ListenUDP(const Context& ctx, const net::Address& address,
                                       net::Port port,
                                       std::shared_ptr<const MemoryStreamConfig> settings,
                                       const std::vector<HubOption>& options) {
  if (!settings) return error(errors::New("stream settings are required to listen on UDP"));
  std::shared_ptr<Hub> hub(new Hub(ctx));
  for (const HubOption& o : options) o(*hub);
  net::Address ip = address;
  if (ip && ip.Family().IsDomain()) {
    if (ip.Domain() != "localhost") {
      return error(errors::New("domain address is not allowed for listening: ", ip.Domain()));
    }
    ip = net::LoopbackIPv4();
  }
  if (!ip) ip = net::UnspecifiedIPv4();
  const SocketConfig* sockopt = settings->SocketSettings.get();
  if (sockopt) hub->recv_orig_dest_ = sockopt->receive_original_dest_address();
  net::SocketAddr at = net::IPSocketAddr(net::SocketAddr::Kind::UDP, ip.IPView(), port.Value());
  // The mask, when set, opens the socket in place of the effective listener; sockopt is handed
  // over only on the latter path.
  auto pc = settings->FinalMask ? settings->FinalMask->ListenPacket(ctx, at)
                                : EffectiveListener().ListenPacket(ctx, at, sockopt);
  if (!pc.ok()) return pc.err();
  hub->conn_ = std::move(pc).value();
  errors::LogInfo(ctx, "listening UDP on ", ip, ":", port);
  if (RawConn* raw = SyscallConnOf(*hub->conn_)) {
    // A connection can expose a raw descriptor without being the plain socket type, so the type is
    // tested separately.
    hub->system_socket_ = dynamic_cast<SocketPacketConn*>(hub->conn_.get()) != nullptr;
    if (hub->recv_orig_dest_ && hub->system_socket_) {
      if (error e = EnableOriginalDest(*raw)) {
        errors::LogInfoInner(ctx, e, "failed to ask for original destinations");
      }
    }
  }
  // Last, because the receive task reads conn_ and both flags without a lock.
  hub->Start();
  return hub;
}

}  // namespace korrin::transport::internet::udp
