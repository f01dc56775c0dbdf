#pragma once

#include <cstdint>

namespace korrin::common::stats {

// A named statistics counter. Safe for use from any thread. It lives here,
// below the features, so that the byte movers of common can count.
class Counter {
 public:
  virtual ~Counter() = default;
  // Adds delta and returns the new value.
  virtual std::int64_t Add(std::int64_t delta) = 0;
  // Stores v and returns the old value.
  virtual std::int64_t Set(std::int64_t v) = 0;
  virtual std::int64_t Value() = 0;
};

}  // namespace korrin::common::stats
