/*
 * Makes filler text from a generator per thread, so concurrent callers share no generator state
 * and need no lock.
 */
#include "common/utils/padding.h"
#include "common/base/random_seed.h"

#include <cstdint>
#include <random>

namespace korrin::common::utils {

std::string H2Base62Pad(long long n) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (n <= 0) return {};
  // The fraction is cut off: n = 100 gives 124 characters.
  auto len = static_cast<std::size_t>(static_cast<double>(n) * 1.2493702770780857);
  thread_local std::minstd_rand rng{::korrin::common::RandomSeed()};
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out(len, '0');
  for (char& c : out) c = kAlphabet[pick(rng)];
  return out;
}

}  // namespace korrin::common::utils
