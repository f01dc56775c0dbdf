/*
 * Takes links dispatched under the portal's tag and sorts them: one aimed at the portal's own
 * domain becomes a pooled mux client, and another flow is sent as a sub-stream over a pooled
 * client. The client manager holds the same picker that new workers are added to, so a bridge
 * connection can serve flows as soon as it is pooled. Each worker runs a heartbeat over a control
 * sub-stream and announces when it starts draining. Flow tasks and the cleanup task share the
 * worker list under the picker's lock.
 */
#include "app/reverse/portal.h"

#include "app/reverse/reverse.h"
#include "common/buf/endpoint_override.h"
#include "common/buf/writer.h"
#include "common/errors/errors.h"
#include "common/session/session.h"
#include "transport/link.h"

namespace korrin::app::reverse {

namespace errors = common::errors;
namespace mux = common::mux;
namespace net = common::net;
namespace session = common::session;

// ---- pooled bridge connections ----

Result<std::shared_ptr<PortalWorker>> PortalWorker::New(std::shared_ptr<mux::ClientWorker> client,
                                                        common::clock::Clock& clock) {
  // Two pipes make up the control sub-stream. The mux client gets the up reader and the down
  // writer; the worker keeps the opposite ends, so what the heartbeat writes is what the client
  // reads.
  auto [upReader, upWriter] = transport::pipe::New({transport::pipe::WithSizeLimit(16384)});
  auto [downReader, downWriter] = transport::pipe::New({transport::pipe::WithSizeLimit(16384)});
  auto out = std::make_shared<session::Outbound>();
  out->Target = net::Destination{net::DomainAddress(std::string(kInternalDomain)), net::Port(0), net::UDP};
  Context ctx = session::ContextWithOutbounds(Context(), {out});
  if (!client->Dispatch(ctx, transport::Link{upReader, downWriter})) {
    return errors::New("unable to dispatch control connection");
  }
  auto w = std::make_shared<PortalWorker>();
  w->client = client;
  // Held weakly, so that a pending timeout does not keep a dropped client alive.
  std::weak_ptr<mux::ClientWorker> weak = client;
  w->timer = common::signal::CancelAfterInactivity(
      Context(),
      [weak] {
        if (auto c = weak.lock()) c->Close();
      },
      kPortalWorkerTimeout, clock);
  w->writer_ = upWriter;
  w->reader_ = downReader;
  // A shared pointer here would make the worker own itself through control_ and never be
  // destroyed. The raw one stays valid because the destructor ends the task first.
  PortalWorker* raw = w.get();
  w->control_ = std::make_unique<common::clock::Periodic>(
      kPortalHeartbeat, [raw] { return raw->heartbeat(); }, clock);
  (void)w->control_->Start();  // a failed first beat stops the task; nothing to report
  return w;
}

PortalWorker::~PortalWorker() {
  control_.reset();  // waits for a beat in progress
  if (writer_) (void)writer_->Close();
}

// counter_ runs 1, 2, 3, 4, 0, and a beat sends when it is 1: beats 1, 6, 11 and so on, or one
// message in ten seconds at a two-second beat. A drain is sent at once, whatever the counter.
// Returning an error stops the periodic task.
error PortalWorker::heartbeat() {
  if (client->Closed()) return errors::New("client worker stopped");
  if (draining_.load() || !writer_) return errors::New("already disposed");
  Control msg;
  FillInRandom(msg);
  msg.set_state(Control::ACTIVE);
  // At 256 sub-sessions the worker carries on; at 257 it drains.
  bool drain = client->TotalConnections() > kPortalDrainAfter;
  if (drain) {
    draining_.store(true);
    msg.set_state(Control::DRAIN);
  }
  counter_ = (counter_ + 1) % 5;
  error result;
  if (drain || counter_ == 1) {
    std::string bytes = msg.SerializeAsString();
    common::buf::MultiBuffer mb;
    common::buf::MergeBytes(mb, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    timer->Update();
    result = writer_->WriteMultiBuffer(std::move(mb));
  }
  // Ends the control sub-stream for good, even if the write failed. With writer_ dropped, the next
  // beat returns an error before it could touch the writer or update the timer.
  if (drain) {
    (void)writer_->Close();
    reader_->Interrupt();
    writer_.reset();
  }
  return result;
}

StaticMuxPicker::StaticMuxPicker(common::clock::Clock& clock) {
  cTask_ = std::make_unique<common::clock::Periodic>(
      kPortalCleanup, [this] { return cleanup(); }, clock);
  (void)cTask_->Start();
}

StaticMuxPicker::~StaticMuxPicker() { cTask_.reset(); }

std::size_t StaticMuxPicker::Len() const {
  tivane::platform::sync::MutexLock l(access_);
  return workers_.size();
}

std::vector<std::shared_ptr<PortalWorker>> StaticMuxPicker::Workers() const {
  tivane::platform::sync::MutexLock l(access_);
  return workers_;
}

// Takes the worker with the fewest active connections among those not full, the earlier one on a
// tie. Draining workers are a second choice: with a draining worker at 2 and another at 7, the
// first pass returns the one at 7. The second pass runs only when the first finds nothing.
Result<std::shared_ptr<mux::ClientWorker>> StaticMuxPicker::PickAvailable() {
  tivane::platform::sync::MutexLock l(access_);
  if (workers_.empty()) return errors::New("empty worker list");
  auto pick = [&](bool skipDraining) REQUIRES(access_) -> std::shared_ptr<PortalWorker> {
    std::shared_ptr<PortalWorker> best;
    // Also an upper bound: a worker with 9999 or more active connections is not chosen.
    std::size_t least = 9999;
    for (const auto& w : workers_) {
      if ((skipDraining && w->Draining()) || w->IsFull()) continue;
      std::size_t n = w->client->ActiveConnections();
      if (n < least) {
        least = n;
        best = w;
      }
    }
    return best;
  };
  auto chosen = pick(true);
  if (!chosen) chosen = pick(false);
  if (!chosen) return errors::New("no mux client worker available");
  return chosen->client;
}

void StaticMuxPicker::AddWorker(std::shared_ptr<PortalWorker> w) {
  tivane::platform::sync::MutexLock l(access_);
  workers_.push_back(std::move(w));
}

error StaticMuxPicker::cleanup() {
  std::vector<std::shared_ptr<PortalWorker>> gone;
  {
    tivane::platform::sync::MutexLock l(access_);
    std::vector<std::shared_ptr<PortalWorker>> keep;
    for (auto& w : workers_) {
      if (w->Closed()) {
        // The client is closed already, so its 24-hour timer has nothing left to wait for.
        w->timer->SetTimeout(common::clock::Duration::zero());
        gone.push_back(std::move(w));
      } else {
        keep.push_back(std::move(w));
      }
    }
    workers_ = std::move(keep);
  }
  // Destroyed outside the lock: a worker's destructor waits for its beat.
  gone.clear();
  return nullptr;
}

// ---- the portal ----

Result<std::shared_ptr<Portal>> NewPortal(const PortalConfig& config, std::shared_ptr<features::outbound::Manager> ohm,
                                          common::clock::Clock& clock) {
  if (config.tag().empty()) return errors::New("portal tag is empty");
  if (config.domain().empty()) return errors::New("portal domain is empty");
  return std::make_shared<Portal>(config, std::move(ohm), clock);
}

Portal::Portal(const PortalConfig& config, std::shared_ptr<features::outbound::Manager> ohm,
               common::clock::Clock& clock)
    : ohm_(std::move(ohm)),
      tag_(config.tag()),
      domain_(config.domain()),
      clock_(clock),
      picker_(std::make_shared<StaticMuxPicker>(clock)) {
  client_.Enabled = true;
  client_.Picker = picker_;
}

// shared_from_this needs a Portal owned by a shared_ptr, as NewPortal makes it. The registered
// handler then keeps the portal alive.
error Portal::Start() { return ohm_->AddHandler(Context(), std::make_shared<Outbound>(shared_from_this(), tag_)); }

error Portal::Close() { return ohm_->RemoveHandler(Context(), tag_); }

error Portal::HandleConnection(const Context& ctx, transport::Link link) {
  auto outs = session::OutboundsFromContext(ctx);
  if (outs.empty()) return errors::New("outbound metadata not found");
  const auto& ob = outs.back();
  if (isDomain(ob->Target, domain_)) {
    auto made = mux::NewClientWorker(link, mux::ClientStrategy{}, clock_);
    if (!made.ok()) return errors::New("failed to create mux client worker")->Base(made.err());
    std::shared_ptr<mux::ClientWorker> client = *made;
    auto w = PortalWorker::New(client, clock_);
    if (!w.ok()) {
      client->Close();
      return errors::New("failed to create portal worker")->Base(w.err());
    }
    picker_->AddWorker(std::move(w).value());
    // With a pipe reader the call returns as soon as the worker is pooled. With another kind of
    // reader it holds the caller until ctx is done or the client closes.
    if (dynamic_cast<transport::pipe::Reader*>(link.Reader.get()) == nullptr) {
      common::signal::Select({&ctx.Done(), &client->WaitClosed()});
    }
    return nullptr;
  }
  // Applies to UDP flows whose target address was replaced after the original was recorded; the
  // wrappers are given both addresses to translate between them.
  if (ob->Target.Network == net::UDP && !ob->OriginalTarget.Address.IsNone() &&
      !(ob->OriginalTarget.Address == ob->Target.Address)) {
    transport::Link wrapped{
        std::make_shared<common::buf::EndpointOverrideReader>(link.Reader, ob->Target.Address,
                                                              ob->OriginalTarget.Address),
        std::make_shared<common::buf::EndpointOverrideWriter>(link.Writer, ob->Target.Address,
                                                              ob->OriginalTarget.Address)};
    // The wrappers cannot be interrupted: once the sub-stream is over (the
    // dispatch waits for it), stop the flow's own ends, or the task copying
    // from the flow would wait on it for good.
    error e = client_.Dispatch(ctx, std::move(wrapped));
    transport::InterruptEnd(link.Reader.get());
    transport::InterruptEnd(link.Writer.get());
    return e;
  }
  return client_.Dispatch(ctx, std::move(link));
}

// Passes a copy of the link, so both ends are still at hand to interrupt when handling fails.
void Outbound::Dispatch(const Context& ctx, transport::Link link) {
  if (error e = portal_->HandleConnection(ctx, link)) {
    errors::LogInfoInner(ctx, e, "failed to process reverse connection");
    transport::InterruptEnd(link.Writer.get());
    transport::InterruptEnd(link.Reader.get());
  }
}

}  // namespace korrin::app::reverse
