/*
 * Builds the chain of final masks for a stream and the raw socket operations it runs on.
 * BuildFinalMask turns the record's typed messages into mask objects, then passes them with the
 * result of BindMaskSockets to the registered builder. Builder and dial hook live in one
 * process-wide Hooks, guarded by its mutex. The builder must be registered before BuildFinalMask
 * runs, while the dial hook is looked up at each dial and may come later.
 */
#include "transport/internet/stream_masks.h"

#include <mutex>

#include "common/common.h"
#include "common/errors/errors.h"
#include "common/serial/typed_message.h"
#include "platform/sync/sync.h"
#include "transport/internet/fake_packet_conn.h"
#include "transport/internet/listener.h"
#include "transport/internet/system_dialer.h"

namespace korrin::transport::internet {

namespace errors = common::errors;

namespace {

struct Hooks {
  tivane::platform::sync::Mutex mu;
  FinalMaskBuilder builder GUARDED_BY(mu);
  DialSystemFunc dial GUARDED_BY(mu);
};

Hooks& TheHooks() {
  // Built on first use, so a registration made during static initialisation in another source file
  // already finds it ready.
  static Hooks h;
  return h;
}

Result<std::shared_ptr<net::Conn>> DialThrough(const Context& ctx, const net::Destination& dest,
                                               std::shared_ptr<const SocketConfig> s) {
  DialSystemFunc dial;
  {
    // The hook is copied under the lock and called after its release, so a slow dial does not hold
    // up other dials or a registration.
    tivane::platform::sync::MutexLock lock(TheHooks().mu);
    dial = TheHooks().dial;
  }
  if (dial) return dial(ctx, dest, std::move(s));
  return EffectiveSystemDialer().Dial(ctx, net::Address(), dest, s.get());
}

template <class Mask>
Result<std::vector<std::shared_ptr<Mask>>> MakeMasks(
    const google::protobuf::RepeatedPtrField<common::serial::TypedMessage>& entries,
    const char* kind) {
  // Keeps the order of the entries. The first one that fails drops the whole list, so a partial
  // chain is not returned.
  std::vector<std::shared_ptr<Mask>> out;
  for (const auto& tm : entries) {
    auto msg = common::serial::GetInstance(tm);
    if (!msg.ok()) return msg.err();
    auto obj = common::CreateObject(common::context::Background(), **msg);
    if (!obj.ok()) return obj.err();
    auto mask = std::dynamic_pointer_cast<Mask>(*obj);
    if (!mask) return error(errors::New(tm.type(), " is not a ", kind));
    out.push_back(std::move(mask));
  }
  return out;
}

}  // namespace

MaskSockets BindMaskSockets(std::shared_ptr<const SocketConfig> s) {
  MaskSockets m;
  // Each lambda holds its own share of the settings, which therefore live as long as any of these
  // operations does, even after the MaskSockets is gone.
  m.dialTCP = [s](const Context& ctx, const net::Destination& d) { return DialThrough(ctx, d, s); };
  m.listen = [s](const Context& ctx, const net::SocketAddr& a) {
    return EffectiveListener().Listen(ctx, a, s.get());
  };
  m.dialUDP = [s](const Context& ctx, const net::Destination& d)
      -> Result<std::pair<std::shared_ptr<net::PacketConn>, net::SocketAddr>> {
    auto c = DialThrough(ctx, d, s);
    if (!c.ok()) return c.err();
    if (auto p = std::dynamic_pointer_cast<DialedPacketConn>(*c)) {
      // Takes the plain packet socket out of the dialled connection and returns the destination
      // beside it, for the caller to address its datagrams.
      return std::pair{p->Wrapper()->PacketConn, p->Wrapper()->Dest};
    }
    // A stream through a dialer proxy carries the datagrams.
    net::SocketAddr any =
        net::IPSocketAddr(net::SocketAddr::Kind::UDP, net::UnspecifiedIPv4().IPView(), 0);
    return std::pair{std::shared_ptr<net::PacketConn>(std::make_shared<FakePacketConn>(*c)), any};
  };
  m.listenPacket = [s](const Context& ctx, const net::SocketAddr& a) {
    return EffectiveListener().ListenPacket(ctx, a, s.get());
  };
  return m;
}

error RegisterFinalMaskBuilder(FinalMaskBuilder builder) {
  tivane::platform::sync::MutexLock lock(TheHooks().mu);
  // The first registration stays; a second one is refused and changes nothing.
  if (TheHooks().builder) return errors::New("final mask builder is already registered");
  TheHooks().builder = std::move(builder);
  return nullptr;
}

error RegisterDialSystem(DialSystemFunc fn) {
  tivane::platform::sync::MutexLock lock(TheHooks().mu);
  if (TheHooks().dial) return errors::New("DialSystem is already registered");
  TheHooks().dial = std::move(fn);
  return nullptr;
}

Result<std::shared_ptr<const FinalMask>> BuildFinalMask(
    const StreamConfig& record, std::shared_ptr<const SocketConfig> socketSettings) {
  // Masks are made before the builder is looked up, so a bad entry is reported even when no
  // builder is registered.
  auto tcp = MakeMasks<TCPMask>(record.tcpmasks(), "TCP mask");
  if (!tcp.ok()) return tcp.err();
  auto udp = MakeMasks<UDPMask>(record.udpmasks(), "UDP mask");
  if (!udp.ok()) return udp.err();
  FinalMaskBuilder builder;
  {
    tivane::platform::sync::MutexLock lock(TheHooks().mu);
    builder = TheHooks().builder;
  }
  if (!builder) return error(errors::New("final masks are configured but not available"));
  return builder(std::move(tcp).value(), std::move(udp).value(),
                 BindMaskSockets(std::move(socketSettings)));
}

}  // namespace korrin::transport::internet
