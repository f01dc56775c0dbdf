/*
 * Draws a length, then each character, from a generator private to the thread.
 */
#include "transport/internet/hysteria/padding.h"
#include "common/base/random_seed.h"

#include <random>

namespace korrin::transport::internet::hysteria {

std::string Padding::String() const {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Not a secret: a fast generator per thread is enough.
  thread_local std::minstd_rand rng{::korrin::common::RandomSeed()};
  // The distribution includes both ends, hence the - 1: {64, 512} gives 64 to 511.
  size_t n = min + (max > min ? std::uniform_int_distribution<size_t>(0, max - min - 1)(rng) : 0);
  // Skips the terminating NUL: 63 - 2 = 61 is the last character's index.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string s(n, 'a');
  for (char& c : s) c = kAlphabet[pick(rng)];
  return s;
}

}  // namespace korrin::transport::internet::hysteria
