/*
 * Client side of VLESS: gets a connection to the configured server, sends a request header naming
 * the target and user, and copies the flow both ways, with Vision or XUDP layered on where the
 * flow calls for it. Handler::New checks the account and sets up the optional encryption client
 * and reverse bridge once; Process then runs per flow. It fills a Flow with what both directions
 * share, then runs Request and Response as two tasks that meet through its timer, Vision state and
 * latch. The Flow must be complete before the tasks start, and Process waits for both to end
 * before it closes the connection.
 */
#include "proxy/vless/outbound/outbound.h"

#include <latch>
#include <mutex>
#include <tuple>

#include "common/buf/buffered_reader.h"
#include "common/buf/buffered_writer.h"
#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/ctx/cone.h"
#include "common/ctx/session_id.h"
#include "common/errors/errors.h"
#include "common/mux/frame.h"
#include "common/session/session.h"
#include "common/signal/activity_timer.h"
#include "common/task/task.h"
#include "common/xudp/xudp.h"
#include "core/core.h"
#include "features/outbound/outbound.h"
#include "features/policy/manager.h"
#include "platform/sync/sync.h"
#include "proxy/vision_io.h"
#include "proxy/vless/encoding/encoding.h"
#include "transport/internet/reality/uconn.h"
#include "transport/internet/stat/connection.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/uconn.h"
#include "transport/link.h"

namespace korrin::proxy::vless::outbound {
namespace {

namespace errors = common::errors;
namespace buf = common::buf;
namespace net = common::net;
namespace session = common::session;
namespace tls = transport::internet::tls;
using common::protocol::RequestCommand;

// Sent in the request header together with the mux domain when a UDP flow goes as XUDP; the real
// target then travels in the packet frames instead.
constexpr std::uint16_t kXUDPPort = 666;

bool IsReverseTarget(const net::Destination& d) { return IsDomain(d, kReverseDomain); }

// Also true for the reverse domain, so code that must tell the two apart has to test
// IsReverseTarget first, as Process does when it picks the command.
bool IsMuxTarget(const net::Destination& d) {
  return IsDomain(d, common::mux::kMuxCoolDomain) || IsReverseTarget(d);
}

// Everything both directions of one flow share; held by both tasks.
struct Flow {
  Context ctx;
  std::shared_ptr<net::Conn> conn;
  // The dialled connection without its counter, under any encryption.
  std::shared_ptr<net::Conn> transportConn;
  transport::Link link;
  // Process may overwrite the command, address and port for XUDP, so the flow's real destination
  // is in target, not here.
  common::protocol::RequestHeader header;
  encoding::Addons addons;
  bool vision = false;
  // When set, header.Command is Mux. Vision may be set too, and then the XUDP frames run inside
  // Vision's layer.
  bool xudp = false;
  net::Destination target;
  // Callbacks that take what the outer layer has already read but not yet handed on. They stay
  // empty for UDP that goes as XUDP.
  TLSBuffers tlsBuffers;
  std::shared_ptr<TrafficState> state;
  std::shared_ptr<common::signal::ActivityTimer> timer;
  features::policy::Session policy;
  PaddingSeed seed;

  // Both directions report here, so that Process outlives them.
  tivane::platform::sync::Latch running{2};
};

// A direction's report: made once and shared by every copy of its task, it
// counts down when the last copy goes, after the task ran or, when no task
// could be started for it, unrun.
class DirectionDone {
 public:
  explicit DirectionDone(std::shared_ptr<Flow> f) : f_(std::move(f)) {}
  DirectionDone(const DirectionDone&) = delete;
  DirectionDone& operator=(const DirectionDone&) = delete;
  ~DirectionDone() { f_->running.count_down(); }

 private:
  std::shared_ptr<Flow> f_;
};

// Sends the header and first payload together, then copies the rest of the link until it ends.
// Writers are stacked from the connection upwards: buffer, then Vision or packet lengths, then
// XUDP.
error Request(const std::shared_ptr<Flow>& f) {
  // Runs on every return, failed ones included: once the uplink is over, the downlink may stay
  // idle only for the DownlinkOnly time.
  struct Done {
    Flow& f;
    ~Done() { f.timer->SetTimeout(f.policy.Timeouts.DownlinkOnly); }
  } done{*f};
  // Holds the header back so that it can leave in one piece with the first payload;
  // SetBuffered(false) below ends that.
  auto bw = std::make_shared<buf::BufferedWriter>(buf::NewWriter(f->conn));
  if (error e = encoding::EncodeRequestHeader(*bw, f->header, f->addons)) {
    return errors::New("failed to encode request header")->Base(e);
  }
  std::shared_ptr<buf::Writer> body = bw;
  std::shared_ptr<VisionWriter> vision;
  // A command still UDP here means neither Vision nor XUDP is on, since Process turns those flows
  // into Mux. Plain UDP needs a length before each packet to keep packet borders on the stream.
  if (f->header.Command == RequestCommand::UDP) {
    body = std::make_shared<encoding::MultiLengthPacketWriter>(bw);
  } else if (f->vision) {
    vision = std::make_shared<VisionWriter>(bw, f->state, true, f->ctx, f->conn, f->seed);
    body = vision;
  }
  // Goes on top of Vision when both are on, so packets are framed first and the frames then pass
  // through the Vision writer. Response undoes the layers in the opposite order.
  if (f->xudp) {
    body = common::xudp::NewPacketWriter(body, f->target, common::xudp::GetGlobalID(f->ctx));
  }
  std::shared_ptr<buf::Reader> source = f->link.Reader;
  std::shared_ptr<RecordEndReader> aligned;
  if (vision) source = aligned = std::make_shared<RecordEndReader>(source, f->state, true);
  // The wait for a first payload is bounded, so a flow whose application expects the server to
  // speak first still gets its header sent.
  if (auto* tr = dynamic_cast<buf::TimeoutReader*>(f->link.Reader.get())) {
    auto res = tr->ReadMultiBufferTimeout(kFirstPayloadWait);
    // This first read goes to the link directly and bypasses the RecordEndReader, which must be
    // shown the bytes by hand or its view of the records would start too late.
    if (aligned) aligned->Observe(res.mb);
    if (!res.mb.empty()) {
      if (error e = body->WriteMultiBuffer(std::move(res.mb))) return e;
    } else if (!res.err || res.err == buf::ErrIOTimeout()) {
      if (f->vision) {
        errors::LogInfo(f->ctx, "Insert padding with empty content to camouflage VLESS header ", 0);
        // A list with one null buffer, not an empty list, so that the writer has an element to
        // build a block from although there is no content.
        buf::MultiBuffer placeholder;
        placeholder.push_back(nullptr);
        if (error e = body->WriteMultiBuffer(std::move(placeholder))) return e;
      }
    } else {
      return res.err;
    }
  } else {
    errors::LogDebug(f->ctx,
                     "Reader is not timeout reader, will send out vless header separately from first payload");
  }
  // Flushes what has gathered and lets later writes through directly. Without it the header could
  // sit in the buffer while the copy below waits for more input.
  if (error e = bw->SetBuffered(false)) return errors::New("failed to write A request payload")->Base(e);
  // Vision's switch drops the outer layer's encryption: below TLS 1.3 the
  // inner records would show. REALITY always runs 1.3.
  if (f->vision) {
    // Looks at transportConn rather than conn, because an encryption layer on top would hide the
    // TLS type. Connections that match neither cast skip the version test.
    std::uint16_t version = 0;
    bool checked = true;
    if (auto* t = dynamic_cast<tls::Conn*>(f->transportConn.get())) {
      version = t->ConnectionState().Version;
    } else if (auto* u = dynamic_cast<tls::UConn*>(f->transportConn.get())) {
      version = u->ConnectionState().Version;
    } else {
      checked = false;
    }
    if (checked && version != TLS1_3_VERSION) {
      return errors::New("failed to use ", f->addons.flow(), ", found outer tls version ", version);
    }
  }
  // Reads from source, which under Vision is the RecordEndReader. Each transfer refreshes the
  // timer shared with Response, so traffic in one direction keeps the other alive.
  if (error e = buf::Copy(*source, *body, {buf::UpdateActivity(*f->timer)})) {
    return errors::New("failed to transfer request payload")->Base(e);
  }
  // The application's FIN goes on to the gateway as the end of this
  // direction; the answer may still come.
  if (f->header.Command == RequestCommand::TCP) {
    (void)(vision ? vision->CloseWrite() : net::CloseWrite(f->conn.get()));
  }
  return nullptr;
}

// Reads the response header, then copies the body to the link's writer. Closing that writer is
// left to the task in Process, which does it only after success.
error Response(const std::shared_ptr<Flow>& f) {
  // The mirror of the guard in Request: after the downlink ends, by success or failure, the uplink
  // has the UplinkOnly time left.
  struct Done {
    Flow& f;
    ~Done() { f.timer->SetTimeout(f.policy.Timeouts.UplinkOnly); }
  } done{*f};
  // The answer of an idle flow may be long in coming: it is awaited a few
  // frames deep, so that this fiber parks on one stack page, not under the
  // header's read and the TLS record code.
  net::WaitReadable(f->conn.get());
  // Must come before any body read, as the header stands first on the same stream.
  auto addons = encoding::DecodeResponseHeader(*f->conn, f->header);
  if (!addons.ok()) return errors::New("failed to decode response header")->Base(addons.err());
  std::shared_ptr<buf::Reader> body;
  if (f->header.Command == RequestCommand::UDP) {
    body = std::make_shared<encoding::LengthPacketReader>(f->conn);
  } else {
    body = buf::NewReader(f->conn);
  }
  if (f->vision) {
    body = std::make_shared<VisionReader>(body, f->state, false, f->ctx, f->conn, f->tlsBuffers);
  }
  // The XUDP reader parses a byte stream. Under Vision that stream has to be the output of the
  // VisionReader, so it is wrapped back into one; otherwise the connection itself serves.
  if (f->xudp) {
    std::shared_ptr<io::Reader> stream =
        f->vision ? std::shared_ptr<io::Reader>(std::make_shared<buf::BufferedReader>(body))
                  : std::shared_ptr<io::Reader>(f->conn);
    body = common::xudp::NewPacketReader(stream);
  }
  // VisionRead also gets the connection and the traffic state, which a plain copy does not use.
  // XUDP flows take the plain copy even under Vision, since their packets must still be parsed
  // from frames.
  error e = f->vision && !f->xudp
                ? encoding::VisionRead(*body, *f->link.Writer, f->timer.get(), f->conn, *f->state,
                                       false, f->ctx)
                : buf::Copy(*body, *f->link.Writer, {buf::UpdateActivity(*f->timer)});
  if (e) return errors::New("failed to transfer response payload")->Base(e);
  return nullptr;
}

// Registration happens during static initialization, as a side effect of setting this constant.
const bool kRegistered = common::RegisterCreator<Config>(
    [](const Context& ctx, const Config& c) { return Handler::New(ctx, c); });

}  // namespace

// Calling this refers to the constant above, so a static link pulls in this object file and the
// registration runs.
void LinkConfig() { (void)kRegistered; }

// Fails on a missing server, a bad spec, a foreign account type, encryption keys that Init refuses
// or reverse settings that do not convert, so a handler that is returned has a VLESS account.
Result<std::shared_ptr<Handler>> Handler::New(const Context& ctx, const Config& config) {
  if (!config.has_vnext()) return error(errors::New("no vnext found"));
  auto spec = common::protocol::NewServerSpecFromPB(config.vnext());
  if (!spec.ok()) return error(errors::New("failed to get server spec")->Base(spec.err()));
  // Without a VLESS account no flow could be carried: refuse at creation.
  if (!spec->User || !std::dynamic_pointer_cast<const MemoryAccount>(spec->User->Account)) {
    return error(errors::New("failed to get server spec")->Base(errors::New("not a VLESS account")));
  }
  // Without a policy manager the default session policy applies; with one, the level of the
  // server's user selects it.
  auto pm = core::MustFromContext(ctx)->GetFeature<features::policy::Manager>();
  features::policy::Session policy =
      pm ? pm->ForLevel(spec->User->Level) : features::policy::SessionDefault();
  const bool cone = common::ctx::ConeFromContext(ctx);
  auto h = std::make_shared<Handler>(std::move(spec).value(), policy, cone);
  const MemoryAccount& a = *h->account_;
  if (!a.Encryption.empty() && a.Encryption != "none") {
    std::vector<std::vector<std::uint8_t>> keys;
    // Splits at dots. The bound is inclusive so that a trailing dot yields an empty last piece:
    // for "a." the first pass takes "a" and moves to 2, which equals the size, and the second pass
    // adds an empty key and ends at 3.
    for (std::size_t at = 0; at <= a.Encryption.size();) {
      std::size_t dot = a.Encryption.find('.', at);
      if (dot == std::string::npos) dot = a.Encryption.size();
      // A piece that does not decode whole goes on with the bytes decoded
      // before the fault; Init judges them by their length.
      keys.push_back(
          common::xudp::DecodeBase64URLPrefix(std::string_view(a.Encryption).substr(at, dot - at))
              .bytes);
      at = dot + 1;
    }
    auto enc = std::make_shared<encryption::ClientInstance>();
    if (error e = enc->Init(keys, a.XorMode, a.Seconds, a.Padding)) {
      return error(errors::New("failed to use encryption")->Base(e));
    }
    h->encryption_ = std::move(enc);
  }
  // The bridge runs in a fresh context, not in the one given to New, and its inbound record
  // carries the server's user.
  if (a.Reverse) {
    auto rec = std::make_shared<session::Inbound>();
    rec->Tag = a.Reverse->tag();
    rec->Name = "vless-reverse";
    rec->User = h->server_.User;
    // Only weak references to the handlers: they own this outbound.
    std::weak_ptr<features::outbound::Handler> full = session::FullHandlerFromContext(ctx);
    std::weak_ptr<Handler> self = h;
    // Both locks last for the whole Process call, so neither handler can go away under a running
    // bridge flow. If either is already gone, or the outer handler is no dialer, the call fails
    // instead.
    auto process = [self, full](const Context& c, transport::Link link) -> error {
      auto out = self.lock();
      auto f = full.lock();
      auto* dialer = dynamic_cast<transport::internet::Dialer*>(f.get());
      if (!out || !dialer) return errors::New("reverse bridge has no outbound");
      return out->Process(c, std::move(link), *dialer);
    };
    auto rctx =
        WithReverseSniffing(session::ContextWithInbound(Context(), rec), a.Reverse->sniffing());
    if (!rctx.ok()) return rctx.err();
    h->reverse_ =
        std::make_shared<Reverse>(a.Reverse->tag(), core::MustFromContext(ctx), *rctx, process);
    (void)h->reverse_->Start();
  }
  return h;
}

// Members are initialized in the order the class declares them, so server_ has to be declared
// before account_, and account_ before testpre_. An account of another type leaves account_ null,
// which Process refuses.
Handler::Handler(common::protocol::ServerSpec server, features::policy::Session policy, bool cone,
                 common::clock::Clock& clk)
    : server_(std::move(server)),
      account_(server_.User ? std::dynamic_pointer_cast<const MemoryAccount>(server_.User->Account)
                            : nullptr),
      policy_(policy),
      cone_(cone),
      clock_(clk),
      testpre_(account_ ? account_->Testpre : 0) {}

Handler::~Handler() { (void)Close(); }

// May run more than once, as the destructor calls it too. The pool is moved out under the lock and
// closed outside it; a second call finds none, while the reverse bridge is asked to close each
// time.
error Handler::Close() {
  std::shared_ptr<PreconnectPool> pool;
  {
    tivane::platform::sync::MutexLock lock(preMu_);
    // Set under the same lock that TakePreconnect holds when it creates the pool, so no new pool
    // can appear after closing.
    preClosed_ = true;
    pool = std::move(prePool_);
  }
  if (pool) pool->Close();
  if (reverse_) return reverse_->Close();
  return nullptr;
}

// Returns a connection from the pool, which the first flow to get here creates. Null is no error:
// Process then dials for itself.
std::shared_ptr<net::Conn> Handler::TakePreconnect(const Context& ctx,
                                                   transport::internet::Dialer& dialer) {
  if (session::IsPreconnectDisabled(ctx)) return nullptr;
  std::shared_ptr<PreconnectPool> pool;
  {
    tivane::platform::sync::MutexLock lock(preMu_);
    if (preClosed_) return nullptr;
    if (!prePool_) {
      // The spares' dials carry a copy of this first flow's records.
      auto ob = std::make_shared<session::Outbound>();
      ob->Target = server_.Destination;
      auto obs = session::OutboundsFromContext(ctx);
      if (!obs.empty()) ob->Gateway = obs.back()->Gateway;
      ob->Name = "vless";
      std::shared_ptr<session::Inbound> in;
      if (auto fin = session::InboundFromContext(ctx)) {
        in = std::make_shared<session::Inbound>();
        // Just the two addresses are copied; the first flow's user and tag do not reach the spare
        // dials.
        in->Source = fin->Source;
        in->Local = fin->Local;
      }
      const net::Destination dest = server_.Destination;
      prePool_ = std::make_shared<PreconnectPool>(
          testpre_,
          [ob, in, dest, &dialer](const Context& dctx) -> Result<std::shared_ptr<net::Conn>> {
            // Every dial gets its own copies of the records and a new session ID, so concurrent
            // dials cannot change each other's. The preconnect mark set below tells them apart
            // from flow dials.
            Context c = session::ContextWithOutbounds(dctx, {std::make_shared<session::Outbound>(*ob)});
            if (in) c = session::ContextWithInbound(c, std::make_shared<session::Inbound>(*in));
            c = common::ctx::ContextWithID(c, session::NewID());
            c = session::ContextWithPreconnect(c, true);
            return dialer.Dial(c, dest);
          },
          clock_);
    }
    pool = prePool_;
  }
  // Called without the lock; the local reference keeps the pool alive even if Close takes it from
  // the handler meanwhile.
  return pool->Take();
}

// Serves one flow from dial to teardown and blocks until both directions are done. The context
// must hold at least one outbound record, and the last one names the target.
error Handler::Process(const Context& ctx, transport::Link link,
                       transport::internet::Dialer& dialer) {
  if (!account_) return errors::New("not a VLESS account");
  auto obs = session::OutboundsFromContext(ctx);
  if (obs.empty() || (obs.back()->Target.Network == net::Unknown && !IsReverseTarget(obs.back()->Target))) {
    return errors::New("target not specified");
  }
  session::Outbound& ob = *obs.back();
  const net::Destination target = ob.Target;
  ob.Name = "vless";
  const std::string& flowName = account_->Flow;
  const bool isUDP = target.Network == net::UDP;
  // Refused before any dial, and also reported through the session. A flow name with the UDP/443
  // suffix does not equal VISION and so passes.
  if (isUDP && target.Port.Value() == 443 && flowName == VISION && !IsMuxTarget(target)) {
    session::RejectUDP(ctx);
    return errors::New("Vision rejected UDP/443 traffic");
  }

  std::shared_ptr<net::Conn> conn;
  // The reverse domain is accepted only with an Unknown network; over TCP or UDP it is refused
  // before a connection is made.
  if (IsReverseTarget(target) && target.Network != net::Unknown) return errors::New("nice try baby");
  if (testpre_ > 0 && !reverse_) conn = TakePreconnect(ctx, dialer);
  // A pooled connection skips the dial. Otherwise only the dial is retried, and conn is set by the
  // attempt that succeeds; a failed encryption handshake later is not tried again.
  error dialErr = conn ? nullptr
                       : common::retry::ExponentialBackoff(kDialAttempts, kDialStep, clock_)
                             .On(ctx, [&]() -> error {
                               auto c = dialer.Dial(ctx, server_.Destination);
                               if (!c.ok()) return c.err();
                               conn = *c;
                               return nullptr;
                             });
  if (dialErr) return errors::New("failed to find an available destination")->Base(dialErr);
  // Holds the dialled connection by its own reference, so it closes that one even after conn is
  // replaced by the encrypted layer, and does so on every later return.
  struct Closer {
    std::shared_ptr<net::Conn> c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};
  // Taken before encryption wraps conn, because the casts below need the concrete TLS or REALITY
  // type.
  auto transportConn = transport::internet::stat::TryUnwrapStatsConn(conn);
  errors::LogInfo(ctx, "tunneling request to ", target.String(), " via ", server_.Destination.NetAddr());

  std::shared_ptr<encryption::CommonConn> encrypted;
  if (encryption_) {
    auto ec = encryption_->Handshake(conn);
    if (!ec.ok()) return errors::New("ML-KEM-768 handshake failed")->Base(ec.err());
    encrypted = *ec;
    conn = encrypted;
  }

  auto f = std::make_shared<Flow>();
  f->conn = conn;
  f->transportConn = transportConn;
  f->link = std::move(link);
  f->target = target;
  f->policy = policy_;
  f->seed = account_->PaddingSeed();
  f->header.Version = encoding::kVersion;
  f->header.Command = isUDP ? RequestCommand::UDP : RequestCommand::TCP;
  // Reverse is tested first, since IsMuxTarget is true for it as well. These commands override the
  // TCP or UDP chosen from the network.
  if (IsReverseTarget(target)) {
    f->header.Command = RequestCommand::Rvs;
  } else if (IsMuxTarget(target)) {
    f->header.Command = RequestCommand::Mux;
  }
  f->header.Address = target.Address;
  f->header.Port = target.Port;
  f->header.User = server_.User;
  f->addons.set_flow(flowName);

  bool allowUDP443 = false;
  // The suffix is a local permission only: the header carries the bare VISION name, while
  // allowUDP443 remembers the difference.
  if (flowName == std::string(VISION) + std::string(kUDP443Suffix)) {
    allowUDP443 = true;
    f->addons.set_flow(std::string(VISION));
  }
  if (f->addons.flow() == VISION) {
    f->vision = true;
    if (f->header.Command == RequestCommand::UDP) {
      if (!allowUDP443 && target.Port.Value() == 443) return errors::New("Vision rejected UDP/443 traffic");
    } else if (encrypted) {
      // With encryption on, Vision drains that layer rather than the TLS below it, and there are
      // no buffered records to hand over. The callback shares ownership of the layer.
      f->tlsBuffers = {[encrypted] { return encrypted->TakePendingPlaintext(); },
                       [] { return std::vector<std::uint8_t>{}; }};
    } else if (auto* t = dynamic_cast<tls::Conn*>(transportConn.get())) {
      // The raw pointers captured here and in the next branches stay valid because the Flow also
      // holds transportConn.
      f->tlsBuffers = {[t] { return t->TakePendingPlaintext(); },
                       [t] { return t->TakeBufferedRecords(); }};
    } else if (auto* fp = dynamic_cast<tls::UConn*>(transportConn.get())) {
      auto* client = &fp->Library();
      f->tlsBuffers = {[client] { return client->TakePendingPlaintext(); },
                       [client] { return client->TakeBufferedRecords(); }};
    } else if (auto* u = dynamic_cast<transport::internet::reality::UConn*>(transportConn.get())) {
      auto* client = &u->tls();
      f->tlsBuffers = {[client] { return client->TakePendingPlaintext(); },
                       [client] { return client->TakeBufferedRecords(); }};
    } else {
      return errors::New("Vision only supports TLS and REALITY directly for now.");
    }
  }

  auto [flowCtx, cancel] = common::context::WithCancel(ctx);
  // Ended by the idle timer only: the flow's own cancellation leaves the
  // directions running.
  Context runCtx = flowCtx;
  common::context::CancelFunc runCancel;
  if (session::TimeoutOnlyFromContext(ctx)) {
    std::tie(runCtx, runCancel) = common::context::WithCancel(common::context::WithoutCancel(ctx));
  }
  f->ctx = runCtx;
  // When the flow is idle too long both contexts are cancelled; runCancel is empty unless the flow
  // ends by timeout only, hence the test.
  f->timer = common::signal::CancelAfterInactivity(
      flowCtx,
      [cancel = cancel, runCancel] {
        cancel();
        if (runCancel) runCancel();
      },
      policy_.Timeouts.ConnectionIdle, clock_);
  // One state for both directions, created before the tasks because Vision's reader and writer
  // each take it.
  f->state = std::make_shared<TrafficState>(account_->ID.Bytes());

  // UDP under Vision goes as XUDP on any port. Without Vision it needs cone_ and a port other than
  // 53 and 443: port 5000 becomes Mux, while port 53 keeps the UDP command with length-prefixed
  // packets.
  if (f->header.Command == RequestCommand::UDP && (f->vision || (cone_ && target.Port.Value() != 53 &&
                                                                  target.Port.Value() != 443))) {
    f->xudp = true;
    f->header.Command = RequestCommand::Mux;
    f->header.Address = net::DomainAddress(std::string(common::mux::kMuxCoolDomain));
    f->header.Port = net::Port(kXUDPPort);
  }

  auto closeWriter = [f]() -> error {
    transport::CloseEnd(f->link.Writer.get());
    return nullptr;
  };
  auto request = [f, done = std::make_shared<DirectionDone>(f)]() -> error { return Request(f); };
  // The link's writer is closed only after a clean end. After a failure it stays open here, so
  // that the error path below can interrupt it and the application sees a reset, not a normal end.
  auto response = [f, closeWriter, done = std::make_shared<DirectionDone>(f)]() -> error {
    error e = Response(f);
    if (!e) e = closeWriter();
    return e;
  };
  // Moved in: a copy left here would hold its direction's report past the wait below.
  error e = common::task::Run(runCtx, std::move(request), std::move(response));
  if (e) {
    // The other direction may still wait on the link or the connection; the
    // dispatcher's timed reader wraps the link's end, so look through it.
    // A reset or a failure on either side reaches the other as a reset:
    // the application's end first, then the gateway's.
    transport::InterruptEnd(f->link.Writer.get());
    transport::InterruptEnd(f->link.Reader.get());
    (void)net::Reset(conn.get());
  }
  // Has to follow the interrupts and the reset, which wake a direction still blocked on the link
  // or the connection; waiting first could hang. After it no task uses the Flow, so the closer may
  // run.
  f->running.wait();
  // Releases the contexts on the normal path too, where the idle timer has not done so.
  cancel();
  if (runCancel) runCancel();
  if (e) return errors::New("connection ends")->Base(e);
  return nullptr;
}

}  // namespace korrin::proxy::vless::outbound
