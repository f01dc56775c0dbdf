/*
 * Serves the receiving end of VLESS connections: identifies the user by the request header, opens
 * a link to the target and copies both ways until both directions have ended. Process keeps a
 * fixed order: read deadline, optional wrapper, header, flow checks, dispatch, then two tasks
 * joined by a latch. The uplink reads from conn through counting and, for Vision flows, unpadding
 * layers into the link; the downlink runs the reverse path. Both directions report into one
 * ConnStats and, with Vision, share one TrafficState. The handler's mu_ guards the callbacks, the
 * set of open connections and the rejection counts.
 */
#include "proxy/vless/inbound/inbound.h"

#include <latch>
#include <mutex>

#include "common/buf/buffered_writer.h"
#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/errors/errors.h"
#include "common/mux/frame.h"
#include "common/session/session.h"
#include "common/signal/activity_timer.h"
#include "common/task/task.h"
#include "core/core.h"
#include "features/policy/manager.h"
#include "platform/sync/sync.h"
#include "proxy/vision_io.h"
#include "proxy/vless/encoding/encoding.h"
#include "proxy/vless/encryption/encryption.h"
#include "proxy/splice.h"
#include "transport/internet/reality/server_conn.h"
#include "transport/internet/socket_conn.h"
#include "transport/internet/stat/connection.h"
#include "transport/internet/tls/conn.h"
#include "transport/link.h"

namespace korrin::proxy::vless::inbound {

namespace errors = common::errors;
namespace buf = common::buf;
namespace net = common::net;
namespace session = common::session;
using common::protocol::RequestCommand;

namespace {

const bool kRegistered = common::RegisterCreator<Config>(
    [](const Context& ctx, const Config& c) { return Handler::New(ctx, c); });

// Bytes read off the connection while the header is parsed.
class CountingStream final : public io::Reader {
 public:
  CountingStream(io::Reader& r, std::atomic<std::int64_t>& n) : r_(r), n_(n) {}
  io::IOResult Read(std::span<std::uint8_t> p) override {
    auto res = r_.Read(p);
    n_ += static_cast<std::int64_t>(res.n);
    return res;
  }

 private:
  io::Reader& r_;
  std::atomic<std::int64_t>& n_;
};

// What the outer layer hands up, before Vision takes its blocks off. Vision
// replaces this reader by one on the bare socket at the switch, so the count
// stops there.
class CountingReader final : public buf::Reader {
 public:
  CountingReader(std::shared_ptr<buf::Reader> r, std::atomic<std::int64_t>& n) : r_(std::move(r)), n_(n) {}
  buf::ReadResult ReadMultiBuffer() override {
    auto res = r_->ReadMultiBuffer();
    n_ += res.mb.Len();
    return res;
  }

 private:
  std::shared_ptr<buf::Reader> r_;
  std::atomic<std::int64_t>& n_;
};

// What goes into the outer layer; left behind by Vision at the switch too.
class CountingWriter final : public buf::Writer {
 public:
  CountingWriter(std::shared_ptr<buf::Writer> w, std::atomic<std::int64_t>& n) : w_(std::move(w)), n_(n) {}
  error WriteMultiBuffer(buf::MultiBuffer mb) override {
    // Counted before the move gives mb away, and so counted even when the write then fails.
    n_ += mb.Len();
    return w_->WriteMultiBuffer(std::move(mb));
  }

 private:
  std::shared_ptr<buf::Writer> w_;
  std::atomic<std::int64_t>& n_;
};

// The uplink's payload as it leaves for the outbound: raw once the reader
// followed the client to the bare socket.
class UplinkSink final : public buf::Writer {
 public:
  UplinkSink(std::shared_ptr<buf::Writer> w, ConnStats& st, std::shared_ptr<TrafficState> vs)
      : w_(std::move(w)), st_(st), vs_(std::move(vs)) {}
  error WriteMultiBuffer(buf::MultiBuffer mb) override {
    if (vs_) {
      // Sampled at each write, so a command that arrives with no payload behind it is missed here;
      // the uplink therefore takes the last one again when its copy ends.
      st_.upCommand = vs_->Inbound.CurrentCommand;
      if (vs_->Inbound.ReaderDirectCopy) st_.upRaw += mb.Len();
    }
    return w_->WriteMultiBuffer(std::move(mb));
  }

 private:
  std::shared_ptr<buf::Writer> w_;
  ConnStats& st_;
  std::shared_ptr<TrafficState> vs_;
};

// The downlink's payload before Vision; the Vision writer says how much of
// it went on the raw socket (a write may switch part-way). Tells the copy
// from the target what it took, so that it may splice once all is written.
class DownlinkSource final : public buf::Writer {
 public:
  DownlinkSource(std::shared_ptr<buf::Writer> w, ConnStats& st, std::shared_ptr<TrafficState> vs,
                 const VisionWriter* vw, std::shared_ptr<SpliceHandoff> h,
                 std::shared_ptr<net::Conn> conn)
      : w_(std::move(w)),
        st_(st),
        vs_(std::move(vs)),
        vw_(vw),
        h_(std::move(h)),
        conn_(std::move(conn)) {}
  ~DownlinkSource() override {
    // Runs on every way out of the downlink, failed or not, so that the handoff learns that no
    // more Drained calls will come.
    if (h_) h_->Abandon();
  }
  error WriteMultiBuffer(buf::MultiBuffer mb) override {
    taken_ += mb.Len();
    error e = w_->WriteMultiBuffer(std::move(mb));
    if (vw_) {
      // A running total, so it is assigned and not added. Once it is above zero, switched_ stays
      // set for the rest of the flow.
      st_.downRaw = vw_->RawBytes();
      if (st_.downRaw.load() > 0) switched_ = true;
    }
    if (h_ && !e) {
      // Only a bare TCP socket: under VLESS encryption the raw side is still
      // REALITY's or TLS's records.
      if (switched_ && !raw_) {
        // Tried after each write until it succeeds: over any other layer raw_ stays null, and
        // Drained then gets the byte count without a socket.
        auto r = UnwrapRawConn(conn_).Conn;
        if (dynamic_cast<transport::internet::SocketConn*>(r.get())) raw_ = std::move(r);
      }
      h_->Drained(taken_, raw_);
    }
    if (vs_) {
      // The command of the last block sent: 2 once the writer will switch,
      // 1 once padding ended, 0 while it goes on.
      if (switched_ || vs_->Inbound.WriterDirectCopy) {
        st_.downCommand = CommandDirect;
      } else if (!vs_->Inbound.IsPadding) {
        // Direct is final: a writer past the switch must not be shown as one that merely ended its
        // padding.
        if (st_.downCommand.load() != CommandDirect) st_.downCommand = CommandEnd;
      } else {
        st_.downCommand = CommandContinue;
      }
      st_.directCopy = vs_->EnableDirectCopy.load();
    }
    return e;
  }

 private:
  std::shared_ptr<buf::Writer> w_;
  ConnStats& st_;
  std::shared_ptr<TrafficState> vs_;
  const VisionWriter* vw_;
  std::shared_ptr<SpliceHandoff> h_;
  std::shared_ptr<net::Conn> conn_, raw_;
  std::int64_t taken_ = 0;
  bool switched_ = false;
};

// Both directions of one connection report here, so that Process outlives them.
using Latch = tivane::platform::sync::Latch;

// On every way out of one direction: the other gets its own idle limit, and
// Process learns that this one left.
struct DirectionDone {
  Latch& l;
  std::shared_ptr<common::signal::ActivityTimer> t;
  common::clock::Duration d;
  // The timer is set before the count goes down, because Process may go on and cancel the context
  // as soon as the latch opens.
  ~DirectionDone() {
    t->SetTimeout(d);
    l.count_down();
  }
};

std::string FlowText(const std::string& f) { return f.empty() ? "(none)" : f; }

}  // namespace

// Does nothing at run time. It gives other code a symbol to refer to, so that a linker taking
// objects from a static library keeps this one and with it the registration.
void LinkConfig() { (void)kRegistered; }

Result<std::shared_ptr<Handler>> Handler::New(const Context& ctx, const Config& config) {
  // An empty setting and none mean the same. Any other value stops the start instead of being
  // ignored, since clients set up for it would not be understood.
  if (!config.decryption().empty() && config.decryption() != "none") {
    return error(errors::New("VLESS decryption is not supported by this build: ", config.decryption()));
  }
  if (static_cast<std::size_t>(config.clients_size()) > kMaxUsers) {
    return error(errors::New("too many VLESS users: ", config.clients_size(), " (at most ", kMaxUsers, ")"));
  }
  auto h = std::make_shared<Handler>();
  for (const auto& u : config.clients()) {
    auto mu = common::protocol::ToMemoryUser(u);
    if (!mu.ok()) return error(errors::New("failed to get VLESS user")->Base(mu.err()));
    auto* a = dynamic_cast<const MemoryAccount*>((*mu)->Account.get());
    if (!a) return error(errors::New("failed to get VLESS user")->Base(errors::New("not a VLESS account")));
    const std::string& f = a->Flow;
    // Accepted are no flow, Vision, and Vision with the UDP 443 suffix. The suffix makes no
    // difference later: Process asks of an account only whether its flow is empty.
    if (!f.empty() && f != VISION && f != std::string(VISION) + std::string(kUDP443Suffix)) {
      return error(errors::New("VLESS user ", (*mu)->Email, ": unknown flow ", f));
    }
    // A request finds its user by these id bytes alone, so two users with the same id could not be
    // told apart.
    if (!h->users_.emplace(a->ID.Bytes(), *mu).second) {
      return error(errors::New("VLESS user id listed twice: ", a->ID.String()));
    }
  }
  auto pm = core::MustFromContext(ctx)->GetFeature<features::policy::Manager>();
  // Level 0 applies whatever the user; without a policy manager the session defaults take its
  // place.
  h->policy_ = pm ? pm->ForLevel(0) : features::policy::SessionDefault();
  return h;
}

std::vector<net::Network> Handler::Network() const { return {net::TCP, net::UNIX}; }

void Handler::SetConnWrapper(ConnWrapper fn) {
  tivane::platform::sync::MutexLock lock(mu_);
  wrapper_ = std::move(fn);
}

void Handler::SetReverse(ReverseFunc fn) {
  tivane::platform::sync::MutexLock lock(mu_);
  reverse_ = std::move(fn);
}

void Handler::SetObserver(std::function<void(const ConnStats&)> fn) {
  tivane::platform::sync::MutexLock lock(mu_);
  observer_ = std::move(fn);
}

std::vector<std::shared_ptr<const ConnStats>> Handler::Open() {
  tivane::platform::sync::MutexLock lock(mu_);
  // The pointers are copied under the lock but the objects are shared: a running connection goes
  // on changing its numbers while the caller looks at them.
  return {open_.begin(), open_.end()};
}

Rejections Handler::Rejected() {
  tivane::platform::sync::MutexLock lock(mu_);
  return rejected_;
}

std::shared_ptr<const common::protocol::MemoryUser> Handler::Find(std::span<const std::uint8_t, 16> id) const {
  // Copied because the map is keyed by an array, not a span. users_ is read without mu_, as New
  // fills it before handing out the handler.
  std::array<std::uint8_t, 16> key;
  std::copy(id.begin(), id.end(), key.begin());
  auto it = users_.find(key);
  return it == users_.end() ? nullptr : it->second;
}

error Handler::Process(const Context& ctx, net::Network, std::shared_ptr<net::Conn> conn,
                       features::routing::Dispatcher& dispatcher) {
  auto st = std::make_shared<ConnStats>();
  st->id = nextID_++;
  const auto remote = conn->RemoteAddr().String();

  // The header is read byte-exact: what follows stays in the outer layer,
  // where Vision finds it at the switch.
  const auto handshake = policy_.Timeouts.Handshake > common::clock::Duration::zero()
                             ? policy_.Timeouts.Handshake
                             : std::chrono::seconds(4);
  (void)conn->SetReadDeadline(common::clock::System().Now() + handshake);
  // Copied out so that mu_ is not held while the wrapper runs. The read deadline is already set on
  // the connection below, so one limit covers both the wrapper's reads and the header.
  ConnWrapper wrapper;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    wrapper = wrapper_;
  }
  if (wrapper) {
    auto wrapped = wrapper(conn);
    if (!wrapped.ok()) {
      tivane::platform::sync::MutexLock lock(mu_);
      ++rejected_.other;
      return errors::New("invalid request from ", remote)->Base(wrapped.err());
    }
    conn = *wrapped;
  }
  encoding::RequestFault fault = encoding::RequestFault::None;
  CountingStream headerStream(*conn, st->upDecrypted);
  auto req = encoding::DecodeRequestHeader(
      headerStream, [this](std::span<const std::uint8_t, 16> id) { return Find(id); }, &fault);
  // The member pointer names the counter to raise, so each caller picks the kind of rejection. The
  // lock is released before the error is built.
  auto reject = [&](error e, std::int64_t Rejections::*which) -> error {
    {
      tivane::platform::sync::MutexLock lock(mu_);
      ++(rejected_.*which);
    }
    return errors::New("invalid request from ", remote)->Base(e);
  };
  if (!req.ok()) {
    if (fault == encoding::RequestFault::User) return reject(req.err(), &Rejections::user);
    if (fault == encoding::RequestFault::Command) return reject(req.err(), &Rejections::command);
    // A failed read is not a rejection: the client may have left or run out of time, so no counter
    // moves.
    if (fault == encoding::RequestFault::Stream) {
      return errors::New("failed to read request header from ", remote)->Base(req.err());
    }
    return reject(req.err(), &Rejections::other);
  }
  (void)conn->SetReadDeadline({});

  const auto& header = req->Header;
  // The static_cast holds because New turned away any user whose account is not a MemoryAccount,
  // and Find hands out no others.
  const auto* account = static_cast<const MemoryAccount*>(header.User->Account.get());
  const std::string& want = req->RequestAddons.flow();
  const bool accountVision = !account->Flow.empty();
  bool vision = false;
  // A Vision request needs an account with a flow and turns Vision on for every command but UDP.
  // With no flow in the request, an account that has one is refused for TCP only; its other
  // commands run without Vision.
  if (want == VISION) {
    if (!accountVision) {
      return reject(errors::New("account ", header.User->Email, " is not able to use the flow ", want),
                    &Rejections::other);
    }
    vision = header.Command != RequestCommand::UDP;
  } else if (!want.empty()) {
    return reject(errors::New("unknown request flow ", want), &Rejections::other);
  } else if (accountVision && header.Command == RequestCommand::TCP) {
    return reject(errors::New("account ", header.User->Email, " needs the flow ", FlowText(account->Flow)),
                  &Rejections::other);
  }

  TLSBuffers tlsBuffers;
  if (vision) {
    // The layer whose buffers the reader drains at the switch: the
    // encryption layer when one runs under VLESS (it holds no undecrypted
    // bytes), else the TLS layer of the transport.
    auto inner = transport::internet::stat::TryUnwrapStatsConn(conn);
    // The lambdas below hold plain pointers to a layer inside conn. They stay valid because the
    // uplink, which uses them, captures conn as well.
    if (auto* ec = dynamic_cast<encryption::CommonConn*>(inner.get())) {
      tlsBuffers = {[ec] { return ec->TakePendingPlaintext(); },
                    [] { return std::vector<std::uint8_t>{}; }};
    } else if (auto* tc = dynamic_cast<transport::internet::tls::Conn*>(inner.get())) {
      tlsBuffers = {[tc] { return tc->TakePendingPlaintext(); },
                    [tc] { return tc->TakeBufferedRecords(); }};
    } else if (auto* rc = dynamic_cast<transport::internet::reality::Conn*>(inner.get())) {
      auto* tls = &rc->reality().tls();
      tlsBuffers = {[tls] { return tls->TakePendingPlaintext(); },
                    [tls] { return tls->TakeBufferedRecords(); }};
    } else {
      return reject(errors::New("Vision only supports TLS and REALITY directly for now."),
                    &Rejections::other);
    }
  }

  net::Destination dest;
  switch (header.Command) {
    case RequestCommand::TCP:
      dest = {header.Address, header.Port, net::TCP};
      break;
    case RequestCommand::UDP:
      dest = {header.Address, header.Port, net::UDP};
      break;
    default:
      // Whatever is neither TCP nor UDP gets the mux address as its target. For a reverse request
      // it serves only messages and statistics, as Dispatch is not called then.
      dest = {net::DomainAddress(std::string(common::mux::kMuxCoolDomain)),
              net::Port(common::mux::kMuxCoolPort), net::TCP};
      break;
  }
  st->user = header.User->Email;
  st->target = dest;
  st->command = header.Command;
  st->vision = vision;

  auto in = session::InboundFromContext(ctx);
  // A copy, so that setting the user and the name does not change the record that the caller's
  // context still holds.
  auto rec = in ? std::make_shared<session::Inbound>(*in) : std::make_shared<session::Inbound>();
  rec->User = header.User;
  rec->Name = "vless";
  auto cancellable = common::context::WithCancel(session::ContextWithInbound(ctx, rec));
  const Context flowCtx = cancellable.first;
  const auto cancel = cancellable.second;
  errors::LogInfo(flowCtx, "received request for ", dest.String());

  ReverseFunc reverse;
  if (header.Command == RequestCommand::Rvs) {
    tivane::platform::sync::MutexLock lock(mu_);
    reverse = reverse_;
  }
  if (header.Command == RequestCommand::Rvs && !reverse) {
    // The context derived above has to be cancelled on this and every later way out.
    cancel();
    return reject(errors::New("reverse connections are not served here"), &Rejections::command);
  }
  // A Vision TCP flow may end its downlink in the kernel (the direct
  // outbound's raw copy finds the handoff in its context).
  auto handoff = vision && header.Command == RequestCommand::TCP
                     ? std::make_shared<SpliceHandoff>(conn.get())
                     : nullptr;
  auto link =
      reverse ? reverse(flowCtx)
              : dispatcher.Dispatch(handoff ? WithSpliceHandoff(flowCtx, handoff) : flowCtx, dest);
  if (!link.ok()) {
    cancel();
    return errors::New("failed to dispatch request to ", dest.String())->Base(link.err());
  }
  {
    tivane::platform::sync::MutexLock lock(mu_);
    // Listed only after a successful dispatch. No return lies between here and the erase near the
    // end, so an entry cannot stay behind.
    open_.insert(st);
  }
  auto state = vision ? std::make_shared<TrafficState>(account->ID.Bytes()) : nullptr;
  auto timer = common::signal::CancelAfterInactivity(flowCtx, cancel, policy_.Timeouts.ConnectionIdle);
  const auto seed = account->PaddingSeed();
  const auto policy = policy_;
  auto latch = std::make_shared<Latch>(2);
  transport::Link l = *link;

  auto uplink = [=]() -> error {
    // Declared first and so destroyed last: the readers and writers below, some holding references
    // into *st, let go before the latch counts down. The limit it sets is the one for a downlink
    // left running alone.
    DirectionDone done{*latch, timer, policy.Timeouts.DownlinkOnly};
    std::shared_ptr<buf::Reader> body;
    if (header.Command == RequestCommand::UDP) {
      // Continues the count begun with the header. The packet reader takes its length-prefixed
      // packets from this byte stream, not from a buffer reader.
      auto counted = std::shared_ptr<io::Reader>(std::make_shared<CountingStream>(*conn, st->upDecrypted));
      body = std::make_shared<encoding::LengthPacketReader>(counted);
    } else {
      body = std::make_shared<CountingReader>(buf::NewReader(conn), st->upDecrypted);
    }
    auto sink = std::make_shared<UplinkSink>(l.Writer, *st, state);
    error e;
    if (vision) {
      body = std::make_shared<VisionReader>(body, state, true, flowCtx, conn, tlsBuffers);
      e = encoding::VisionRead(*body, *sink, timer.get(), conn, *state, true, flowCtx);
    } else {
      e = buf::Copy(*body, *sink, {buf::UpdateActivity(*timer)});
    }
    if (vision) st->upCommand = state->Inbound.CurrentCommand;
    if (e) return errors::New("failed to transfer request payload")->Base(e);
    // The target side is closed in order only when the copy succeeded; after an error Process
    // interrupts both ends of the link instead.
    transport::CloseEnd(l.Writer.get());
    return nullptr;
  };
  auto downlink = [=]() -> error {
    // The counterpart of the uplink's guard: once the downlink is over, the client may go on
    // sending under the UplinkOnly limit.
    DirectionDone done{*latch, timer, policy.Timeouts.UplinkOnly};
    auto bw = std::make_shared<buf::BufferedWriter>(
        std::make_shared<CountingWriter>(buf::NewWriter(conn), st->downEncrypted));
    if (error e = encoding::EncodeResponseHeader(*bw, header.Version, encoding::Addons())) return e;
    std::shared_ptr<buf::Writer> body = bw;
    std::shared_ptr<VisionWriter> visionWriter;
    if (header.Command == RequestCommand::UDP) {
      body = std::make_shared<encoding::MultiLengthPacketWriter>(bw);
    } else if (vision) {
      visionWriter = std::make_shared<VisionWriter>(bw, state, false, flowCtx, conn, seed);
      body = visionWriter;
    }
    // The target's end of stream reaches the client as the end of this
    // direction; the client may still send.
    auto endDownlink = [&] {
      if (header.Command != RequestCommand::TCP) return;
      (void)(visionWriter ? visionWriter->CloseWrite() : net::CloseWrite(conn.get()));
    };
    // top shares ownership of body, which keeps the object behind the plain VisionWriter pointer
    // alive; without Vision that pointer is null.
    auto top =
        std::make_shared<DownlinkSource>(body, *st, state, visionWriter.get(), handoff, conn);
    std::shared_ptr<buf::Reader> source = l.Reader;
    if (visionWriter) source = std::make_shared<RecordEndReader>(source, state, false);
    // The header leaves together with the first answer.
    auto first = source->ReadMultiBuffer();
    if (!first.mb.IsEmpty()) {
      timer->Update();
      if (error e = top->WriteMultiBuffer(std::move(first.mb))) {
        return errors::New("failed to write response payload")->Base(e);
      }
    }
    // Reached even when the first read brought no data or an error, so the response header is sent
    // before that outcome is looked at.
    if (error e = bw->SetBuffered(false)) return errors::New("failed to write response header")->Base(e);
    if (first.err) {
      // End of stream in the very first read is a normal end; data that came along with it was
      // written above.
      if (errors::Cause(first.err) != io::ErrEOF()) {
        return errors::New("failed to transfer response payload")->Base(first.err);
      }
      endDownlink();
      return nullptr;
    }
    if (error e = buf::Copy(*source, *top, {buf::UpdateActivity(*timer)})) {
      return errors::New("failed to transfer response payload")->Base(e);
    }
    endDownlink();
    return nullptr;
  };
  error e = common::task::Run(flowCtx, uplink, downlink);
  if (e) {
    // The other direction may still wait on the link or on the connection.
    transport::InterruptEnd(l.Reader.get());
    transport::InterruptEnd(l.Writer.get());
    // The client sees a failure as a reset, not as an end of stream.
    (void)net::Reset(conn.get());
  }
  // The interrupts and the reset have to come before this, since a direction blocked on the link
  // or the socket could keep the wait from ending. After it, neither direction touches *st any
  // more.
  latch->wait();
  cancel();
  if (state) st->directCopy = state->EnableDirectCopy.load();
  if (handoff) {
    st->downSpliced = handoff->Spliced();
    // Added only now, because each downlink write assigns downRaw anew and would wipe out an
    // earlier sum. With 1000 raw bytes written and 5000 spliced, downRaw ends at 6000.
    st->downRaw += st->downSpliced.load();
  }
  std::function<void(const ConnStats&)> observer;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    open_.erase(st);
    observer = observer_;
  }
  // Called without mu_, so the observer may itself call Open or Rejected, which take that lock. By
  // then this connection is off the open list.
  if (observer) observer(*st);
  if (e) return errors::New("connection ends")->Base(e);
  return nullptr;
}

}  // namespace korrin::proxy::inbound
