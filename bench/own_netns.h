#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// Moves the calling thread (and every thread it starts later) into a new
// network namespace with its loopback up, so that a benchmark's servers use
// fixed ports without meeting anyone. Empty on success, else the reason.
// Call it before the benchmark starts threads of its own.
inline std::string EnterOwnNetns() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return "needs root for a network namespace";
  if (std::system("ip link set lo up") != 0) return "cannot bring the namespace's loopback up";
  return {};
}
