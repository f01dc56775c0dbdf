#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/address.h"

// Name servers that the system-resolver DNS client must not reach (the
// client asks before it opens a connection to one).
namespace korrin::transport::internet {

struct SkippedDNSServer {
  common::net::Address ip;  // IPv4 or IPv6
  std::string zone;         // IPv6 zone, empty for none
};

// Replaces the whole list at once; an empty list publishes none.
void PublishSkippedDNSServers(std::vector<SkippedDNSServer> list);

// "ip:port" (IPv6 in brackets, optionally with "%zone") whose IP and zone
// equal an entry; the port is ignored. False for text that does not parse
// and while no list is published.
bool IsSkippedDNSServer(std::string_view address);

}  // namespace korrin::transport::internet
