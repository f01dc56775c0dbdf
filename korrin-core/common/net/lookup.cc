/*
 * Runs the blocking resolver call as an offloaded job and passes its result back to the caller.
 */
#include "common/net/lookup.h"

#include <cerrno>

#include "common/fiber/offload.h"

namespace korrin::common::net {

int GetAddrInfo(const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
  int rc = EAI_AGAIN;
  int err = 0;
  if (fiber::Offload([&] {
        rc = ::getaddrinfo(host, service, hints, res);
        // errno is per thread, so the job's value is carried over by hand.
        err = errno;
      }))
    return EAI_AGAIN;
  errno = err;
  return rc;
}

}  // namespace korrin::common::net
