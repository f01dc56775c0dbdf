/*
 * Drives one TUN device and the stack over it, and turns each flow the stack hands up into one
 * dispatcher call. The registered creator makes the handler and passes it through Init, which has
 * to come before Start because the stack and the flows use the context, tag and counters stored
 * there. Start builds device and stack in local variables and publishes them under mu_ only if
 * Close has not run meanwhile; with a deferred start, Activate sets the stack going later.
 * HandleConnection serves one flow from set-up to close and takes no lock, as it reads only what
 * Init stored and the configuration.
 */
#include "proxy/tun/handler.h"

#include <cstdlib>
#include <new>
#include <string>

#include "common/buf/timeout_reader.h"
#include "common/ctx/session_id.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/protocol/account.h"
#include "common/task/pool.h"
#include "core/core.h"
#include "features/stats/stats.h"
#include "proxy/tun/interface_updater.h"
#include "proxy/tun/tcp_lightweight.h"
#include "proxy/tun/tun_darwin.h"

namespace korrin::proxy::tun {

namespace buf = common::buf;
namespace errors = common::errors;
namespace net = common::net;
namespace session = common::session;

namespace {

// Registration is a side effect of initialising this constant, so the object file has to be linked
// in for it to happen; LinkConfig refers to the constant for that reason.
const bool kRegistered =
    common::RegisterCreator<Config>([](const Context& ctx, const Config& config) {
      // The callback holds its own copy of ctx rather than a reference to the creator's parameter.
      return core::InitWithFeatures<features::policy::Manager, features::routing::Dispatcher>(
          ctx, std::make_shared<Handler>(config),
          [ctx](Handler& h, std::shared_ptr<features::policy::Manager> pm,
                std::shared_ptr<features::routing::Dispatcher> d) {
            return h.Init(ctx, std::move(pm), std::move(d));
          });
    });

// A key that is absent from ctx counts as false.
bool boolValue(const Context& ctx, const common::context::Key<bool>& key) {
  const bool* v = ctx.Value(key);
  return v && *v;
}

// Downlink of a TCP flow: counts what reached the application.
// Closing the link's writer ends the application's stream with a FIN, as a
// socket's half close would; interrupting it (the far end failed) resets it.
class TCPWriter final : public buf::Writer, public common::Closable, public common::Interruptible {
 public:
  // The counter may be null. HandleConnection wraps a TCP flow even then, because the mapping of
  // Close and Interrupt is needed with or without statistics.
  TCPWriter(std::shared_ptr<FlowConn> w, std::shared_ptr<common::stats::Counter> c)
      : writer_(std::move(w)), counter_(std::move(c)) {}
  error Close() override { return writer_->CloseWrite(); }
  void Interrupt() override { (void)writer_->Reset(); }
  error WriteMultiBuffer(buf::MultiBuffer mb) override {
    // The length is taken before the move, which gives the buffers away. It is added only after
    // the write succeeded, so a failed write of 1500 bytes adds nothing.
    const std::int64_t n = mb.Len();
    if (error e = writer_->WriteMultiBuffer(std::move(mb))) return e;
    if (counter_) counter_->Add(n);
    return nullptr;
  }

 private:
  std::shared_ptr<FlowConn> writer_;
  std::shared_ptr<common::stats::Counter> counter_;
};

// Downlink of a UDP flow: one datagram per write, so each keeps its sender.
class UDPStatsWriter final : public buf::Writer {
 public:
  UDPStatsWriter(std::shared_ptr<buf::Writer> w, std::shared_ptr<common::stats::Counter> c)
      : writer_(std::move(w)), counter_(std::move(c)) {}
  error WriteMultiBuffer(buf::MultiBuffer mb) override {
    while (!mb.empty()) {
      buf::BufferPtr b = mb.pop_front();
      // A null buffer counts as zero bytes but is still passed on.
      const std::int64_t n = b ? b->Len() : 0;
      if (error e = writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(b)))) {
        // The first failure ends the batch: if the second of three datagrams fails, the first
        // stays counted and the third is dropped unwritten.
        mb.clear();
        return e;
      }
      // No null test is needed here, since HandleConnection creates this writer only when
      // downlink_ is set.
      counter_->Add(n);
    }
    return nullptr;
  }

 private:
  std::shared_ptr<buf::Writer> writer_;
  std::shared_ptr<common::stats::Counter> counter_;
};

// Gives null when ctx carries no core instance, when there is no stats manager or when the counter
// cannot be registered. Init stores that null, and the downlink then runs uncounted instead of the
// start failing.
std::shared_ptr<common::stats::Counter> counterFor(const Context& ctx, const std::string& name) {
  auto inst = core::FromContext(ctx);
  if (!inst) return nullptr;
  auto sm = inst->GetFeature<features::stats::Manager>();
  if (!sm) return nullptr;
  auto c = sm->GetOrRegisterCounter(name);
  return c.ok() ? *c : nullptr;
}

}  // namespace

void LinkConfig() { (void)kRegistered; }

// Harmless after an explicit Close, which has set closed_ and left nothing to release.
Handler::~Handler() { (void)Close(); }

error Handler::Init(const Context& ctx, std::shared_ptr<features::policy::Manager> pm,
                    std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  if (auto in = session::InboundFromContext(ctx)) tag_ = in->Tag;
  if (auto content = session::ContentFromContext(ctx)) sniffing_ = content->SniffingRequest;
  ctx_ = core::ToBackgroundDetachedContext(ctx);
  policy_ = std::move(pm);
  dispatcher_ = std::move(dispatcher);
  refuse_ipv6_ = boolValue(ctx, ipv6RefusalKey);
  deferred_ = boolValue(ctx, deferredStartupKey);
  // The tag is part of the counter's name, so an untagged inbound has no counters. With the tag
  // "tun-in" the uplink counts under "inbound>>>tun-in>>>traffic>>>uplink".
  if (!tag_.empty()) {
    const auto sys = policy_->ForSystem();
    if (sys.Stats.InboundUplink) uplink_ = counterFor(ctx, "inbound>>>" + tag_ + ">>>traffic>>>uplink");
    if (sys.Stats.InboundDownlink)
      downlink_ = counterFor(ctx, "inbound>>>" + tag_ + ">>>traffic>>>downlink");
  }
  return nullptr;
}

error Handler::Start() {
  DeviceOptions opts;
  opts.name = config_.name();
  opts.mtu = config_.mtu();
  opts.gateway.assign(config_.gateway().begin(), config_.gateway().end());
  opts.routes.assign(config_.auto_system_routing_table().begin(),
                     config_.auto_system_routing_table().end());
  auto dev = NewTun(opts);
  if (!dev.ok()) return dev.err();
  // A queue for every worker, where the interface has several: the stack
  // reads each on its own worker.
  if (common::fiber::Runtime* rt = common::task::TaskRuntime(); rt != nullptr && rt->Workers() > 1) {
    // Failing to attach every queue does not stop the start: it is logged and the device runs with
    // the n queues it has.
    error why;
    const std::size_t n = (*dev)->AttachQueues(rt->Workers(), &why);
    if (why)
      errors::LogWarning(ctx_, "[tun] reading the tunnel on ", n, " of ", rt->Workers(),
                         " workers: ", why->Error());
  }
  // The device is owned by this local until it is published below, so each failure path from here
  // on closes it itself.
  std::unique_ptr<Tun> tun = std::move(dev).value();
  if (std::string want = config_.auto_outbounds_interface(); !want.empty()) {
    // The updater needs the device's own index to leave it out of the search. An outbound socket
    // bound to the tunnel would send its traffic back into this stack.
    auto index = tun->Index();
    if (!index.ok()) {
      (void)tun->Close();
      return index.err();
    }
    // An empty name makes findOutboundInterface search the default routes, while a name such as
    // "eth0" is used as it stands.
    if (want == "auto") want.clear();
    auto updater = std::make_shared<InterfaceUpdater>(*index, want);
    SetProcessInterfaceUpdater(updater);
    // Looked up before the hook is registered, so that the hook's first dial can already find an
    // interface. A failed lookup does not fail Start; the hook then refuses dials until a later
    // Update succeeds.
    updater->Update();
    if (error e = RegisterInterfaceDialHook()) {
      (void)tun->Close();
      return e;
    }
  }
  errors::LogInfo(ctx_, config_.name(), " created");

  StackOptions so;
  so.mtu = config_.mtu();
  so.verify = false;
  so.refuse_ipv6 = refuse_ipv6_;
  so.handler = this;
  // The stack is built on a reference to the device, which is why closeBoth destroys the stack
  // while tun still exists.
  std::unique_ptr<Stack> stack = Stack::NewStack(ctx_, *tun, std::move(so));
  EnableTCP(*stack);
  auto closeBoth = [&] {
    (void)stack->Close();
    (void)tun->Close();
    stack.reset();  // joins its reader, which the device's close has woken
  };
  if (!deferred_) {
    if (error e = stack->Start()) {
      closeBoth();
      return e;
    }
  }
  if (error e = tun->Start()) {
    closeBoth();
    return e;
  }
  {
    // Close may have run during the set-up above, when tun_ and stack_ were still null and it had
    // nothing to close. Publishing after that would leave a running device that no later Close
    // touches, because closed_ makes it return at once.
    tivane::platform::sync::MutexLock lk(mu_);
    if (!closed_) {
      tun_ = std::move(tun);
      stack_ = std::move(stack);
    }
  }
  // Still holding the stack means that it was not published. The teardown comes after mu_ is
  // released, so joining the reader does not hold up other users of the lock.
  if (stack) {
    closeBoth();
    return errors::New(config_.name(), " closed while starting");
  }
  errors::LogInfo(ctx_, config_.name(), " up");
  return nullptr;
}

std::string Handler::stackPath() {
  tivane::platform::sync::MutexLock lk(mu_);
  // Before Start has published the device and after Close, tun_ is null and the answer is the
  // per-packet one.
  Segmenter* s = tun_ ? tun_->segmenter() : nullptr;
  if (!stack_ || !stack_->segments() || !s)
    return "per packet (the device does not offload segmentation)";
  return s->SegmentsUDP() ? "segmenting (the device offloads TCP and UDP segmentation)"
                          : "segmenting (the device offloads TCP segmentation; the kernel has no "
                            "UDP segmentation)";
}

error Handler::Activate() {
  // Held across the stack's start, so that Close cannot take the stack away in between.
  tivane::platform::sync::MutexLock lk(mu_);
  if (closed_ || !stack_) return errors::New("TUN closed or not started before activation");
  // A normal start and a repeated call both succeed without doing anything, so the stack is
  // started here once at most.
  if (!deferred_ || activated_) return nullptr;
  activated_ = true;
  return stack_->Start();
}

error Handler::Close() {
  std::unique_ptr<Stack> stack;
  std::unique_ptr<Tun> tun;
  {
    // Only the hand-over of ownership happens under the lock; the closing and joining below can
    // take long and run without it. A concurrent second call returns at once and does not wait for
    // them.
    tivane::platform::sync::MutexLock lk(mu_);
    if (closed_) return nullptr;
    closed_ = true;
    stack = std::move(stack_);
    tun = std::move(tun_);
  }
  // The device is closed even if closing the stack failed, since its close is what wakes a reader
  // blocked in it. Without that, the join in stack.reset() would not end.
  error se = stack ? stack->Close() : nullptr;
  error te = tun ? tun->Close() : nullptr;
  stack.reset();  // joins the reader and the flow tasks before the device goes
  tun.reset();
  return errors::Combine(se, te);
}

#ifdef KORRIN_TEST_HOOKS
namespace {
// Test builds only (never a release build): the flows to the destination
// named by KORRIN_TEST_FAIL_FLOW_TO ("ip:port") fail as if out of memory.
bool FailsForTest(const net::Destination& d) {
  // Read once, at the first flow; later changes to the environment have no effect.
  static const std::string target = [] {
    const char* v = std::getenv("KORRIN_TEST_FAIL_FLOW_TO");
    return std::string(v != nullptr ? v : "");
  }();
  return !target.empty() && d.NetAddr() == target;
}
}  // namespace
#endif

void Handler::HandleConnection(std::shared_ptr<FlowConn> conn, net::Destination destination) {
#ifdef KORRIN_TEST_HOOKS
  if (FailsForTest(destination)) throw std::bad_alloc();
#endif
  auto [ctx, cancel] = common::context::WithCancel(ctx_);
  // Cancels the flow's context on each way out, an exception included, so that work waiting on it
  // ends with the flow.
  struct CancelOnReturn {
    common::context::CancelFunc& f;
    ~CancelOnReturn() { f(); }
  } canceller{cancel};

  ctx = common::ctx::ContextWithID(ctx, session::NewID());
  if (conn->CanRejectUDP()) {
    // A strong pointer here would keep the flow alive for as long as anything holds the context.
    // Once the flow is gone the callback does nothing.
    std::weak_ptr<FlowConn> weak = conn;
    ctx = session::ContextWithUDPReject(ctx, [weak] {
      if (auto c = weak.lock()) c->RejectUDP();
    });
  }
  const net::Destination source = net::DestinationFromAddr(conn->RemoteAddr());

  // The inbound, user and content records are created anew for each flow, because flows run as
  // separate tasks and would otherwise share them.
  auto in = std::make_shared<session::Inbound>();
  in->Name = "tun";
  in->Tag = tag_;
  in->Source = source;
  auto user = std::make_shared<common::protocol::MemoryUser>();
  user->Level = config_.user_level();
  in->User = std::move(user);
  in->CanSpliceCopy = session::kSpliceNo;
  ctx = session::ContextWithInbound(ctx, in);
  auto content = std::make_shared<session::Content>();
  content->SniffingRequest = sniffing_;
  ctx = session::ContextWithContent(ctx, content);
  ctx = session::SubContextFromMuxInbound(ctx);
  auto access = std::make_shared<common::log::AccessMessage>();
  access->from = source.String();
  access->to = destination.String();
  access->status = common::log::kAccessAccepted;
  access->reason = std::string();
  ctx = common::log::ContextWithAccessMessage(ctx, access);

  errors::LogInfo(ctx, "processing from ", source.String(), " to ", destination.String());

  std::shared_ptr<buf::Reader> reader = std::make_shared<buf::TimeoutWrapperReader>(conn, uplink_);
  std::shared_ptr<buf::Writer> writer = conn;
  // TCP is wrapped in every case, for the FIN and reset behaviour of TCPWriter. A UDP flow without
  // a downlink counter writes straight to conn.
  if (destination.Network != net::UDP) {
    writer = std::make_shared<TCPWriter>(conn, downlink_);
  } else if (downlink_) {
    writer = std::make_shared<UDPStatsWriter>(conn, downlink_);
  }
  // An error goes no further than the log, as the stack gets no result from this method; the flow
  // is closed below either way.
  if (error e = dispatcher_->DispatchLink(ctx, destination, transport::Link{reader, writer})) {
    errors::LogErrorInner(ctx, e, "connection closed");
  }
  // Closed before the reader goes: a timed read still pending on the flow
  // ends only with it, and the reader's destructor waits for that read.
  (void)conn->Close();
  reader.reset();
  writer.reset();
}

}  // namespace korrin::proxy::tun
