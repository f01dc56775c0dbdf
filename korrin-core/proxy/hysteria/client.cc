/*
 * Carries one outbound flow to a Hysteria server and back. Process dials the server, then runs a
 * request and a response function side by side, a TCP or a UDP pair, both working on one shared
 * Flow. Traffic in either direction feeds the Flow's activity timer, which cancels the flow when
 * it goes idle. Once the two directions are started, Process waits until both have counted down
 * the latch before it returns.
 */
#include "proxy/hysteria/client.h"

#include <latch>

#include "common/buf/buffered_writer.h"
#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/errors/errors.h"
#include "common/session/session.h"
#include "common/signal/activity_timer.h"
#include "common/task/task.h"
#include "core/core.h"
#include "platform/sync/sync.h"
#include "proxy/hysteria/protocol.h"
#include "proxy/hysteria/udp.h"
#include "transport/internet/hysteria/config.pb.h"
#include "transport/internet/hysteria/conn.h"
#include "transport/internet/hysteria/transport.h"
#include "transport/internet/stat/connection.h"
#include "transport/link.h"

namespace korrin::proxy::hysteria {

namespace errors = common::errors;
namespace buf = common::buf;
namespace net = common::net;
namespace session = common::session;
namespace hy = transport::internet::hysteria;

// Server::New applies the same check. Missing settings, or settings of another transport, make the
// answer false.
bool HasHysteriaTransport(const Context& ctx) {
  auto s = session::StreamSettingsFromContext(ctx);
  return s && dynamic_cast<const hy::Config*>(s->ProtocolSettings.get()) != nullptr;
}

Result<std::shared_ptr<Client>> Client::New(const Context& ctx, const ClientConfig& config) {
  auto pm = core::MustFromContext(ctx)->GetFeature<features::policy::Manager>();
  if (!HasHysteriaTransport(ctx)) return error(errors::New("not hysteria transport"));
  if (!config.has_server()) return error(errors::New("no target server found"));
  auto spec = common::protocol::NewServerSpecFromPB(config.server());
  if (!spec.ok()) return error(errors::New("failed to get server spec")->Base(spec.err()));
  // The policy manager may be null here; Process then uses the default session policy.
  return std::make_shared<Client>(std::move(spec).value(), std::move(pm));
}

namespace {

struct Flow {
  std::shared_ptr<net::Conn> conn;
  transport::Link link;
  net::Destination target;
  std::shared_ptr<common::signal::ActivityTimer> timer;
  features::policy::Session policy;
  // One count per direction; a direction that left without counting down would block Process at
  // its wait forever.
  tivane::platform::sync::Latch running{2};
};

// Sets the timer's timeout when a direction ends, on every path.
struct Ending {
  common::signal::ActivityTimer& timer;
  common::clock::Duration timeout;
  ~Ending() { timer.SetTimeout(timeout); }
};

error TcpRequest(Flow& f) {
  // With the uplink finished only the downlink is left, so the idle limit becomes DownlinkOnly;
  // TcpResponse does the reverse.
  Ending end{*f.timer, f.policy.Timeouts.DownlinkOnly};
  auto bw = std::make_shared<buf::BufferedWriter>(buf::NewWriter(f.conn));
  if (error e = WriteTCPRequest(*bw, f.target.NetAddr()))
    return errors::New("failed to write request")->Base(e);
  // The request leaves in one write, behind the stream's frame type.
  if (error e = bw->SetBuffered(false)) return e;
  return buf::Copy(*f.link.Reader, *bw, {buf::UpdateActivity(*f.timer)});
}

error TcpResponse(Flow& f) {
  Ending end{*f.timer, f.policy.Timeouts.UplinkOnly};
  // ReadTCPResponse takes exactly the response's bytes from the connection, so the reader made
  // below starts at the first payload byte. A refusal by the server arrives as ok = false and
  // becomes an error carrying the server's message.
  auto r = ReadTCPResponse(*f.conn);
  if (!r.ok()) return r.err();
  if (!r->ok) return errors::New(r->message);
  return buf::Copy(*buf::NewReader(f.conn), *f.link.Writer, {buf::UpdateActivity(*f.timer)});
}

error UdpRequest(Flow& f) {
  Ending end{*f.timer, f.policy.Timeouts.DownlinkOnly};
  // No request or reply precedes UDP data: each message names its address, and the target's
  // address serves buffers that carry none.
  UDPWriter w(f.conn, f.target.NetAddr());
  if (error e = buf::Copy(*f.link.Reader, w, {buf::UpdateActivity(*f.timer)})) {
    return errors::New("failed to transport all UDP request")->Base(e);
  }
  return nullptr;
}

error UdpResponse(Flow& f) {
  Ending end{*f.timer, f.policy.Timeouts.UplinkOnly};
  UDPReader r(f.conn);
  if (error e = buf::Copy(r, *f.link.Writer, {buf::UpdateActivity(*f.timer)})) {
    return errors::New("failed to transport all UDP response")->Base(e);
  }
  return nullptr;
}

const bool kRegistered = common::RegisterCreator<ClientConfig>(
    [](const Context& ctx, const ClientConfig& c) { return Client::New(ctx, c); });

}  // namespace

error Client::Process(const Context& ctx, transport::Link link,
                      transport::internet::Dialer& dialer) {
  auto obs = session::OutboundsFromContext(ctx);
  if (obs.empty() || obs.back()->Target.Network == net::Unknown)
    return errors::New("target not specified");
  session::Outbound& ob = *obs.back();
  const net::Destination target = ob.Target;
  ob.Name = "hysteria";
  ob.CanSpliceCopy.Store(3);
  // Any other network ends here without an error and without a dial.
  if (target.Network != net::TCP && target.Network != net::UDP) return nullptr;
  const bool udp = target.Network == net::UDP;

  auto dialed = dialer.Dial(ctx.WithValue(hy::datagramKey, udp), server_.Destination);
  if (!dialed.ok())
    return errors::New("failed to find an available destination")->Base(dialed.err());
  std::shared_ptr<net::Conn> conn = *dialed;
  // Closes the connection on every return below, including the failed UDP check.
  struct Closer {
    std::shared_ptr<net::Conn> c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};
  errors::LogInfo(ctx, "tunneling request to ", target.String(), " via ",
                  net::SystemString(target.Network), ":", server_.Destination.NetAddr());

  // The counter wrapper is removed for the check only; the flow keeps using conn as dialed.
  if (udp && !std::dynamic_pointer_cast<hy::UdpSession>(
                 transport::internet::stat::TryUnwrapStatsConn(conn))) {
    return errors::New("udp requires hysteria udp transport");
  }

  // A flow that ends only by its own idle timer copies under a context of
  // its own, which the flow's cancellation does not reach.
  std::function<void()> cancelFresh;
  Context fresh;
  const bool timeoutOnly = session::TimeoutOnlyFromContext(ctx);
  if (timeoutOnly) std::tie(fresh, cancelFresh) = common::context::WithCancel(Context());
  auto cancellable = common::context::WithCancel(ctx);
  const Context flowCtx = cancellable.first;
  const auto cancel = cancellable.second;
  features::policy::Session policy =
      policyManager_ ? policyManager_->ForLevel(0) : features::policy::SessionDefault();
  auto f = std::make_shared<Flow>();
  f->conn = conn;
  f->link = std::move(link);
  f->target = target;
  f->policy = policy;
  // The callback cancels both contexts because Run is given fresh for a timeout-only flow and
  // flowCtx otherwise; cancelFresh is empty in the second case.
  f->timer = common::signal::CancelAfterInactivity(
      flowCtx,
      [cancel, cancelFresh] {
        cancel();
        if (cancelFresh) cancelFresh();
      },
      policy.Timeouts.ConnectionIdle);

  auto request = [f, udp]() -> error {
    error e = udp ? UdpRequest(*f) : TcpRequest(*f);
    f->running.count_down();
    return e;
  };
  auto response = [f, udp]() -> error {
    error e = udp ? UdpResponse(*f) : TcpResponse(*f);
    // Only a response that ended without error closes the link's writer here.
    if (!e) transport::CloseEnd(f->link.Writer.get());
    f->running.count_down();
    return e;
  };
  error e = common::task::Run(timeoutOnly ? fresh : flowCtx, request, response);
  if (e) {
    // After a failure one direction may still be blocked on a read; interrupting the link's reader
    // and closing the connection lets it end, or the wait below could hang.
    transport::InterruptEnd(f->link.Reader.get());
    (void)conn->Close();
  }
  f->running.wait();
  cancel();
  if (cancelFresh) cancelFresh();
  if (e) return errors::New("connection ends")->Base(e);
  return nullptr;
}

}  // namespace korrin::proxy::hysteria
