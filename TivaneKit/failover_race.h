#pragma once

// Waiting on the network: a staggered race of probes, one operation against
// a timer, a pause that ends quietly on cancellation, and retry jitter.

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "platform/async/task.h"

namespace tivane::kit {

namespace async = tivane::platform::async;

struct FailoverTiming {
  double probeTimeout = 3;
  double stagger = 0.5;
  double budget = 6;
  double goodFor = 30;
  friend bool operator==(const FailoverTiming&, const FailoverTiming&) = default;
};

struct FailoverRace {
  using Probe = std::function<async::Task<bool>(int64_t)>;
  using Wait = std::function<async::Task<void>(double)>;

  // The index of the first candidate whose probe answers true, or none.
  // Candidate k starts at the latest k * stagger after the start, at once
  // when a probe fails; the race ends after `budget` seconds.
  static async::Task<std::optional<int64_t>> run(int64_t count, FailoverTiming timing, Probe probe);

  // The operation's value, or none when it throws or `wait(seconds)` ends
  // first; the loser is cancelled and awaited.
  template <class T>
  static async::Task<std::optional<T>> within(double seconds, Wait wait, std::function<async::Task<T>()> op);

  static async::Task<void> pause(double seconds);
};

struct RetryJitter {
  std::function<double()> random;

  // Uniform on [0, 1] from the system's secure generator.
  RetryJitter();
  explicit RetryJitter(std::function<double()> r) : random(std::move(r)) {}
  static RetryJitter none() {
    return RetryJitter([] { return 0.5; });
  }
  // x * (4 + 2u) / 5 with u the random value clamped to 0...1 (NaN as 0).
  double operator()(double x) const;
};

namespace detail {

template <class T>
async::Task<std::optional<T>> valueOrNone(std::function<async::Task<T>()> op) {
  try {
    async::Task<T> t = op();
    T v = co_await std::move(t);
    co_return std::optional<T>(std::move(v));
  } catch (...) {
    co_return std::nullopt;
  }
}

template <class T>
async::Task<std::optional<T>> timer(FailoverRace::Wait wait, double seconds) {
  async::Task<void> t = wait(seconds);
  co_await std::move(t);
  co_return std::nullopt;
}

}  // namespace detail

// Temporaries are kept out of co_await expressions: g++ 12 mishandles their
// lifetime there.
template <class T>
async::Task<std::optional<T>> FailoverRace::within(double seconds, Wait wait, std::function<async::Task<T>()> op) {
  async::Context context = co_await async::currentContext();
  async::TaskGroup<std::optional<T>> group(context);
  group.add(detail::valueOrNone<T>(std::move(op)));
  group.add(detail::timer<T>(std::move(wait), seconds));
  std::optional<std::optional<T>> first = co_await group.next();
  group.cancelAll();
  co_await group.drain();
  co_return first ? *first : std::nullopt;
}

}  // namespace tivane::kit
