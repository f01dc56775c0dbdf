/*
 * Accepts TCP and Unix-socket connections and UDP datagrams, and runs the inbound's proxy once for
 * each connection or UDP flow. Every run gets its own cancellable context with a new session ID,
 * the source and gateway addresses, the sniffing request and, where it is known, the original
 * target. A stream connection is served inside the listener's callback, while UDP datagrams are
 * sorted by one packet thread into flows kept in a table, each with its own task. Closing follows
 * a fixed order: stop the intake, close what is open, wait for it to end, and only then close the
 * proxy object the flows were using.
 */
#include "app/proxyman/inbound/worker.h"

#include <ctime>
#include <tuple>

#include "common/ctx/cone.h"
#include "common/ctx/session_id.h"
#include "common/errors/errors.h"
#include "common/net/local_ip.h"
#include "common/task/fault.h"
#include "core/core.h"
#include "platform/sync/sync.h"
#include "proxy/hysteria/server.h"
#include "transport/internet/stat/connection.h"
#include "transport/internet/tcp/tcp.h"
#include "transport/pipe/pipe.h"

namespace korrin::app::proxyman::inbound {

namespace errors = common::errors;
namespace net = common::net;
namespace session = common::session;
namespace buf = common::buf;
namespace internet = transport::internet;

namespace {

// Writes the tag into the caller's Inbound and gives the flow a Content of its own, so that what
// is later stored there stays with this flow.
Context FlowContext(const Context& parent, const WorkerSettings& s, std::shared_ptr<session::Inbound> in,
                    session::OutboundList outs) {
  Context c = common::ctx::ContextWithID(parent, session::NewID());
  c = session::ContextWithOutbounds(c, std::move(outs));
  in->Tag = s.tag;
  c = session::ContextWithInbound(c, std::move(in));
  auto content = std::make_shared<session::Content>();
  content->SniffingRequest = s.sniffing;
  return session::ContextWithContent(c, content);
}

bool IsAnyAddress(const net::Address& a) {
  return a == net::UnspecifiedIPv4() || a == net::UnspecifiedIPv6();
}

// A redirected connection whose original destination is this very worker
// would loop through it for ever.
bool Loops(const WorkerSettings& s, const net::Destination& dest) {
  if (IsAnyAddress(s.address)) {
    if (dest.Port != s.port || !dest.Address.Family().IsIP()) return false;
    auto addrs = net::InterfaceAddrs();
    if (!addrs.ok()) return false;
    auto ip = dest.Address.IPView();
    for (const auto& a : *addrs) {
      // The sizes must match first: std::equal takes its length from the first range and would
      // read past a shorter second one.
      if (a.ip.size() == ip.size() && std::equal(a.ip.begin(), a.ip.end(), ip.begin())) return true;
    }
    return false;
  }
  return net::Destination{s.address, s.port, net::TCP}.NetAddr() == dest.NetAddr();
}

std::int64_t NowSeconds(common::clock::Clock& clk) {
  return std::chrono::duration_cast<std::chrono::seconds>(clk.Now().time_since_epoch()).count();
}

}  // namespace

// The check and the insert share one lock, so no connection can slip in once CloseAllAndWait has
// set closing_. After false the caller must close the connection itself and must not call Leave.
bool ActiveConns::Enter(const std::shared_ptr<net::Conn>& c) {
  tivane::platform::sync::MutexLock lock(mu_);
  if (closing_) return false;
  conns_.insert(c);
  return true;
}

void ActiveConns::Leave(const std::shared_ptr<net::Conn>& c) {
  tivane::platform::sync::MutexLock lock(mu_);
  conns_.erase(c);
  left_.notify_all();
}

void ActiveConns::CloseAllAndWait() {
  tivane::platform::sync::MutexLock lock(mu_);
  // Set before the loop so the set can only shrink from here on. Leave needs mu_, so it can't
  // disturb the loop and gets in once the wait below releases the lock.
  closing_ = true;
  // Closing wakes each flow's reads; the flows then leave on their own.
  for (const auto& c : conns_) (void)c->Close();
  left_.wait(lock, [this]() REQUIRES(mu_) { return conns_.empty(); });
}

StreamWorker::StreamWorker(WorkerSettings s, bool unixSocket) : s_(std::move(s)), unix_(unixSocket) {}

StreamWorker::~StreamWorker() { (void)Close(); }

net::SocketAddr StreamWorker::Addr() const { return hub_ ? hub_->Addr() : net::SocketAddr(); }

error StreamWorker::Start() {
  // The listener lives in a fresh background context, with the instance
  // when there is one.
  Context bg = core::FromContext(s_.ctx) ? core::ToBackgroundDetachedContext(s_.ctx) : Context();
  // A Hysteria listener authenticates against its inbound's users.
  bg = proxy::hysteria::ContextWithInboundValidator(bg, s_.proxy.get());
  auto active = active_;
  // A handshake task of the listener may finish after Close: it then finds
  // the worker closing and touches nothing of it.
  auto handler = [this, active](std::shared_ptr<net::Conn> conn) {
    // Until Enter succeeds only the shared active may be used, since the worker may be gone.
    // Afterwards Close waits for this connection's Leave, which keeps the worker alive during
    // Serve.
    if (!active->Enter(conn)) {
      (void)conn->Close();
      return;
    }
    try {
      Serve(conn);
    } catch (...) {
      // This connection's fault ends it alone; the listener goes on.
      errors::LogWarning(s_.ctx, "the connection from ", conn->RemoteAddr().String(),
                         " failed: ", common::task::CurrentExceptionText(), ", closed");
      (void)conn->Close();
    }
    // Reached after a normal end and after a caught exception alike; a connection left in the set
    // would make Close wait for ever. The worker must not be touched after this call.
    active->Leave(conn);
  };
  auto l = unix_ ? internet::ListenUnix(bg, s_.address, s_.stream, handler)
                 : internet::ListenTCP(bg, s_.address, s_.port, s_.stream, handler);
  if (!l.ok()) {
    if (unix_) return errors::New("failed to listen Unix Domain Socket on ", s_.address.String())->Base(l.err());
    return errors::New("failed to listen TCP on ", s_.port.String())->Base(l.err());
  }
  hub_ = std::move(l).value();
  return nullptr;
}

void StreamWorker::Serve(std::shared_ptr<net::Conn> conn) {
  auto [ctx, cancel] = common::context::WithCancel(s_.ctx);
  auto ob = std::make_shared<session::Outbound>();
  if (!unix_ && s_.recvOrigDest) {
    // An Unknown network means that no original destination was found; the connection then goes on
    // without a target.
    net::Destination dest;
    const auto mode = s_.stream && s_.stream->SocketSettings ? s_.stream->SocketSettings->tproxy()
                                                             : internet::SocketConfig::Off;
    // With TProxy the accepted socket's local address is the original destination. Redirect
    // rewrites the address, so there the original has to be asked of the socket.
    if (mode == internet::SocketConfig::TProxy) {
      dest = net::DestinationFromAddr(conn->LocalAddr());
    } else if (mode == internet::SocketConfig::Redirect) {
      auto d = internet::tcp::GetOriginalDestination(*conn);
      if (d.ok()) {
        dest = *d;
      } else {
        errors::LogInfoInner(ctx, d.err(), "failed to get original destination");
      }
    }
    if (dest.Network != net::Unknown) {
      if (Loops(s_, dest)) {
        cancel();
        (void)conn->Close();
        errors::LogError(ctx, "loopback connection detected");
        return;
      }
      ob->Target = dest;
    }
  }
  // Wrapped only after the lookup above, which works on the connection as accepted. From here on
  // the proxy and in->Conn both use the counting one.
  if (s_.uplink || s_.downlink) {
    conn = std::make_shared<internet::stat::CounterConnection>(conn, s_.uplink, s_.downlink);
  }
  auto in = std::make_shared<session::Inbound>();
  in->Source = net::DestinationFromAddr(conn->RemoteAddr());
  if (!unix_) {
    in->Local = net::DestinationFromAddr(conn->LocalAddr());
    in->Gateway = {s_.address, s_.port, net::TCP};
  } else {
    in->Gateway = {s_.address, net::Port(0), net::UNIX};
  }
  in->Conn = conn;
  ctx = FlowContext(ctx, s_, in, {ob});
  // Blocks for the whole life of the connection. An error is just logged, as it concerns this
  // connection alone.
  if (error e = s_.proxy->Process(ctx, unix_ ? net::UNIX : net::TCP, conn, *s_.dispatcher)) {
    errors::LogInfoInner(ctx, e, "connection ends");
  }
  cancel();
  if (error e = conn->Close(); e && unix_) errors::LogInfoInner(ctx, e, "failed to close connection");
}

// Moving hub_ out makes a second call, such as the destructor's, return at once. The listener
// closes first so no new connection arrives during the wait, and the proxy object last because
// Process runs on it. A listener error is kept as text and doesn't stop the later steps.
error StreamWorker::Close() {
  if (!hub_) return nullptr;
  auto hub = std::move(hub_);
  error e = hub->Close();
  active_->CloseAllAndWait();
  std::string texts = e ? e->Error() : "";
  if (error pe = common::Close(s_.proxyObject)) texts += pe->Error();
  if (texts.empty()) return nullptr;
  return errors::New("failed to close all resources")->Base(errors::New(texts));
}

// One UDP flow as the proxy sees it: the sender's datagrams from a bounded
// pipe, and writes sent back to the sender through the worker's hub.
class UDPConn final : public net::Conn, public buf::Reader {
 public:
  UDPConn(std::shared_ptr<internet::udp::Hub> hub, net::Destination remote, net::SocketAddr local,
          const WorkerSettings& s, common::clock::Clock& clk)
      : hub_(std::move(hub)), remote_(std::move(remote)), local_(local), uplink_(s.uplink),
        downlink_(s.downlink), clock_(clk) {
    auto [r, w] = transport::pipe::New({transport::pipe::WithSizeLimit(kUDPFlowBufferBytes),
                                        transport::pipe::DiscardOverflow()});
    reader_ = r;
    writer_ = w;
    // Without this the last activity would be 0, and the first Clean would take the new flow for
    // idle.
    Touch();
  }

  buf::ReadResult ReadMultiBuffer() override {
    auto res = reader_->ReadMultiBuffer();
    // An empty result, such as the end of the stream, is not activity and must not prolong the
    // flow.
    if (!res.mb.IsEmpty()) {
      Touch();
      if (uplink_) uplink_->Add(res.mb.Len());
    }
    return res;
  }
  // Datagrams can be read only through ReadMultiBuffer.
  io::IOResult Read(std::span<std::uint8_t>) override { return {0, errors::New("not implemented")}; }
  io::IOResult Write(std::span<const std::uint8_t> p) override {
    auto n = hub_->WriteTo(p, remote_);
    if (!n.ok()) return {0, n.err()};
    if (downlink_) downlink_->Add(static_cast<std::int64_t>(*n));
    Touch();
    return {*n, nullptr};
  }
  // Ends this flow only; the hub is shared with the worker's other flows and stays open. The
  // cancel function runs outside mu_, so the lock is not held while whatever it sets off is
  // running.
  error Close() override {
    std::function<void()> cancel;
    {
      tivane::platform::sync::MutexLock lock(mu_);
      cancel = std::move(cancel_);
      done_ = true;
    }
    if (cancel) cancel();
    (void)writer_->Close();
    return nullptr;
  }
  net::SocketAddr LocalAddr() const override { return local_; }
  net::SocketAddr RemoteAddr() const override { return remote_.RawNetAddr(); }
  // Deadlines are accepted and ignored; a silent flow is ended by the worker's Clean instead.
  error SetDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(common::clock::TimePoint) override { return nullptr; }

  // The pipe drops what does not fit, so the packet task never waits.
  void Push(buf::BufferPtr b) { (void)writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(b))); }
  bool Done() {
    tivane::platform::sync::MutexLock lock(mu_);
    return done_;
  }
  void SetCancel(std::function<void()> c) {
    bool done;
    {
      tivane::platform::sync::MutexLock lock(mu_);
      done = done_;
      if (!done) cancel_ = c;
    }
    // Close may come before the flow's task has handed over its cancel function. It is then called
    // right here, or the proxy would run on for a closed flow.
    if (done) c();
  }
  void Touch() { last_.store(NowSeconds(clock_), std::memory_order_relaxed); }
  std::int64_t LastActivity() const { return last_.load(std::memory_order_relaxed); }
  const net::Destination& Remote() const { return remote_; }

  // Set once, by the first of the flow's end and the idle check to drop it
  // from the worker's table.
  bool MarkInactive() { return !inactive_.exchange(true, std::memory_order_acq_rel); }

 private:
  std::shared_ptr<internet::udp::Hub> hub_;
  net::Destination remote_;
  net::SocketAddr local_;
  std::shared_ptr<common::stats::Counter> uplink_, downlink_;
  common::clock::Clock& clock_;
  std::shared_ptr<transport::pipe::Reader> reader_;
  std::shared_ptr<transport::pipe::Writer> writer_;
  std::atomic<std::int64_t> last_{0};
  tivane::platform::sync::Mutex mu_;
  std::function<void()> cancel_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
  std::atomic<bool> inactive_{false};
};

bool UDPWorker::ConnID::operator<(const ConnID& o) const {
  auto key = [](const ConnID& c) {
    return std::make_tuple(c.src.NetAddr(), static_cast<int>(c.src.Network), c.dest.NetAddr(),
                           static_cast<int>(c.dest.Network));
  };
  return key(*this) < key(o);
}

UDPWorker::UDPWorker(WorkerSettings s, common::clock::Clock& clk) : s_(std::move(s)), clock_(clk) {}

UDPWorker::~UDPWorker() { (void)Close(); }

net::SocketAddr UDPWorker::Addr() const { return hub_ ? hub_->Addr() : net::SocketAddr(); }

std::size_t UDPWorker::Flows() {
  tivane::platform::sync::ReaderLock lock(mu_);
  return activeConn_.size();
}

error UDPWorker::Start() {
  auto hub = internet::udp::ListenUDP(s_.ctx, s_.address, s_.port, s_.stream,
                                      {internet::udp::HubCapacity(kUDPHubQueue)});
  if (!hub.ok()) return hub.err();
  hub_ = std::move(hub).value();
  cone_ = common::ctx::ConeFromContext(s_.ctx);
  // Created before the packet thread that uses it, but not started: a new flow starts it, and
  // Clean's error stops it when the table is empty.
  checker_ = std::make_unique<common::clock::Periodic>(
      kUDPCleanInterval, [this] { return Clean(); }, clock_);
  // A single thread handles the packets, so a flow's datagrams are pushed in the order they are
  // received. It ends when the closed hub yields no more.
  packets_ = std::jthread([this, hub = hub_] {
    while (auto p = hub->Receive().Recv()) HandlePacket(std::move(*p));
  });
  return nullptr;
}

void UDPWorker::HandlePacket(internet::udp::Packet p) {
  ConnID id{p.Source, {}};
  if (p.Target.Network != net::Unknown) {
    if (!cone_) id.dest = p.Target;
    // Each datagram carries its own target, as one cone flow may send to many.
    if (p.Payload) p.Payload->UDP = std::make_shared<const net::Destination>(p.Target);
  }
  std::shared_ptr<UDPConn> conn;
  bool fresh = false;
  {
    tivane::platform::sync::WriterLock lock(mu_);
    if (closed_) return;
    auto it = activeConn_.find(id);
    // A flow already closed but still in the table is replaced, as its pipe takes no more data.
    if (it != activeConn_.end() && !it->second->Done()) {
      conn = it->second;
      conn->Touch();
    } else {
      conn = std::make_shared<UDPConn>(hub_, p.Source, hub_->Addr(), s_, clock_);
      activeConn_[id] = conn;
      fresh = true;
    }
  }
  // Pushed before the flow's task starts, so the proxy finds the first datagram waiting.
  if (p.Payload) conn->Push(std::move(p.Payload));
  if (!fresh) return;
  (void)checker_->Start();
  // The task may use the worker because Close waits for flows_ to be idle. Only the first
  // datagram's target becomes the flow's target.
  flows_.Go([this, id, conn, target = p.Target] {
    try {
      RunFlow(id, conn, target);
    } catch (...) {
      errors::LogWarning(s_.ctx, "the flow to ", target.String(),
                         " failed: ", common::task::CurrentExceptionText(), ", closed");
      (void)conn->Close();
    }
  });
}

void UDPWorker::RunFlow(ConnID id, std::shared_ptr<UDPConn> conn, net::Destination origDest) {
  auto [ctx, cancel] = common::context::WithCancel(s_.ctx);
  // Lets Clean and Close end a running Process by closing the connection.
  conn->SetCancel(cancel);
  auto ob = std::make_shared<session::Outbound>();
  if (origDest.Network != net::Unknown) ob->Target = origDest;
  auto in = std::make_shared<session::Inbound>();
  in->Source = conn->Remote();
  net::Destination local = net::DestinationFromAddr(hub_->Addr());
  if (IsAnyAddress(local.Address)) {
    local.Address = conn->Remote().Address.Family().IsIPv6() ? net::UnspecifiedIPv6() : net::UnspecifiedIPv4();
  }
  in->Local = local;
  in->Gateway = {s_.address, s_.port, net::UDP};
  ctx = FlowContext(ctx, s_, in, {ob});
  if (error e = s_.proxy->Process(ctx, net::UDP, conn, *s_.dispatcher)) {
    errors::LogInfoInner(ctx, e, "connection ends");
  }
  (void)conn->Close();
  tivane::platform::sync::WriterLock lock(mu_);
  // Either this or Clean removes the flow, not both. The pointer is compared as well, because
  // HandlePacket may already have put a new flow under the same id.
  if (conn->MarkInactive()) {
    auto it = activeConn_.find(id);
    if (it != activeConn_.end() && it->second == conn) activeConn_.erase(it);
  }
}

error UDPWorker::Clean() {
  std::vector<std::shared_ptr<UDPConn>> idle;
  {
    tivane::platform::sync::WriterLock lock(mu_);
    if (activeConn_.empty()) return errors::New("no more connections. stopping...");
    const std::int64_t now = NowSeconds(clock_);
    for (auto it = activeConn_.begin(); it != activeConn_.end();) {
      // The comparison is strict: a flow idle for exactly kUDPFlowIdleSeconds stays until a later
      // check.
      if (now - it->second->LastActivity() > kUDPFlowIdleSeconds) {
        if (it->second->MarkInactive()) idle.push_back(it->second);
        it = activeConn_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed after mu_ is released, since closing wakes the flows' tasks, which need that lock to
  // leave the table.
  for (auto& c : idle) (void)c->Close();
  return nullptr;
}

error UDPWorker::Close() {
  std::vector<std::shared_ptr<UDPConn>> open;
  std::string texts;
  {
    tivane::platform::sync::WriterLock lock(mu_);
    if (closed_ || !hub_) return nullptr;
    // From here HandlePacket adds no flow, so the list gathered below is complete. hub_ itself
    // stays set, because running flows still ask it for its address.
    closed_ = true;
    (void)hub_->Close();
    for (auto& [id, c] : activeConn_) open.push_back(c);
  }
  // Joined without mu_, which HandlePacket takes, or the two would deadlock. The checker is closed
  // only afterwards, because the packet thread can start it.
  if (packets_.joinable()) packets_.join();
  if (checker_) {
    if (error e = checker_->Close()) texts += e->Error();
  }
  // The flows end once their pipes are closed; wait for them before the
  // table and the hub go.
  for (auto& c : open) (void)c->Close();
  flows_.WaitIdle();
  if (error e = common::Close(s_.proxyObject)) texts += e->Error();
  if (texts.empty()) return nullptr;
  return errors::New("failed to close all resources")->Base(errors::New(texts));
}

std::vector<std::unique_ptr<Worker>> MakeWorkers(const WorkerSettings& base,
                                                 const std::vector<net::Network>& networks,
                                                 const net::PortList* ports) {
  std::vector<std::unique_ptr<Worker>> out;
  // Without a port list only a Unix-socket worker is possible; other networks give an empty
  // result.
  if (!ports) {
    if (net::HasNetwork(networks, net::UNIX)) {
      errors::LogDebug(base.ctx, "creating unix domain socket worker on ", base.address.String());
      out.push_back(std::make_unique<StreamWorker>(base, true));
    }
    return out;
  }
  for (const auto& r : ports->range()) {
    // The counter is wider than a port so that a range ending at 65535 stops at 65536 instead of
    // wrapping to 0. A range of 65530 to 70000 yields the six ports up to 65535.
    for (std::uint32_t p = r.from(); p <= r.to() && p <= 65535; ++p) {
      WorkerSettings s = base;
      s.port = net::Port(static_cast<std::uint16_t>(p));
      if (net::HasNetwork(networks, net::TCP)) {
        errors::LogDebug(base.ctx, "creating stream worker on ", base.address.String(), ":", p);
        out.push_back(std::make_unique<StreamWorker>(s, false));
      }
      if (net::HasNetwork(networks, net::UDP)) {
        // The TCP worker already holds its own copy of the settings, so this changes the UDP
        // worker's alone, which takes targets from the packets.
        s.recvOrigDest = false;
        out.push_back(std::make_unique<UDPWorker>(s));
      }
    }
  }
  return out;
}

}  // namespace korrin::app::proxyman::inbound
