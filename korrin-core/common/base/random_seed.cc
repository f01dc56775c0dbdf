#include "common/base/random_seed.h"

#include <sys/random.h>

#include <cerrno>
#include <memory>
#include <random>

namespace korrin::common {

std::uint64_t RandomSeed() {
  std::uint64_t v = 0;
  ssize_t n;
  do {
    n = ::getrandom(&v, sizeof v, 0);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof v)) return v;
  // No getrandom (an old kernel or a filter): the library's source, off the stack.
  auto rd = std::make_unique<std::random_device>();
  return (static_cast<std::uint64_t>((*rd)()) << 32) | (*rd)();
}

}  // namespace korrin::common
