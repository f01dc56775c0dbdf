#pragma once

#include <string_view>

#include "common/base/result.h"
#include "common/net/destination.h"
#include "common/net/port.h"

namespace korrin::common::protocol::http {

// A TCP destination from a Host value: "name", "name:port", "[v6]" or
// "[v6]:port". Without a port the default is used; a port that is not a
// decimal number is an error, one above 65535 keeps its low 16 bits.
Result<net::Destination> ParseHost(std::string_view raw, net::Port default_port);

}  // namespace korrin::common::protocol::http
