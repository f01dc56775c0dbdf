#pragma once

#include <netdb.h>

namespace korrin::common::net {

// getaddrinfo, run on the fiber runtime's offload threads when called from a
// fiber (a name lookup has no readiness form to wait on). The same return
// codes; EAI_SYSTEM leaves the call's errno in errno. EAI_AGAIN when the
// offload queue is full.
int GetAddrInfo(const char* host, const char* service, const addrinfo* hints, addrinfo** res);

}  // namespace korrin::common::net
