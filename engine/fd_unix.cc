/*
 * Duplicates and closes descriptors through POSIX calls, turning errno into an error value; 0 and
 * negative numbers count as no descriptor when closing.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/engine.h"

namespace tivane::engine {

korrin::Result<int> dupDescriptor(int fd) {
  int d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return korrin::SystemError("dup", errno);
  return d;
}

korrin::error closeDescriptor(int fd) {
  if (fd <= 0) return nullptr;
  if (close(fd) != 0) return korrin::SystemError("close", errno);
  return nullptr;
}

}  // namespace tivane::engine
