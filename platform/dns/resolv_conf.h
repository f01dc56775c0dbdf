#pragma once

// The system's resolver configuration, read from resolv.conf(5). Understood:
//   nameserver IP          up to kMaxNameservers, numeric, port 53
//   search D1 D2 ...       up to kMaxSearchDomains; "domain D" is search D;
//                          the last of the two lines wins
//   options ndots:N timeout:N attempts:N edns0 use-vc
// Everything else (sortlist, rotate, other options, scoped IPv6 servers,
// RES_OPTIONS and LOCALDOMAIN) is ignored, and so are malformed lines, as the
// C library does. Without a nameserver line the servers are 127.0.0.1:53
// and [::1]:53. No search list is taken from the host name.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns/error.h"

namespace tivane::platform::dns {

inline constexpr size_t kMaxNameservers = 3;
inline constexpr size_t kMaxSearchDomains = 6;
inline constexpr int kMaxNdots = 15;
inline constexpr std::chrono::seconds kMaxTimeout{30};
inline constexpr int kMaxAttempts = 5;

struct ResolverConfig {
  std::vector<std::string> servers;  // "ip:port", "[ipv6]:port"; tried in order
  std::vector<std::string> search;   // fully qualified names
  int ndots = 1;
  std::chrono::milliseconds timeout{5000};  // per query and server
  int attempts = 2;                         // rounds over the servers
  bool edns0 = false;                       // send OPT with a 1232-byte payload size
  bool use_tcp = false;                     // TCP only, no UDP
};

ResolverConfig ParseResolvConf(std::string_view text);
// A missing file gives the defaults; any other read failure is kBadConfig.
// Only the first 64 KiB are read.
Result<ResolverConfig> LoadResolvConf(const std::string& path = "/etc/resolv.conf");

}  // namespace tivane::platform::dns
