#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/proxyman/config.pb.h"
#include "app/proxyman/handler_table.h"
#include "app/proxyman/inbound/mux_server.h"
#include "app/proxyman/inbound/worker.h"
#include "core/config.pb.h"
#include "features/inbound/inbound.h"
#include "platform/sync/sync.h"
#include "proxy/proxy.h"

namespace korrin::app::proxyman::inbound {

// One configured inbound: its proxy, which learns its tag, sniffing request
// and stream settings from its creation context.
class AlwaysOnInboundHandler final : public features::inbound::Handler {
 public:
  static Result<std::shared_ptr<AlwaysOnInboundHandler>> New(
      const Context& ctx, const std::string& tag, std::shared_ptr<const ReceiverConfig> receiver,
      std::shared_ptr<const google::protobuf::Message> proxy_config);

  std::string Tag() const override { return tag_; }
  common::serial::TypedMessage ReceiverSettings() const override;
  common::serial::TypedMessage ProxySettings() const override;
  error Start() override;
  error Close() override;
  std::shared_ptr<proxy::Inbound> GetInbound() const { return proxy_; }
  // In creation order: TCP then UDP per port, or one Unix-socket worker.
  const std::vector<std::unique_ptr<Worker>>& Workers() const { return workers_; }

 private:
  std::shared_ptr<const google::protobuf::Message> proxy_config_;
  std::shared_ptr<const ReceiverConfig> receiver_;
  common::ObjectPtr proxy_obj_;
  std::shared_ptr<proxy::Inbound> proxy_;  // aliases proxy_obj_
  std::vector<std::unique_ptr<Worker>> workers_;
  std::shared_ptr<MuxServer> mux_;
  std::string tag_;
};

Result<std::shared_ptr<AlwaysOnInboundHandler>> NewHandler(const Context& ctx,
                                                           const core::InboundHandlerConfig& c);

// Keeps the inbound handlers by tag and starts and stops them with the core.
class Manager final : public features::inbound::Manager {
 public:
  error AddHandler(const Context& ctx, std::shared_ptr<features::inbound::Handler> h) override;
  Result<std::shared_ptr<features::inbound::Handler>> GetHandler(const Context& ctx,
                                                                 const std::string& tag) override;
  std::vector<std::shared_ptr<features::inbound::Handler>> ListHandlers(
      const Context& ctx) override;
  error RemoveHandler(const Context& ctx, const std::string& tag) override;
  error Start() override;
  error Close() override;

 private:
  tivane::platform::sync::SharedMutex access_;
  HandlerTable<features::inbound::Handler> handlers_ GUARDED_BY(access_);
  bool running_ GUARDED_BY(access_) = false;
};

// Keeps the package's configuration creators in a static link.
void LinkConfig();

}  // namespace korrin::app::proxyman::inbound
