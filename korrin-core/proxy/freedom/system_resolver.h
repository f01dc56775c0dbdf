#pragma once

#include "features/dns/dns.h"

namespace korrin::proxy::freedom {

// The process's system-resolver client for targets the direct outbound must
// resolve itself. Its name-server sockets obey the dial path's controllers and
// skip list, like the core's default DNS client. Lives for the process.
features::dns::Client& SystemResolver();

}  // namespace korrin::proxy::freedom
