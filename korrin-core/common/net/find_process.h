#pragma once

#include <cstdint>
#include <string>

#include "common/base/result.h"

namespace korrin::common::net {

struct ProcessInfo {
  int pid = 0;
  std::string name;  // last element of path
  std::string path;  // absolute executable path
};

// The local process that owns the socket of a TCP or UDP flow from
// source_ip:source_port; the target takes part when its text is not empty
// and its port not 0. Reads the system's socket and process tables through
// platform/proc. A source that is not one of this machine's addresses gives
// ErrSourceNotLocal itself. network must be "tcp" or "udp".
Result<ProcessInfo> FindProcess(const std::string& network, const std::string& source_ip,
                                std::uint16_t source_port, const std::string& target_ip,
                                std::uint16_t target_port);

}  // namespace korrin::common::net
