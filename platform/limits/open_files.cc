/*
 * Raises the process's soft descriptor limit to its hard one, or to the kernel's cap when the hard
 * one is infinite, and returns the limits it found and set.
 */
#include "platform/limits/open_files.h"

#include <cerrno>
#include <cstdio>

namespace tivane::platform::limits {

namespace {

// The kernel's cap on a process's descriptors; 0 when unreadable.
rlim_t NrOpen() {
  std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re");
  if (f == nullptr) return 0;
  unsigned long long v = 0;
  const bool ok = std::fscanf(f, "%llu", &v) == 1;
  std::fclose(f);
  return ok ? static_cast<rlim_t>(v) : 0;
}

}  // namespace

OpenFiles RaiseOpenFilesLimit() {
  OpenFiles out;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    out.error = errno;
    return out;
  }
  // soft is filled in before anything changes, so the returns below already report the limit in
  // force.
  out.before = out.soft = rl.rlim_cur;
  out.hard = rl.rlim_max;
  if (rl.rlim_cur == rl.rlim_max) return out;
  rlim_t want = rl.rlim_max;
  if (want == RLIM_INFINITY) {
    const rlim_t cap = NrOpen();
    // An unreadable cap, or one no higher than the present limit, leaves the limit alone with
    // error still 0.
    if (cap == 0 || cap <= rl.rlim_cur) return out;
    want = cap;
  }
  rlimit raised{want, rl.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    out.error = errno;
    return out;
  }
  out.soft = want;
  return out;
}

}  // namespace tivane::platform::limits
