#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/proxyman/config.pb.h"
#include "app/proxyman/handler_table.h"
#include "common/mux/client.h"
#include "core/config.pb.h"
#include "features/outbound/outbound.h"
#include "features/stats/counter.h"
#include "platform/sync/sync.h"
#include "proxy/proxy.h"
#include "transport/internet/config.h"
#include "transport/internet/dialer.h"

namespace korrin::app::proxyman::outbound {

// One configured outbound: its proxy together with the sender settings the
// proxy dials with. It is also the dialer handed to its proxy.
class Handler final : public features::outbound::Handler,
                      public transport::internet::Dialer,
                      public std::enable_shared_from_this<Handler> {
 public:
  static Result<std::shared_ptr<Handler>> New(const Context& ctx,
                                              const core::OutboundHandlerConfig& config);

  std::string Tag() const override { return tag_; }
  void Dispatch(const Context& ctx, transport::Link link) override;
  common::serial::TypedMessage SenderSettings() const override;
  common::serial::TypedMessage ProxySettings() const override;
  error Start() override { return nullptr; }
  error Close() override;

  std::shared_ptr<proxy::Outbound> GetOutbound() const { return proxy_; }

  common::net::Address DestIpAddress() override;
  Result<std::shared_ptr<common::net::Conn>> Dial(const Context& ctx,
                                                  const common::net::Destination& dest) override;
  void SetOutboundGateway(const Context& ctx, common::session::Outbound& ob) override;

 private:
  std::string tag_;
  std::shared_ptr<const SenderConfig> sender_;  // may be null
  std::shared_ptr<const transport::internet::MemoryStreamConfig> stream_;  // set with sender_
  std::shared_ptr<const google::protobuf::Message> proxy_config_;
  common::ObjectPtr proxy_obj_;
  std::shared_ptr<proxy::Outbound> proxy_;  // aliases proxy_obj_
  std::shared_ptr<features::stats::Counter> uplink_, downlink_;
  // Mux client managers, or none; xudp_ carries UDP flows when present.
  std::shared_ptr<common::mux::ClientManager> mux_, xudp_;
  std::string udp443_;
};

// Keeps the outbound handlers by tag; the first one added is the default.
class Manager final : public features::outbound::Manager, public features::outbound::HandlerSelector {
 public:
  error AddHandler(const Context& ctx, std::shared_ptr<features::outbound::Handler> h) override;
  std::shared_ptr<features::outbound::Handler> GetDefaultHandler() override;
  std::shared_ptr<features::outbound::Handler> GetHandler(const std::string& tag) override;
  std::vector<std::shared_ptr<features::outbound::Handler>> ListHandlers(
      const Context& ctx) override;
  error RemoveHandler(const Context& ctx, const std::string& tag) override;
  // The sorted tags that begin with any selector; memoised per selector list.
  std::vector<std::string> Select(const std::vector<std::string>& selectors) override;
  error Start() override;
  error Close() override;

 private:
  using TagsCache = std::unordered_map<std::string, std::vector<std::string>>;
  struct Cache {
    tivane::platform::sync::Mutex mu;
    TagsCache tags GUARDED_BY(mu);  // grows only by distinct selector lists
  };

  // Replaces the tag cache: every change of the table does, so that no
  // stale selection outlives it.
  void ResetCache() REQUIRES(access_);

  tivane::platform::sync::SharedMutex access_;
  std::shared_ptr<features::outbound::Handler> default_ GUARDED_BY(access_);
  HandlerTable<features::outbound::Handler> handlers_ GUARDED_BY(access_);
  bool running_ GUARDED_BY(access_) = false;
  // Replaced whole on every change; read without access_.
  tivane::platform::sync::Mutex cache_ptr_mu_;
  std::shared_ptr<Cache> cache_ GUARDED_BY(cache_ptr_mu_) = std::make_shared<Cache>();
};

// Keeps the package's configuration creators in a static link.
void LinkConfig();

}  // namespace korrin::app::proxyman::outbound
