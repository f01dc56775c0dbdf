/*
 * Makes mux client workers whose carrying connection is an ordinary flow of the proxy: two pipes
 * join each worker to a task that runs the proxy, and the manager's picker asks the factory for
 * workers.
 */
#include "app/proxyman/outbound/mux_client.h"

#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/mux/frame.h"
#include "common/net/address.h"
#include "common/session/session.h"
#include "common/task/pool.h"
#include "transport/pipe/pipe.h"

namespace korrin::app::proxyman::outbound {

namespace errors = common::errors;
namespace net = common::net;
namespace session = common::session;

Result<std::shared_ptr<common::mux::ClientWorker>> DialingWorkerFactory::Create() {
  // The pipes cross: the worker writes upW and reads downR, while the proxy task gets the opposite
  // ends, upR and downW.
  auto [upR, upW] = transport::pipe::New({transport::pipe::WithSizeLimit(kMuxPipeLimit)});
  auto [downR, downW] = transport::pipe::New({transport::pipe::WithSizeLimit(kMuxPipeLimit)});
  auto w = common::mux::NewClientWorker(transport::Link{downR, upW}, Strategy, clock_);
  if (!w.ok()) return w.err();
  auto worker = *w;
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = net::Destination{net::DomainAddress(std::string(common::mux::kMuxCoolDomain)),
                                net::Port(common::mux::kMuxCoolPort), net::TCP};
  auto [ctx, cancel] = common::context::WithCancel(session::ContextWithOutbounds(Context(), {ob}));
  common::task::Go([proxy = Proxy, worker, ctx = ctx, cancel = cancel, link = transport::Link{upR, downW}] {
    error e = proxy(ctx, link);
    // End of stream, a closed pipe and cancellation are the usual ways for a connection to end, so
    // only other causes are logged.
    const error cause = errors::Cause(e);
    if (e && cause != io::ErrEOF() && cause != transport::pipe::ErrPipeClosed() &&
        cause != common::context::Canceled()) {
      errors::LogInfoInner(ctx, e, "failed to handler mux client connection");
    }
    // The worker is closed however the proxy ended, since nothing would serve its pipes
    // afterwards.
    worker->Close();
    cancel();
  });
  return worker;
}

std::shared_ptr<common::mux::ClientManager> NewDialingClientManager(DialingWorkerFactory::ProcessFunc proxy,
                                                                    common::mux::ClientStrategy strategy,
                                                                    bool enabled) {
  auto m = std::make_shared<common::mux::ClientManager>();
  // The picker is installed even when disabled; callers have to test Enabled before they dispatch.
  m->Enabled = enabled;
  m->Picker = std::make_shared<common::mux::IncrementalWorkerPicker>(
      std::make_shared<DialingWorkerFactory>(std::move(proxy), strategy));
  return m;
}

}  // namespace korrin::app::proxyman::outbound
