#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/address.h"
#include "common/net/conn.h"
#include "common/net/port.h"
#include "transport/internet/config.pb.h"
#include "transport/internet/system_dialer.h"

// Happy eyeballs (RFC 8305) over a resolved address list.
namespace korrin::transport::internet {

// Interleaves the families: `interleave` addresses of one family, then the
// other's turn, IPv4 first unless prioritizeIPv6; once one family runs out
// the rest of the other follows. An interleave of 0 never switches. A list
// with only one family is returned unchanged.
std::vector<net::Address> SortIPs(const std::vector<net::Address>& ips, bool prioritizeIPv6,
                                  std::uint32_t interleave);

// Races TCP connects over ips (at least 2; fewer stops the process) in the
// order above: one attempt every try_delayMs, at most max_concurrent_try in
// flight, the next one at once when an attempt fails. The first connection
// wins and every other attempt is cancelled; late connections are closed.
// Returns only after every attempt has reported, so none outlives the call.
// settings must carry happy_eyeballs. host is only for the log.
Result<std::shared_ptr<net::Conn>> TcpRaceDial(const Context& ctx, const net::Address& source,
                                               const std::vector<net::Address>& ips,
                                               net::Port port, const SocketConfig& settings,
                                               std::string_view host);
// The same through a given dialer, timed on a given clock.
Result<std::shared_ptr<net::Conn>> TcpRaceDial(const Context& ctx, const net::Address& source,
                                               const std::vector<net::Address>& ips,
                                               net::Port port, const SocketConfig& settings,
                                               std::string_view host, SystemDialer& dialer,
                                               clock::Clock& clk);

}  // namespace korrin::transport::internet
