/*
 * Keeps bridges open to the server, each a mux worker joined by two pipes to a VLESS flow that
 * runs in its own task. A periodic monitor drops closed or draining bridges and opens one when
 * none is left or the average load is too high. What the server opens reaches
 * BridgeWorker::Dispatch, which passes it to the routing dispatcher, or reads it here when it is
 * the control sub-connection. mu_ guards the list of bridges; State is atomic because the control
 * task writes it without that lock.
 */
#include "proxy/vless/outbound/reverse.h"

#include <google/protobuf/unknown_field_set.h>

#include <optional>
#include <span>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/session/session.h"
#include "common/task/pool.h"
#include "core/core.h"
#include "platform/sync/sync.h"
#include "transport/link.h"
#include "transport/pipe/pipe.h"

namespace korrin::proxy::vless::outbound {

namespace errors = common::errors;
namespace net = common::net;
namespace session = common::session;

namespace {

// The state field (1) of a control message, 0 when left out; none when the
// bytes are no protobuf message. The message type belongs to the reverse
// proxy above this layer; only its state is read.
std::optional<int> ControlState(std::span<const std::uint8_t> bytes) {
  google::protobuf::UnknownFieldSet fields;
  if (!fields.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  int state = 0;
  // The loop goes on after a match, so the last value of a repeated field wins, as protobuf has it
  // for a singular field. An empty message has no fields and gives 0.
  for (int i = 0; i < fields.field_count(); ++i) {
    const auto& f = fields.field(i);
    if (f.number() != 1) continue;
    if (f.type() != google::protobuf::UnknownField::TYPE_VARINT) return std::nullopt;
    state = static_cast<int>(f.varint());
  }
  return state;
}

}  // namespace

namespace {

// Made on first use, so the builder can be set during static initialisation in whatever order that
// runs.
tivane::platform::sync::Mutex& BuilderMu() {
  static tivane::platform::sync::Mutex mu;
  return mu;
}

SniffingBuilder& Builder() {
  static SniffingBuilder b;
  return b;
}

}  // namespace

void SetReverseSniffingBuilder(SniffingBuilder builder) {
  tivane::platform::sync::MutexLock lock(BuilderMu());
  Builder() = std::move(builder);
}

Result<Context> WithReverseSniffing(const Context& ctx, const std::string& encoded) {
  if (encoded.empty()) return ctx;
  SniffingBuilder build;
  {
    tivane::platform::sync::MutexLock lock(BuilderMu());
    // Copied, so that the builder itself runs without the lock.
    build = Builder();
  }
  if (!build)
    return errors::New("failed to build reverse sniffing request")
        ->Base(errors::New("no sniffing support"));
  auto req = build(encoded);
  if (!req.ok()) return errors::New("failed to build reverse sniffing request")->Base(req.err());
  // Settings that are given but disabled add no content record.
  if (!req->Enabled) return ctx;
  auto content = std::make_shared<session::Content>();
  content->SniffingRequest = *req;
  return session::ContextWithContent(ctx, content);
}

bool IsDomain(const net::Destination& d, std::string_view name) {
  return d.Address && d.Address.Family().IsDomain() && d.Address.Domain() == name;
}

void BridgeWorker::ReadControl(const std::shared_ptr<common::buf::Reader>& reader) {
  for (;;) {
    auto r = reader->ReadMultiBuffer();
    for (const auto& b : r.mb) {
      if (!b) continue;
      auto state = ControlState(b->Bytes());
      if (!state) {
        errors::LogInfoInner(Context(), errors::New("invalid control message"),
                             "failed to parse proto message");
        common::buf::ReleaseMulti(r.mb);
        if (Worker) Worker->Close();
        return;
      }
      // A later monitor run drops the bridge unless this is 0.
      State.store(*state);
    }
    common::buf::ReleaseMulti(r.mb);
    if (r.err) return;
  }
}

Result<transport::Link> BridgeWorker::Dispatch(const Context& ctx, const net::Destination& dest) {
  if (IsDomain(dest, kControlDomain)) {
    // What the server sends goes into downWriter and is read from downReader by ReadControl; the
    // worker reads upReader, into which nothing is written.
    auto [upReader, upWriter] =
        transport::pipe::New({transport::pipe::WithSizeLimit(kReversePipeLimit)});
    auto [downReader, downWriter] =
        transport::pipe::New({transport::pipe::WithSizeLimit(kReversePipeLimit)});
    // The reply side stays open, and silent, while control messages come.
    common::task::Go([self = shared_from_this(), downReader = downReader, upWriter = upWriter] {
      self->ReadControl(downReader);
      (void)upWriter->Close();
    });
    return transport::Link{upReader, downWriter};
  }
  Context c = ctx;
  auto in = session::InboundFromContext(ctx);
  // An inbound already in the context is kept; Tag is used when there is none.
  if (!in) {
    auto rec = std::make_shared<session::Inbound>();
    rec->Tag = Tag;
    c = session::ContextWithInbound(ctx, rec);
  }
  return Dispatcher->Dispatch(c, dest);
}

Reverse::Reverse(std::string tag, std::weak_ptr<core::Instance> instance, Context ctx,
                 ProcessFunc process, common::clock::Clock& clk)
    : tag_(std::move(tag)),
      instance_(std::move(instance)),
      ctx_(std::move(ctx)),
      process_(std::move(process)),
      clock_(clk),
      monitorTask_(std::make_unique<common::clock::Periodic>(
          kReverseMonitor, [this] { return monitor(); }, clk)) {}

Reverse::~Reverse() { (void)Close(); }

error Reverse::Start() {
  // Weak, so that a waiting timer or task does not keep the object alive. It must be owned by a
  // shared_ptr, or lock() finds nothing and the monitor never starts.
  std::weak_ptr<Reverse> weak = weak_from_this();
  tivane::platform::sync::MutexLock lock(mu_);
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
    tivane::platform::sync::MutexLock lock(mu_);
    closed_ = true;
    t = std::move(startTimer_);
  }
  if (t) t->Stop();
  (void)monitorTask_->Close();
  // The workers' tasks must not outlive the bridge: ending them also ends
  // their VLESS flows.
  std::vector<std::shared_ptr<BridgeWorker>> workers;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    // Taken out under the lock but ended without it, since waiting under mu_ would hold up monitor
    // and the counting methods.
    workers = std::move(workers_);
    workers_.clear();
  }
  // All are told to close before the first wait, so they wind down side by side.
  for (auto& w : workers) w->Worker->Close();
  for (auto& w : workers) w->Worker->WaitClosed();
  return nullptr;
}

std::size_t Reverse::Workers() {
  tivane::platform::sync::MutexLock lock(mu_);
  return workers_.size();
}

std::vector<std::shared_ptr<BridgeWorker>> Reverse::Snapshot() {
  tivane::platform::sync::MutexLock lock(mu_);
  return workers_;
}

std::size_t Reverse::Sessions() {
  tivane::platform::sync::MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& w : workers_) n += w->Worker->ActiveConnections();
  return n;
}

error Reverse::monitor() {
  tivane::platform::sync::MutexLock lock(mu_);
  // A run that gets the lock after Close has set closed_ must not add a worker that Close would
  // miss.
  if (closed_) return nullptr;
  std::erase_if(workers_, [](const auto& w) { return w->State.load() != 0 || w->Worker->Closed(); });
  std::size_t sessions = 0;
  for (const auto& w : workers_) sessions += w->Worker->ActiveConnections();
  // Whole division: one worker is enough for 16 sessions and 17 open another; two are enough up to
  // 33, as 33 / 2 is 16. Testing for an empty list first also avoids dividing by zero. One run
  // adds at most one worker.
  if (!workers_.empty() && sessions / workers_.size() <= kReverseSessionsPerWorker) return nullptr;

  std::shared_ptr<features::routing::Dispatcher> dispatcher;
  // Looked up whenever a bridge is needed; if the instance or its dispatcher is gone, nothing is
  // opened and a later run tries again.
  if (auto inst = instance_.lock()) dispatcher = inst->GetFeature<features::routing::Dispatcher>();
  if (!dispatcher) {
    errors::LogWarningInner(ctx_, errors::New("no dispatcher"), "failed to create mux server worker");
    return nullptr;
  }
  // The a pipe carries data from the VLESS flow to the worker, the b pipe from the worker to the
  // flow; each side gets the reader of one and the writer of the other.
  auto [aR, aW] = transport::pipe::New({transport::pipe::WithSizeLimit(kReversePipeLimit)});
  auto [bR, bW] = transport::pipe::New({transport::pipe::WithSizeLimit(kReversePipeLimit)});
  auto bw = std::make_shared<BridgeWorker>();
  bw->Tag = tag_;
  bw->Dispatcher = dispatcher;
  // The bridge owns the worker, so the worker's callback holds the bridge weakly; a strong pointer
  // would let the two keep each other alive.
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
    // However the flow ended, both pipes are cut, so that the worker is not left waiting on them.
    aR->Interrupt();
    bR->Interrupt();
  });
  return nullptr;
}

}  // namespace korrin::proxy::vless::outbound
