#pragma once

// The engine's one running proxy core: start builds it from the parameter
// text on a TUN device, stop releases it. Both move the epoch on, so a probe
// result taken in one run never passes for another's.

#include <memory>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "common/context/context.h"
#include "core/config.pb.h"
#include "core/core.h"
#include "engine/params.h"

namespace korrin::proxy::tun {
class Handler;
}

namespace tivane::engine {

// Runs on the inherited TUN descriptor fd (1 or above).
korrin::error StartVless(std::string_view text, int fd);
// Runs on a TUN interface the TUN inbound opens and configures itself.
korrin::error StartNamed(std::string_view text, std::string_view tunName);
// descriptorText: the descriptor in decimal, or empty for none.
korrin::error start(std::string_view text, std::string_view tunName, std::string_view descriptorText);
// Nothing to do (no error) when not running.
korrin::error Stop();
// Which path the running tunnel's stack takes and what its device offloads.
std::string StackPath();
// The preview of the `render` command; touches no state.
korrin::Result<std::string> RenderConfig(std::string_view text, std::string_view tunName);

// Fills Params.Interface from IfIndex (nothing when it is 0).
korrin::error resolveInterface(Params& params);

// Descriptors: a close-on-exec duplicate at the lowest free number, and a
// close of one above 0.
korrin::Result<int> dupDescriptor(int fd);
korrin::error closeDescriptor(int fd);

// The context the core instance is made in: the TUN inbound refuses IPv6 and
// reads nothing until activated.
korrin::Context tunnelContext();
// The core instance of config in the tunnel context; closes fd on failure.
korrin::Result<std::shared_ptr<korrin::core::Instance>> newServer(const korrin::core::Config& config, int fd);
korrin::Result<std::shared_ptr<korrin::proxy::tun::Handler>> tunnelHandler(korrin::core::Instance& instance);
korrin::error activateTunnel(korrin::core::Instance& instance);
// The handler's close, then the descriptor's; both errors joined.
korrin::error closeTunnel(korrin::core::Instance& instance, int fd);

}  // namespace tivane::engine
