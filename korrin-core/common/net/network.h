#pragma once

#include <span>
#include <string_view>

#include "common/net/network.pb.h"

namespace korrin::common::net {

// "tcp", "udp", "unix"; "unknown" for every other value.
std::string_view SystemString(Network n);

bool HasNetwork(std::span<const Network> list, Network n);

}  // namespace korrin::common::net
