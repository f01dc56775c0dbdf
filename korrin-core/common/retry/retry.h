#pragma once

#include <cstdint>
#include <functional>

#include "common/base/error_value.h"
#include "common/clock/clock.h"
#include "common/context/context.h"

namespace korrin::common::retry {

// "all retry attempts failed": the inner error of a strategy that gave up.
const error& ErrRetryFailed();

// A number of attempts and the wait after each failed one.
class Strategy {
 public:
  Strategy(std::uint32_t attempts, std::function<clock::Duration(std::uint32_t)> delay,
           clock::Clock& clk)
      : attempts_(attempts), delay_(std::move(delay)), clock_(clk) {}

  // Runs fn until it succeeds or the attempts are used up; the waits run on
  // the strategy's clock. The failures come back in order, repeats of the
  // previous text left out.
  error On(const std::function<error()>& fn) const;
  // The same, but a wait ends at once when ctx ends, and no attempt follows:
  // the failures so far come back with the context's error inside.
  error On(const Context& ctx, const std::function<error()>& fn) const;

 private:
  std::uint32_t attempts_;
  std::function<clock::Duration(std::uint32_t)> delay_;
  clock::Clock& clock_;
};

// Waits of 0, step, 2 step, ... after the failed attempts.
Strategy ExponentialBackoff(std::uint32_t attempts, clock::Duration step,
                            clock::Clock& clk = clock::System());

}  // namespace korrin::common::retry
