#include "proxy/vless/outbound/reverse.h"

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/session/session.h"
#include "common/task/pool.h"
#include "core/core.h"
#include "transport/link.h"
#include "transport/pipe/pipe.h"

namespace korrin::proxy::vless::outbound {

namespace errors = common::errors;
namespace net = common::net;
namespace session = common::session;

Result<transport::Link> BridgeWorker::Dispatch(const Context& ctx, const net::Destination& dest) {
  Context c = ctx;
  auto in = session::InboundFromContext(ctx);
  if (!in) {
    auto rec = std::make_shared<session::Inbound>();
    rec->Tag = Tag;
    c = session::ContextWithInbound(ctx, rec);
  }
  return Dispatcher->Dispatch(c, dest);
}

Reverse::Reverse(std::string tag, std::weak_ptr<core::Instance> instance, Context ctx, ProcessFunc process,
                 common::clock::Clock& clk)
    : tag_(std::move(tag)),
      instance_(std::move(instance)),
      ctx_(std::move(ctx)),
      process_(std::move(process)),
      clock_(clk),
      monitorTask_(std::make_unique<common::task::Periodic>(kReverseMonitor, [this] { return monitor(); }, clk)) {}

Reverse::~Reverse() { (void)Close(); }

error Reverse::Start() {
  std::weak_ptr<Reverse> weak = weak_from_this();
  std::lock_guard lock(mu_);
  if (closed_ || startTimer_) return nullptr;
  startTimer_ = clock_.AfterFunc(kReverseMonitor, [weak] {
    // The timer thread only hands over; the first run dials.
    common::task::Go([weak] {
      if (auto self = weak.lock()) (void)self->monitorTask_->Start();
    });
  });
  return nullptr;
}

error Reverse::Close() {
  std::unique_ptr<common::clock::Timer> t;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    t = std::move(startTimer_);
  }
  if (t) t->Stop();
  (void)monitorTask_->Close();
  // The workers' tasks must not outlive the bridge: ending them also ends
  // their VLESS flows.
  std::vector<std::shared_ptr<BridgeWorker>> workers;
  {
    std::lock_guard lock(mu_);
    workers = std::move(workers_);
    workers_.clear();
  }
  for (auto& w : workers) w->Worker->Close();
  for (auto& w : workers) w->Worker->WaitClosed();
  return nullptr;
}

std::size_t Reverse::Workers() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

std::size_t Reverse::Sessions() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& w : workers_) n += w->Worker->ActiveConnections();
  return n;
}

error Reverse::monitor() {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  std::erase_if(workers_, [](const auto& w) { return w->State.load() != 0 || w->Worker->Closed(); });
  std::size_t sessions = 0;
  for (const auto& w : workers_) sessions += w->Worker->ActiveConnections();
  if (!workers_.empty() && sessions / workers_.size() <= kReverseSessionsPerWorker) return nullptr;

  std::shared_ptr<features::routing::Dispatcher> dispatcher;
  if (auto inst = instance_.lock()) dispatcher = inst->GetFeature<features::routing::Dispatcher>();
  if (!dispatcher) {
    errors::LogWarningInner(ctx_, errors::New("no dispatcher"), "failed to create mux server worker");
    return nullptr;
  }
  auto [aR, aW] = transport::pipe::New({transport::pipe::WithSizeLimit(kReversePipeLimit)});
  auto [bR, bW] = transport::pipe::New({transport::pipe::WithSizeLimit(kReversePipeLimit)});
  auto bw = std::make_shared<BridgeWorker>();
  bw->Tag = tag_;
  bw->Dispatcher = dispatcher;
  std::weak_ptr<BridgeWorker> weakBridge = bw;
  bw->Worker = common::mux::NewServerWorker(
      session::ContextWithIsReverseMux(ctx_, true),
      [weakBridge](const Context& c, const net::Destination& d) -> Result<transport::Link> {
        auto b = weakBridge.lock();
        if (!b) return errors::New("bridge closed");
        return b->Dispatch(c, d);
      },
      transport::Link{aR, bW});
  workers_.push_back(bw);
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = {net::DomainAddress(std::string(kReverseDomain)), net::Port(0), net::Unknown};
  Context flowCtx = session::ContextWithOutbounds(ctx_, {ob});
  common::task::Go([process = process_, flowCtx, vlessLink = transport::Link{bR, aW}, aR = aR, bR = bR] {
    error e = process(flowCtx, vlessLink);
    if (e) errors::LogInfoInner(flowCtx, e, "reverse bridge connection ends");
    aR->Interrupt();
    bR->Interrupt();
  });
  return nullptr;
}

}  // namespace korrin::proxy::vless::outbound
