#pragma once

#include <memory>

#include "common/clock/clock.h"
#include "common/buf/link.h"
#include "common/protocol/protocol.h"
#include "common/retry/retry.h"
#include "features/policy/policy.h"
#include "proxy/vless/vless.h"
#include "transport/internet/dialer.h"

namespace korrin::proxy::vless::outbound {

// Dial attempts and the step of their back-off.
inline constexpr std::uint32_t kDialAttempts = 5;
inline constexpr common::clock::Duration kDialStep = std::chrono::milliseconds(200);
// How long the first payload may keep the header waiting.
inline constexpr common::clock::Duration kFirstPayloadWait = std::chrono::milliseconds(500);

// Carries one flow per Process to the VLESS server.
class Handler {
 public:
  Handler(common::protocol::ServerSpec server, features::policy::Session policy, bool cone,
          common::clock::Clock& clk = common::clock::System());

  error Process(const Context& ctx, transport::Link link, transport::internet::Dialer& dialer);

 private:
  common::protocol::ServerSpec server_;
  std::shared_ptr<const MemoryAccount> account_;
  features::policy::Session policy_;
  bool cone_;
  common::clock::Clock& clock_;
};

}  // namespace korrin::proxy::vless::outbound
