/*
 * Keeps mux server workers running over connections that the bridge itself opens toward its
 * domain, so that streams started at the far end arrive here. A periodic pass drops finished
 * workers and adds one when none is active or the load is high. Within a worker, streams for
 * ordinary destinations go to the dispatcher, while those for the internal domain feed a control
 * loop. That loop sets the worker's state, which decides whether it counts as active, and keeps
 * its inactivity timer going.
 */
#include "app/reverse/bridge.h"

#include "app/reverse/reverse.h"
#include "common/errors/errors.h"
#include "common/session/session.h"
#include "common/task/pool.h"
#include "transport/link.h"
#include "transport/pipe/pipe.h"

namespace korrin::app::reverse {

namespace errors = common::errors;
namespace net = common::net;
namespace session = common::session;

// The checks stand here because the constructor has no way to return an error.
Result<std::shared_ptr<Bridge>> NewBridge(const BridgeConfig& config, std::shared_ptr<Dispatcher> dispatcher,
                                          common::clock::Clock& clock) {
  if (config.tag().empty()) return errors::New("bridge tag is empty");
  if (config.domain().empty()) return errors::New("bridge domain is empty");
  return std::make_shared<Bridge>(config, std::move(dispatcher), clock);
}

// The task is only created here, not started. Its callback holds a bare this, so it must not run
// after the bridge is gone.
Bridge::Bridge(const BridgeConfig& config, std::shared_ptr<Dispatcher> dispatcher, common::clock::Clock& clock)
    : dispatcher_(std::move(dispatcher)), tag_(config.tag()), domain_(config.domain()), clock_(clock) {
  monitorTask_ = std::make_unique<common::clock::Periodic>(
      kBridgeMonitorInterval, [this] { return monitor(); }, clock_);
}

std::vector<std::shared_ptr<BridgeWorker>> Bridge::Workers() const {
  tivane::platform::sync::MutexLock l(mu_);
  return workers_;
}

// The caller must hold mu_. With A active, B draining and C closed, workers_ becomes just A, B
// moves to retired_, and C is dropped after its timer is set to zero.
void Bridge::cleanup() {
  std::vector<std::shared_ptr<BridgeWorker>> active;
  for (auto& w : workers_) {
    if (w->IsActive()) {
      active.push_back(w);
    } else if (!w->Closed()) {
      retired_.push_back(w);  // draining: its connection lives on
    }
  }
  std::vector<std::shared_ptr<BridgeWorker>> still;
  for (auto& w : retired_) {
    if (!w->Closed()) still.push_back(w);
  }
  // This has to come before workers_ is replaced, which may drop the last reference the bridge has
  // to a closed worker.
  for (auto& w : workers_) {
    if (w->Closed() && w->Timer) w->Timer->SetTimeout(common::clock::Duration::zero());
  }
  retired_ = std::move(still);
  // The active list is a subset in the same order, so equal sizes mean that nothing changed.
  if (active.size() != workers_.size()) workers_ = std::move(active);
}

error Bridge::monitor() {
  tivane::platform::sync::MutexLock l(mu_);
  cleanup();
  std::size_t streams = 0, active = 0;
  for (const auto& w : workers_) {
    // A worker may have closed since the cleanup, so its activity is tested again.
    if (!w->IsActive()) continue;
    streams += w->Connections();
    active++;
  }
  // Testing for zero first guards the division, which rounds down: 33 streams over 2 workers
  // average 16. At most one worker is added per pass.
  if (active == 0 || streams / active > kBridgeMaxAverageStreams) {
    auto w = BridgeWorker::New(domain_, tag_, dispatcher_, clock_);
    if (!w.ok()) {
      // The failure is logged but not returned, which leaves it to the next pass to try again.
      errors::LogWarningInner(Context(), w.err(), "failed to create bridge worker");
    } else {
      workers_.push_back(std::move(w).value());
    }
  }
  return nullptr;
}

Result<std::shared_ptr<BridgeWorker>> BridgeWorker::New(const std::string& domain, const std::string& tag,
                                                        std::shared_ptr<Dispatcher> dispatcher,
                                                        common::clock::Clock& clock) {
  auto in = std::make_shared<session::Inbound>();
  in->Tag = tag;
  Context ctx = session::ContextWithInbound(Context(), in);
  net::Destination dest{net::DomainAddress(domain), net::Port(0), net::TCP};
  auto link = dispatcher->Dispatch(ctx, dest);
  if (!link.ok()) return link.err();

  auto w = std::make_shared<BridgeWorker>();
  // The tag and dispatcher are set before the server worker exists, because its callback uses both
  // and may run at once.
  w->Tag = tag;
  w->dispatcher = dispatcher;
  // The worker owns the server worker, which owns this callback; a strong pointer would keep both
  // alive for good.
  std::weak_ptr<BridgeWorker> weak = w;
  w->Worker = common::mux::NewServerWorker(
      Context(),
      [weak](const Context& c, const net::Destination& d) -> Result<transport::Link> {
        auto self = weak.lock();
        if (!self) return errors::New("bridge worker is gone");
        return self->Dispatch(c, d);
      },
      *link);
  // The timer holds the server worker weakly too, so a pending timeout does not prolong its life.
  std::weak_ptr<common::mux::ServerWorker> server = w->Worker;
  w->Timer = common::signal::CancelAfterInactivity(
      Context(),
      [server] {
        if (auto s = server.lock()) s->Close();
      },
      kBridgeIdleTimeout, clock);
  // This comes last because the control loop waits for it before it touches Worker or Timer.
  w->ready_->Close();
  return w;
}

bool BridgeWorker::IsActive() const { return state_.load() == Control::ACTIVE && !Closed(); }

bool BridgeWorker::Closed() const { return Worker->Closed(); }

std::size_t BridgeWorker::Connections() const { return Worker->ActiveConnections(); }

// An inbound already in the context is kept; otherwise one with the bridge's tag is added, so the
// dispatcher sees where the stream came from.
Context BridgeWorker::withInbound(const Context& ctx) const {
  if (session::InboundFromContext(ctx)) return ctx;
  auto in = std::make_shared<session::Inbound>();
  in->Tag = Tag;
  return session::ContextWithInbound(ctx, in);
}

// A control stream never reaches the dispatcher. Its loop gets a task of its own because the
// caller needs the other pipe ends back first, and the captured pointer keeps the worker alive
// while the loop runs.
Result<transport::Link> BridgeWorker::Dispatch(const Context& ctx, const net::Destination& dest) {
  if (!isDomain(dest, kInternalDomain)) return dispatcher->Dispatch(withInbound(ctx), dest);
  auto [upReader, upWriter] = transport::pipe::New({transport::pipe::WithSizeLimit(16384)});
  auto [downReader, downWriter] = transport::pipe::New({transport::pipe::WithSizeLimit(16384)});
  auto self = shared_from_this();
  transport::Link control{downReader, upWriter};
  common::task::Go([self, control] { self->handleInternalConn(control); });
  return transport::Link{upReader, downWriter};
}

// Here the control loop runs on the caller's thread, so the call returns only when the control
// stream ends.
error BridgeWorker::DispatchLink(const Context& ctx, const net::Destination& dest, transport::Link link) {
  if (!isDomain(dest, kInternalDomain)) return dispatcher->DispatchLink(withInbound(ctx), dest, std::move(link));
  handleInternalConn(std::move(link));
  return nullptr;
}

void BridgeWorker::handleInternalConn(transport::Link link) {
  // The server worker may open the control sub-stream before New has set
  // Worker and Timer.
  common::signal::Wait(*ready_);
  for (;;) {
    auto r = link.Reader->ReadMultiBuffer();
    // An error that comes with data is put off: the messages are handled first, and the check
    // after the loop ends the stream.
    if (r.err && r.mb.IsEmpty()) {
      // Without its control stream an open worker gets only the shorter of no grace at all or
      // kBridgeControlGone: zero if already closed, the latter otherwise.
      if (Timer) Timer->SetTimeout(Closed() ? common::clock::Duration(0) : kBridgeControlGone);
      return;
    }
    if (Timer) Timer->Update();
    for (const auto& b : r.mb) {
      if (!b) continue;
      Control c;
      auto bytes = b->Bytes();
      // Each buffer is parsed by itself and so has to hold one whole message.
      if (!c.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        errors::LogInfoInner(Context(), errors::New("invalid control message"), "failed to parse proto message");
        // An unreadable control message ends the worker by way of a zero timeout, not just this
        // stream.
        if (Timer) Timer->SetTimeout(common::clock::Duration::zero());
        common::buf::ReleaseMulti(r.mb);
        return;
      }
      if (c.state() != state_.load()) state_.store(c.state());
    }
    common::buf::ReleaseMulti(r.mb);
    if (r.err) {
      if (Timer) Timer->SetTimeout(Closed() ? common::clock::Duration(0) : kBridgeControlGone);
      return;
    }
  }
}

}  // namespace korrin::app::reverse
