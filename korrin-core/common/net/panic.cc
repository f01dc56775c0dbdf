/*
 * Writes the message to stderr, flushes it and aborts the process.
 */
#include "common/net/panic.h"

#include <cstdio>
#include <cstdlib>

namespace korrin::common::net {

void Panic(const char* msg) {
  std::fprintf(stderr, "panic: %s\n", msg);
  std::fflush(stderr);
  std::abort();
}

}  // namespace korrin::common::net
