/*
 * Wraps a transport's raw sockets in a chain of masks and carries datagram headers through it. A
 * dial starts from one raw connection, or from none when the first mask opens its own, and passes
 * it from mask to mask, each result being the input of the next. Stream listening puts most of the
 * wrapping off until Accept, while packet listening shares its walk with the UDP dial.
 * Neighbouring header masks are folded into one headerManagerConn, which handles all their headers
 * in a single buffer. A static initializer registers the builder through which the stream settings
 * reach this code.
 */
#include "transport/internet/finalmask/finalmask.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <typeinfo>

#include "common/bytespool/pool.h"
#include "common/common.h"
#include "common/errors/errors.h"
#include "transport/internet/system_dialer.h"

namespace korrin::transport::internet::finalmask {
namespace {

namespace errors = common::errors;

template <class T>
std::string KindName(const T& mask) {
  // For a polymorphic object typeid gives the concrete kind, not the base class. The demangled
  // string comes from malloc, hence free below; when demangling fails the raw name is used.
  const char* raw = typeid(mask).name();
  int status = 0;
  char* nice = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string out = status == 0 && nice ? nice : raw;
  std::free(nice);
  return out;
}

// A mask with the capability anywhere but the first place.
template <class Capability, class Mask>
error CheckFirstOnly(const std::vector<std::shared_ptr<Mask>>& masks) {
  // Indexes are chain places, not configured ones: masks configured as A, B, C are held as C, B,
  // A, so a misplaced A is reported as index 2.
  for (size_t i = 1; i < masks.size(); ++i) {
    if (dynamic_cast<Capability*>(masks[i].get())) return errors::New("incorrect index: ", i, " ", KindName(*masks[i]));
  }
  return nullptr;
}

// The raw and the masked UDP dial both end here, so callers get the same kind of connection with
// or without masks.
std::shared_ptr<net::Conn> StreamOver(std::shared_ptr<net::PacketConn> pc, net::SocketAddr remote) {
  return std::make_shared<DialedPacketConn>(std::make_shared<net::PacketConnWrapper>(std::move(pc), std::move(remote)));
}

// A pooled block of at least the header buffer's size, handed back on every path.
struct PooledBlock {
  common::bytespool::Block b = common::bytespool::Alloc(static_cast<std::int32_t>(kHeaderBufferSize));
  ~PooledBlock() { common::bytespool::Free(b); }
  std::span<std::uint8_t> bytes() const { return b.bytes().first(kHeaderBufferSize); }
};

}  // namespace

// Reversing here lets the loops below simply run from the socket outward: index 0 is the mask next
// to the socket.
FinalMask::FinalMask(std::vector<std::shared_ptr<TCPMask>> tcpMasks, std::vector<std::shared_ptr<UDPMask>> udpMasks,
                     MaskSockets sockets)
    : tcpMasks_(tcpMasks.rbegin(), tcpMasks.rend()),
      udpMasks_(udpMasks.rbegin(), udpMasks.rend()),
      sockets_(std::move(sockets)) {}

std::shared_ptr<FinalMask> NewFinalMask(std::vector<std::shared_ptr<TCPMask>> tcpMasks,
                                        std::vector<std::shared_ptr<UDPMask>> udpMasks, MaskSockets sockets) {
  return std::make_shared<FinalMask>(std::move(tcpMasks), std::move(udpMasks), std::move(sockets));
}

// The closures hold copies of ctx and of the socket operations, not this object, so a mask may
// copy the Dialer and use it later. They reach the raw sockets directly, so a mask that dials does
// not re-enter the chain.
Dialer FinalMask::DialerFor(const Context& ctx) const {
  Dialer d;
  d.DialTCP = [ctx, s = sockets_](const net::Destination& dest) { return s.dialTCP(ctx, dest); };
  d.DialUDP = [ctx, s = sockets_](const net::Destination& dest) -> Result<std::shared_ptr<net::Conn>> {
    auto got = s.dialUDP(ctx, dest);
    if (!got.ok()) return got.err();
    return StreamOver(std::move(got->first), std::move(got->second));
  };
  return d;
}

ListenConfig FinalMask::ListenConfigFor(const Context& ctx) const {
  ListenConfig l;
  l.Listen = [ctx, s = sockets_](const net::SocketAddr& a) { return s.listen(ctx, a); };
  l.ListenPacket = [ctx, s = sockets_](const net::SocketAddr& a) { return s.listenPacket(ctx, a); };
  return l;
}

Result<std::shared_ptr<net::Conn>> FinalMask::DialTCP(const Context& ctx, const net::Destination& dest) const {
  if (tcpMasks_.empty()) return sockets_.dialTCP(ctx, dest);
  // Checked before the raw dial, so a misplaced mask is refused without opening a connection.
  if (error e = CheckFirstOnly<HandleDial>(tcpMasks_)) return e;
  std::shared_ptr<net::Conn> conn;
  if (!dynamic_cast<HandleDial*>(tcpMasks_[0].get())) {
    auto raw = sockets_.dialTCP(ctx, dest);
    if (!raw.ok()) return raw.err();
    conn = std::move(raw).value();
  }
  Dialer dialer = DialerFor(ctx);
  for (const auto& mask : tcpMasks_) {
    auto next = mask->WrapConnClient(conn, dest, dialer);
    if (!next.ok()) {
      // conn is still the last layer that was built, so it is the one to close; it is null only if
      // the first mask was to open the connection itself.
      if (conn) (void)conn->Close();
      return next.err();
    }
    conn = std::move(next).value();
  }
  return conn;
}

Result<std::shared_ptr<StreamListener>> FinalMask::Listen(const Context& ctx, const net::SocketAddr& address) const {
  if (tcpMasks_.empty()) return sockets_.listen(ctx, address);
  auto raw = sockets_.listen(ctx, address);
  if (!raw.ok()) return raw.err();
  std::shared_ptr<StreamListener> listener = std::move(raw).value();
  size_t start = 0;
  for (size_t i = 0; i < tcpMasks_.size(); ++i) {
    // A ListenMask splits the chain, since it needs a listener whose connections already went
    // through the masks before it. With chain A, L, B the raw listener is wrapped in a TCPListener
    // for A, L.Listen takes that, and B goes into a second TCPListener after the loop.
    // WrapConnServer is not called on L from here.
    auto* wraps = dynamic_cast<ListenMask*>(tcpMasks_[i].get());
    if (!wraps) continue;
    std::shared_ptr<StreamListener> below = listener;
    // No masks are pending when i equals start, so the listener is handed over without an empty
    // layer.
    if (i != start) {
      below = std::make_shared<TCPListener>(
          listener, std::vector<std::shared_ptr<TCPMask>>(tcpMasks_.begin() + static_cast<long>(start),
                                                          tcpMasks_.begin() + static_cast<long>(i)));
    }
    auto next = wraps->Listen(below);
    if (!next.ok()) {
      (void)below->Close();
      return next.err();
    }
    listener = std::move(next).value();
    start = i + 1;
  }
  if (start < tcpMasks_.size()) {
    listener = std::make_shared<TCPListener>(
        listener, std::vector<std::shared_ptr<TCPMask>>(tcpMasks_.begin() + static_cast<long>(start), tcpMasks_.end()));
  }
  return listener;
}

// A mask that fails closes only the accepted connection; the listener stays open, and the error
// comes back the same way as a failed accept.
Result<std::shared_ptr<net::Conn>> TCPListener::Accept() {
  auto accepted = listener_->Accept();
  if (!accepted.ok()) return accepted.err();
  std::shared_ptr<net::Conn> conn = std::move(accepted).value();
  for (const auto& mask : masks_) {
    auto next = mask->WrapConnServer(conn);
    if (!next.ok()) {
      (void)conn->Close();
      return next.err();
    }
    conn = std::move(next).value();
  }
  return conn;
}

// Takes over conn and closes its outermost layer on failure. Headers are gathered rather than
// wrapped at once; a run ends at the first mask that is not a HeaderConn, or at the end of the
// chain.
template <class Wrap>
Result<std::shared_ptr<net::PacketConn>> FinalMask::WrapPackets(std::shared_ptr<net::PacketConn> conn, Wrap wrap) const {
  std::vector<std::size_t> sizes;
  std::vector<std::shared_ptr<Header>> headers;
  auto fail = [&](error e) -> Result<std::shared_ptr<net::PacketConn>> {
    if (conn) (void)conn->Close();
    return e;
  };
  // Turns the gathered run into one layer over conn. conn can still be null here when the first
  // mask was to open the socket but is also a header mask. The vectors are cleared because a
  // moved-from vector has no specified content, and the next run must start empty.
  auto flush = [&]() -> error {
    if (headers.empty()) return nullptr;
    if (!conn) return errors::New("no connection to put the headers on");
    conn = std::make_shared<headerManagerConn>(conn, std::move(sizes), std::move(headers));
    sizes.clear();
    headers.clear();
    return nullptr;
  };
  for (const auto& mask : udpMasks_) {
    if (dynamic_cast<HeaderConn*>(mask.get())) {
      auto made = wrap(*mask, nullptr, true);
      if (!made.ok()) return fail(made.err());
      auto header = std::dynamic_pointer_cast<Header>(*made);
      if (!header) return fail(errors::New(KindName(*mask), " gives no header"));
      sizes.push_back(header->Size());
      headers.push_back(std::move(header));
      continue;
    }
    // The gathered headers lie nearer the socket than this mask, so their layer must exist before
    // the mask wraps conn.
    if (error e = flush()) return fail(e);
    auto next = wrap(*mask, conn, false);
    if (!next.ok()) return fail(next.err());
    conn = std::move(next).value();
  }
  // A chain that ends in header masks still has a run waiting.
  if (error e = flush()) return fail(e);
  return conn;
}

Result<std::shared_ptr<net::Conn>> FinalMask::DialUDP(const Context& ctx, const net::Destination& dest) const {
  if (udpMasks_.empty()) {
    auto raw = sockets_.dialUDP(ctx, dest);
    if (!raw.ok()) return raw.err();
    return StreamOver(std::move(raw->first), std::move(raw->second));
  }
  if (error e = CheckFirstOnly<HandleDial>(udpMasks_)) return e;
  std::shared_ptr<net::PacketConn> conn;
  net::SocketAddr remote = net::IPSocketAddr(net::SocketAddr::Kind::UDP, net::UnspecifiedIPv4().IPView(), 0);
  if (!dynamic_cast<HandleDial*>(udpMasks_[0].get())) {
    auto raw = sockets_.dialUDP(ctx, dest);
    if (!raw.ok()) return raw.err();
    conn = std::move(raw->first);
    remote = std::move(raw->second);
  }
  Dialer dialer = DialerFor(ctx);
  // dest and dialer are passed as pointers that are good only during this call; a mask that needs
  // them later must copy what they point to.
  auto wrapped = WrapPackets(std::move(conn), [&](UDPMask& m, std::shared_ptr<net::PacketConn> c, bool header) {
    return header ? m.WrapPacketConnClient(nullptr, nullptr, nullptr) : m.WrapPacketConnClient(c, &dest, &dialer);
  });
  if (!wrapped.ok()) return wrapped.err();
  return StreamOver(std::move(wrapped).value(), std::move(remote));
}

Result<std::shared_ptr<net::PacketConn>> FinalMask::ListenPacket(const Context& ctx,
                                                                 const net::SocketAddr& address) const {
  if (udpMasks_.empty()) return sockets_.listenPacket(ctx, address);
  if (error e = CheckFirstOnly<HandleListen>(udpMasks_)) return e;
  std::shared_ptr<net::PacketConn> conn;
  if (!dynamic_cast<HandleListen*>(udpMasks_[0].get())) {
    auto raw = sockets_.listenPacket(ctx, address);
    if (!raw.ok()) return raw.err();
    conn = std::move(raw).value();
  }
  ListenConfig listen = ListenConfigFor(ctx);
  return WrapPackets(std::move(conn), [&](UDPMask& m, std::shared_ptr<net::PacketConn> c, bool header) {
    return header ? m.WrapPacketConnServer(nullptr, nullptr, nullptr) : m.WrapPacketConnServer(c, &address, &listen);
  });
}

headerManagerConn::headerManagerConn(std::shared_ptr<net::PacketConn> conn, std::vector<std::size_t> sizes,
                                     std::vector<std::shared_ptr<Header>> conns)
    : conn_(std::move(conn)), sizes_(std::move(sizes)), conns_(std::move(conns)) {
  // The sum is the room kept in front of every outgoing payload and the least size an incoming
  // datagram must have.
  for (std::size_t s : sizes_) total_ += s;
}

// Puts the payload behind room for all headers, then lets each header write itself in front of
// what is there, the last one first, so conns_[0] ends up at the front of the datagram. With sizes
// 8 and 4 and 100 payload bytes, the payload starts at 12, the second header at 8 and the first at
// 0; if neither changes the content length, 112 bytes are sent.
io::IOResult headerManagerConn::WriteTo(std::span<const std::uint8_t> p, const net::SocketAddr& addr) {
  // A dropped packet is logged and reported as 0 bytes without an error, so the caller does not
  // take it for a broken connection.
  auto drop = [&](error why) -> io::IOResult {
    errors::LogErrorInner(Context(), why, "[mask] drop packet to ", addr, " with size ", p.size());
    return {0, nullptr};
  };
  if (p.size() + total_ > kHeaderBufferSize) return drop(nullptr);
  PooledBlock block;
  std::span<std::uint8_t> buf = block.bytes();
  if (!p.empty()) std::memcpy(buf.data() + total_, p.data(), p.size());
  std::size_t start = total_, length = p.size();
  for (size_t i = conns_.size(); i-- > 0;) {
    std::size_t from = start - sizes_[i];
    auto n = conns_[i]->WriteHeader(buf.subspan(from, sizes_[i] + length));
    if (!n.ok()) return drop(n.err());
    start = from;
    // WriteHeader returns the length including its own header, and may change the content length,
    // so the next region is sized from this value and the limit is checked again.
    length = *n;
    if (start + length > kHeaderBufferSize) return drop(nullptr);
  }
  io::IOResult r = conn_->WriteTo(buf.subspan(start, length), addr);
  if (r.err) return {0, r.err};
  // The caller is told the payload size it passed in, not the longer size sent.
  return {p.size(), nullptr};
}

net::ReadFromResult headerManagerConn::ReadFrom(std::span<std::uint8_t> p) {
  std::optional<PooledBlock> block;
  std::span<std::uint8_t> buf = p;
  // Headers need room that a small caller buffer lacks: reading straight into it could cut the
  // datagram. A buffer of 4096 bytes or more is used directly.
  if (p.size() < kHeaderBufferSize) {
    block.emplace();
    buf = block->bytes();
  }
  for (;;) {
    net::ReadFromResult r = conn_->ReadFrom(buf);
    if (r.err) return r;
    // A bad datagram is skipped and the next one awaited, so a peer's malformed packet does not
    // surface as a read error; only an error of the connection below ends the loop.
    if (r.n < total_) {
      errors::LogError(Context(), "[mask] drop packet from ", r.addr, " with size ", r.n);
      continue;
    }
    std::span<const std::uint8_t> view(buf.data(), r.n);
    error bad;
    std::size_t reported = r.n;
    for (size_t i = 0; i < conns_.size() && !bad; ++i) {
      // A header before this one may have left less than this one's size.
      if (view.size() < sizes_[i]) {
        bad = errors::New("header ", i, " has ", view.size(), " of its ", sizes_[i], " bytes");
        break;
      }
      auto n = conns_[i]->ReadHeader(view);
      if (!n.ok()) {
        bad = n.err();
        break;
      }
      reported = *n;
      // The claimed length may be shorter than the rest, which trims trailing bytes, but not
      // longer. With sizes 8 and 4 and 112 bytes read, the first header may claim up to 104 and
      // the second then up to 100.
      if (sizes_[i] + *n > view.size()) {
        bad = errors::New("header ", i, " claims ", *n, " bytes of ", view.size() - sizes_[i]);
        break;
      }
      view = view.subspan(sizes_[i], *n);
    }
    if (bad) {
      errors::LogErrorInner(Context(), bad, "[mask] drop packet from ", r.addr, " with size ", reported);
      continue;
    }
    // A payload larger than p is cut to fit. memmove is needed because view may lie inside p
    // itself.
    std::size_t n = std::min(view.size(), p.size());
    if (n) std::memmove(p.data(), view.data(), n);
    return {n, r.addr, nullptr};
  }
}

// Stops at the first layer that is not a TcpMaskConn or forbids splicing, and returns that layer,
// even if more masks lie below it.
std::shared_ptr<net::Conn> UnwrapTcpMask(std::shared_ptr<net::Conn> connection) {
  for (;;) {
    auto* masked = dynamic_cast<TcpMaskConn*>(connection.get());
    if (!masked || !masked->Splice()) return connection;
    connection = masked->RawConn();
  }
}

namespace {

// Runs during static initialization, before main. The hook's mask types are bare markers, so each
// object is cast to this package's interface and a kind that lacks it is refused by name. The
// lists stay in configured order here; the constructor reverses them.
const bool kRegistered = [] {
  common::Must(RegisterFinalMaskBuilder(
      [](std::vector<std::shared_ptr<internet::TCPMask>> tcp, std::vector<std::shared_ptr<internet::UDPMask>> udp,
         MaskSockets sockets) -> Result<std::shared_ptr<const internet::FinalMask>> {
        std::vector<std::shared_ptr<TCPMask>> t;
        for (auto& m : tcp) {
          auto mask = std::dynamic_pointer_cast<TCPMask>(m);
          if (!mask) return error(errors::New(KindName(*m), " is not a TCP mask"));
          t.push_back(std::move(mask));
        }
        std::vector<std::shared_ptr<UDPMask>> u;
        for (auto& m : udp) {
          auto mask = std::dynamic_pointer_cast<UDPMask>(m);
          if (!mask) return error(errors::New(KindName(*m), " is not a UDP mask"));
          u.push_back(std::move(mask));
        }
        return std::shared_ptr<const internet::FinalMask>(NewFinalMask(std::move(t), std::move(u), std::move(sockets)));
      }));
  return true;
}();

}  // namespace

}  // namespace korrin::transport::internet::finalmask
