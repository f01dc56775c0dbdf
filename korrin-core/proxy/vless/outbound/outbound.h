#pragma once

#include <memory>
#include <mutex>

#include "common/buf/link.h"
#include "common/clock/clock.h"
#include "common/protocol/protocol.h"
#include "common/retry/retry.h"
#include "features/policy/policy.h"
#include "platform/sync/sync.h"
#include "proxy/proxy.h"
#include "proxy/vless/encryption/encryption.h"
#include "proxy/vless/outbound/config.pb.h"
#include "proxy/vless/outbound/preconnect.h"
#include "proxy/vless/outbound/reverse.h"
#include "proxy/vless/vless.h"
#include "transport/internet/dialer.h"

namespace korrin::proxy::vless::outbound {

// Dial attempts and the step of their back-off.
inline constexpr std::uint32_t kDialAttempts = 5;
inline constexpr common::clock::Duration kDialStep = std::chrono::milliseconds(200);
// How long the first payload may keep the header waiting.
inline constexpr common::clock::Duration kFirstPayloadWait = std::chrono::milliseconds(500);

// Carries one flow per Process to the VLESS server.
class Handler final : public common::Object, public common::Closable, public proxy::Outbound {
 public:
  Handler(common::protocol::ServerSpec server, features::policy::Session policy, bool cone,
          common::clock::Clock& clk = common::clock::System());
  // The creator of Config: "no vnext found", "failed to get server spec".
  static Result<std::shared_ptr<Handler>> New(const Context& ctx, const Config& config);

  ~Handler() override;
  error Process(const Context& ctx, transport::Link link,
                transport::internet::Dialer& dialer) override;
  // Ends the pool; later flows dial for themselves.
  error Close() override;

 private:
  // A spare connection, or none; the pool is made by the first flow asking.
  std::shared_ptr<common::net::Conn> TakePreconnect(const Context& ctx,
                                                    transport::internet::Dialer& dialer);

  common::protocol::ServerSpec server_;
  std::shared_ptr<const MemoryAccount> account_;
  features::policy::Session policy_;
  bool cone_;
  common::clock::Clock& clock_;
  std::uint32_t testpre_ = 0;
  // Present when the account asks for VLESS encryption; set by New.
  std::shared_ptr<encryption::ClientInstance> encryption_;
  // The reverse bridge, when the account has a reverse tag; set by New.
  std::shared_ptr<Reverse> reverse_;
  tivane::platform::sync::Mutex preMu_;
  std::shared_ptr<PreconnectPool> prePool_ GUARDED_BY(preMu_);
  bool preClosed_ GUARDED_BY(preMu_) = false;
};

// Keeps the package's configuration creators (the outbound and the VLESS
// account) in a static link.
void LinkConfig();

}  // namespace korrin::proxy::vless::outbound
