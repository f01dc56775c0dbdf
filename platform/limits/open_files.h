#pragma once
// The soft limit on open descriptors. A service manager hands its services
// a low soft limit (systemd: 1024, so that select() stays safe) under a far
// higher hard one; a program that holds a descriptor or more per connection
// raises its soft limit to the hard one at start.
#include <sys/resource.h>

namespace tivane::platform::limits {

struct OpenFiles {
  rlim_t before = 0;  // the soft limit the process started with
  rlim_t soft = 0;    // the soft limit now
  rlim_t hard = 0;
  int error = 0;  // errno of a failed getrlimit or setrlimit, 0 when none
};

// Raises the soft RLIMIT_NOFILE to the hard one. An unlimited hard limit
// cannot be the soft one (the kernel caps descriptors at fs.nr_open): the
// soft limit then goes to that cap. Never lowers a limit.
OpenFiles RaiseOpenFilesLimit();

}  // namespace tivane::platform::limits
