#pragma once

// How much of a fiber's stack is resident, for tests of what a parked fiber
// gives back.

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korrin::testutil {

// Pages of [from, to) resident now.
inline std::size_t Resident(std::uintptr_t from, std::uintptr_t to) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  from &= ~(page - 1);
  std::vector<unsigned char> v((to - from + page - 1) / page);
  if (::mincore(reinterpret_cast<void*>(from), to - from, v.data()) != 0) return ~std::size_t{0};
  std::size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

// The lowest frame DeepMark reached.
inline std::atomic<std::uintptr_t> deepest{0};

// n frames of 1 KiB each.
inline int DeepMark(int n) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(n);
  if (n == 0) deepest = reinterpret_cast<std::uintptr_t>(&pad[0]);
  return n == 0 ? pad[0] : DeepMark(n - 1) + pad[0];
}

}  // namespace korrin::testutil
