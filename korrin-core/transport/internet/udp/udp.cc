/*
 * Registers the UDP transport's settings creator and dialer at start-up, and dials through the
 * settings' mask when there is one, else through the system dialer.
 */
#include "transport/internet/udp/udp.h"
#include "transport/internet/final_mask_hook.h"

#include "common/common.h"
#include "common/errors/errors.h"
#include "transport/internet/dial_system.h"
#include "transport/internet/dialer.h"
#include "transport/internet/udp/config.pb.h"

namespace korrin::transport::internet::udp {

const char* const kProtocolName = "udp";

Result<std::shared_ptr<common::net::Conn>> Dial(const Context& ctx,
                                                const common::net::Destination& dest,
                                                std::shared_ptr<const MemoryStreamConfig> settings) {
  if (settings && settings->FinalMask) return settings->FinalMask->DialUDP(ctx, dest);
  return DialSystem(ctx, dest, settings ? settings->SocketSettings.get() : nullptr);
}

namespace {

// Defined only so that its initializer performs the registrations. kProtocolName is a
// constant-initialized pointer, so it is already set when this runs.
const bool kRegistered = [] {
  common::Must(RegisterProtocolConfigCreator(kProtocolName, [] { return std::make_unique<Config>(); }));
  common::Must(RegisterTransportDialer(kProtocolName, Dial));
  return true;
}();

}  // namespace

}  // namespace korrin::transport::internet::udp
