#pragma once

#include <cstdint>
#include <vector>

#include "common/base/result.h"
#include "transport/internet/raw_conn.h"

namespace korrin::transport::internet {

struct OriginalDestination {
  std::vector<std::uint8_t> ip;  // 4 or 16 bytes
  std::uint16_t port = 0;
};

// The destination an accepted TCP connection had before a NAT redirect
// rule (nftables "redirect"/"dnat") sent it here, from the connection
// tracking entry of the socket (SO_ORIGINAL_DST, or IP6T_SO_ORIGINAL_DST
// for IPv6). A connection that was tracked but not translated gives its own
// local address; one without a tracking entry fails with "failed to get
// original destination".
Result<OriginalDestination> OriginalDst(RawConn& conn);

}  // namespace korrin::transport::internet
