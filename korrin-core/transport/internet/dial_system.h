#pragma once

#include <memory>

#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "features/dns/dns.h"
#include "features/outbound/outbound.h"
#include "transport/internet/config.pb.h"
#include "transport/internet/dns_records.h"
#include "transport/internet/system_dialer.h"

namespace korrin::transport::internet {

// The core's DNS client and outbound manager, for every later dial. Called
// by the core instance once it has its features; either may be none.
void InitSystemDialer(std::shared_ptr<features::dns::Client> dns,
                      std::shared_ptr<features::outbound::Manager> outbounds);
std::shared_ptr<features::dns::Client> SystemDNSClient();
// Called by a closing instance: the slots that still hold its own features
// are emptied, so that nothing outlives the instance through them (a DNS
// client's timers would otherwise run until process exit).
void ReleaseSystemDialer(const features::dns::Client* dns, const features::outbound::Manager* outbounds);
std::shared_ptr<features::outbound::Manager> SystemOutboundManager();

// The socket of one outbound connection. Without settings it is the system
// dialer's plain socket. With settings, in order: the SRV/TXT rewrite
// (its failure leaves the destination as it was), the domain strategy
// (a failed resolution fails the dial only for a "force" strategy; several
// addresses race when happy eyeballs is on), then either the outbound
// named by dialer_proxy (an in-memory stream connection, also for UDP) or
// the system dialer. The source address is the session's outbound gateway,
// dropped when a dialer proxy is set.
Result<std::shared_ptr<net::Conn>> DialSystem(const Context& ctx, const net::Destination& dest,
                                              const SocketConfig* settings);

// What DialSystem reaches the outside through.
struct DialSystemDeps {
  SystemDialer& dialer;
  RecordResolver& records;
  common::clock::Clock& clock;  // of the racing delays
};
Result<std::shared_ptr<net::Conn>> DialSystem(const Context& ctx, const net::Destination& dest,
                                              const SocketConfig* settings,
                                              const DialSystemDeps& deps);

}  // namespace korrin::transport::internet
