#pragma once

#include <memory>
#include <string>

#include "common/session/session.h"
#include "common/signal/done/done.h"
#include "common/task/pool.h"
#include "features/outbound/outbound.h"
#include "features/policy/manager.h"
#include "features/routing/dispatcher.h"
#include "features/routing/routing.h"
#include "features/stats/stats.h"

namespace korrin::app::dispatcher {

// What sniffing learnt of a flow: a protocol name and maybe a host name.
struct SniffResult {
  std::string protocol;
  std::string domain;
};

// Whether a sniffed name may replace the flow's target.
bool ShouldOverride(const SniffResult& result, const common::session::SniffingRequest& request,
                    const common::net::Destination& dest);

// Counts the bytes written before passing them on.
class SizeStatWriter final : public common::buf::Writer,
                             public common::Closable,
                             public common::Interruptible {
 public:
  SizeStatWriter(std::shared_ptr<features::stats::Counter> counter,
                 std::shared_ptr<common::buf::Writer> writer)
      : Counter(std::move(counter)), Writer(std::move(writer)) {}
  error WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  error Close() override;
  void Interrupt() override;

  std::shared_ptr<features::stats::Counter> Counter;
  std::shared_ptr<common::buf::Writer> Writer;
};

// Hands every flow to the outbound handler that its route picks.
class DefaultDispatcher final : public features::routing::Dispatcher {
 public:
  ~DefaultDispatcher() override;
  void Init(std::shared_ptr<features::outbound::Manager> ohm,
            std::shared_ptr<features::routing::Router> router,
            std::shared_ptr<features::policy::Manager> policy,
            std::shared_ptr<features::stats::Manager> stats);

  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  Result<transport::Link> Dispatch(const Context& ctx,
                                   const common::net::Destination& dest) override;
  error DispatchLink(const Context& ctx, const common::net::Destination& dest,
                     transport::Link link) override;

 private:
  // The context with its outbound record and content made when missing.
  Context Prepare(const Context& ctx, const common::net::Destination& dest);
  void WrapLink(const Context& ctx, transport::Link& link);
  void TrackOnlineIP(const Context& ctx, const std::string& email, const std::string& addr);
  void RoutedDispatch(const Context& ctx, transport::Link link,
                      const common::net::Destination& dest);

  std::shared_ptr<features::outbound::Manager> ohm_;
  std::shared_ptr<features::routing::Router> router_;
  std::shared_ptr<features::policy::Manager> policy_;
  std::shared_ptr<features::stats::Manager> stats_;
  common::signal::done::Instance closed_;  // raised when the dispatcher goes
  // Routing tasks of Dispatch and online-address watchers; joined last.
  common::task::Pool pool_;
};

// Keeps the package's configuration creators in a static link.
void LinkConfig();

}  // namespace korrin::app::dispatcher
