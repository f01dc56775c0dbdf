/*
 * Sends each flow of an inbound to the core's routing dispatcher, or ends it here in a mux server
 * worker when its destination is the mux marker domain. The dispatcher arrives through a callback,
 * so both entry points fetch it first and return an error while it is absent. Dispatch makes the
 * pipes itself and returns at once, while DispatchLink uses the caller's link and blocks until the
 * mux session is over. Sub-streams go to the core's dispatcher directly, each with its reading end
 * wrapped in a FlowReader.
 */
#include "app/proxyman/inbound/mux_server.h"

#include "common/errors/errors.h"
#include "common/mux/frame.h"
#include "common/mux/server.h"
#include <atomic>

#include "common/buf/timeout_reader.h"
#include "core/core.h"
#include "transport/link.h"
#include "transport/pipe/pipe.h"
#include "transport/pipe/policy_options.h"

namespace korrin::app::proxyman::inbound {

namespace errors = common::errors;
namespace net = common::net;

namespace {

bool IsMuxAddress(const net::Destination& d) {
  return d.Address && d.Address.Family().IsDomain() && d.Address.Domain() == common::mux::kMuxCoolDomain;
}

// Captures the inner dispatcher rather than the MuxServer, so a sub-stream that itself names the
// marker address is not unpacked a second time.
common::mux::DispatchFunc DispatchFunc(std::shared_ptr<features::routing::Dispatcher> d) {
  return [d](const Context& ctx, const net::Destination& dest) -> Result<transport::Link> {
    auto link = d->Dispatch(ctx, dest);
    if (!link.ok()) return link.err();
    return transport::Link{NewFlowReader(link->Reader), link->Writer};
  };
}

}  // namespace

// The reading end of a dispatched flow, so that a sub-stream bound to a
// lasting UDP flow can let go of it without ending it.
class FlowReader final : public common::buf::Reader,
                         public common::Interruptible,
                         public common::mux::ErrorReturner {
 public:
  explicit FlowReader(std::shared_ptr<common::buf::Reader> r) : r_(std::move(r)) {
    common::buf::Reader* inner = r_.get();
    // Only a pipe reader can be handed an error and recover from it, so one timeout wrapper is
    // peeled off to find it. For other readers pipe_ stays null, and ReturnAnError and Recover do
    // nothing.
    if (auto* t = dynamic_cast<common::buf::TimeoutWrapperReader*>(inner)) inner = t->reader().get();
    pipe_ = dynamic_cast<transport::pipe::Reader*>(inner);
  }
  common::buf::ReadResult ReadMultiBuffer() override {
    ++reading_;
    auto res = r_->ReadMultiBuffer();
    --reading_;
    return res;
  }
  void Interrupt() override { transport::InterruptEnd(r_.get()); }
  void ReturnAnError(error err) override {
    if (pipe_) pipe_->ReturnAnError(std::move(err));
  }
  // A reader still inside the pipe takes the error when it wakes; only one
  // nobody waits for is withdrawn.
  error Recover() override { return pipe_ && reading_.load() == 0 ? pipe_->Recover() : nullptr; }

 private:
  std::shared_ptr<common::buf::Reader> r_;
  transport::pipe::Reader* pipe_ = nullptr;  // inside r_
  std::atomic<int> reading_{0};
};

std::shared_ptr<common::buf::Reader> NewFlowReader(std::shared_ptr<common::buf::Reader> r) {
  return std::make_shared<FlowReader>(std::move(r));
}

Result<std::shared_ptr<MuxServer>> MuxServer::New(const Context& ctx) {
  auto s = std::make_shared<MuxServer>();
  // The callback may run after New has returned, or after the server is gone; a strong pointer in
  // it would keep the server alive.
  std::weak_ptr<MuxServer> weak = s;
  error e = core::RequireFeatures<features::routing::Dispatcher>(
      ctx, [weak](std::shared_ptr<features::routing::Dispatcher> d) -> error {
        if (auto s = weak.lock()) {
          tivane::platform::sync::MutexLock lock(s->mu_);
          s->dispatcher_ = std::move(d);
        }
        return nullptr;
      });
  if (e) return e;
  return s;
}

std::shared_ptr<features::routing::Dispatcher> MuxServer::Inner() {
  // Copies the pointer under the lock, so the dispatch itself runs unlocked.
  tivane::platform::sync::MutexLock lock(mu_);
  return dispatcher_;
}

Result<transport::Link> MuxServer::Dispatch(const Context& ctx, const net::Destination& dest) {
  auto inner = Inner();
  if (!inner) return error(errors::New("routing.Dispatcher is not registered in Korrin core"));
  if (!IsMuxAddress(dest)) return inner->Dispatch(ctx, dest);
  auto opts = transport::pipe::OptionsFromContext(ctx);
  // One pipe for each direction: the worker reads upR and writes downW, the caller gets the
  // opposite ends.
  auto [upR, upW] = transport::pipe::New(opts);
  auto [downR, downW] = transport::pipe::New(opts);
  common::mux::NewServerWorker(ctx, DispatchFunc(inner), transport::Link{upR, downW});
  return transport::Link{downR, upW};
}

error MuxServer::DispatchLink(const Context& ctx, const net::Destination& dest, transport::Link link) {
  auto inner = Inner();
  if (!inner) return errors::New("routing.Dispatcher is not registered in Korrin core");
  if (!IsMuxAddress(dest)) return inner->DispatchLink(ctx, dest, std::move(link));
  auto w = common::mux::NewServerWorker(ctx, DispatchFunc(inner), std::move(link));
  // The caller's link is in use until the worker is done or the context ends; either way the
  // result is no error.
  common::signal::Select({&w->Done(), &ctx.Done()});
  (void)w;
  return nullptr;
}

}  // namespace korrin::app::proxyman::inbound
