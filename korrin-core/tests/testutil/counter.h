/*
 * Keeps a running total in one atomic integer, so threads can update and read it without a lock.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "features/stats/counter.h"

namespace korrin::testutil {

// A statistics counter for tests.
class AtomicCounter final : public features::stats::Counter {
 public:
  std::int64_t Add(std::int64_t d) override { return v_ += d; }
  // Returns the replaced value, whereas Add returns the new total: after Add(5) on zero, Set(0)
  // gives 5.
  std::int64_t Set(std::int64_t v) override { return v_.exchange(v); }
  std::int64_t Value() override { return v_; }

 private:
  std::atomic<std::int64_t> v_{0};
};

}  // namespace korrin::testutil
