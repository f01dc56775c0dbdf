/*
 * Races probes of numbered candidates and returns the first that answers healthy. The probes,
 * stagger timers and budget timer are tasks in one group, and run reads their events one at a
 * time, so its counters need no lock. A failed probe or a due timer starts the next candidate; a
 * healthy answer, the last failure, the spent budget or cancellation ends the race. RetryJitter is
 * separate and spreads retry delays.
 */
#include "TivaneKit/failover_race.h"

#include <cmath>

#include <openssl/rand.h>

namespace tivane::kit {
namespace {

struct Answer {
  int64_t index;
  bool healthy;
};
struct Next {
  int64_t index;
};
struct Budget {};
using Event = std::variant<Answer, Next, Budget>;

// Temporaries inside a co_await expression are built into named locals
// first: g++ 12 mishandles the lifetime of temporaries there.
async::Task<Event> probeTask(int64_t k, double timeout, FailoverRace::Probe probe) {
  FailoverRace::Wait wait = [](double s) { return FailoverRace::pause(s); };
  std::function<async::Task<bool>()> op = [probe, k] { return probe(k); };
  async::Task<std::optional<bool>> bounded = FailoverRace::within<bool>(timeout, std::move(wait), std::move(op));
  std::optional<bool> result = co_await std::move(bounded);
  // A probe that throws or runs past its timeout has no value and counts as a failure.
  co_return Answer{k, result.value_or(false)};
}

async::Task<Event> staggerTask(int64_t k, double stagger) {
  co_await FailoverRace::pause(stagger);
  co_return Next{k};
}

async::Task<Event> budgetTask(double budget) {
  co_await FailoverRace::pause(budget);
  co_return Budget{};
}

}  // namespace

async::Task<void> FailoverRace::pause(double seconds) {
  // The negated test also catches NaN.
  if (!(seconds > 0) || !std::isfinite(seconds)) co_return;
  co_await async::sleep(seconds);
}

async::Task<std::optional<int64_t>> FailoverRace::run(int64_t count, FailoverTiming timing, Probe probe) {
  if (count < 1) co_return std::nullopt;
  async::Context context = co_await async::currentContext();
  async::TaskGroup<Event> group(context);
  group.add(budgetTask(timing.budget));
  group.add(probeTask(0, timing.probeTimeout, probe));
  if (count >= 2) group.add(staggerTask(1, timing.stagger));
  int64_t failures = 0, started = 1;
  auto startNext = [&] {
    const int64_t k = started;
    group.add(probeTask(k, timing.probeTimeout, probe));
    started = k + 1;
    if (k + 1 < count) group.add(staggerTask(k + 1, timing.stagger));
  };
  std::optional<int64_t> winner;
  for (;;) {
    std::optional<Event> e = co_await group.next();
    if (!e) break;
    const bool cancelled = co_await async::isCancelled();
    if (cancelled) break;
    if (auto* a = std::get_if<Answer>(&*e)) {
      if (a->healthy) {
        winner = a->index;
        break;
      }
      ++failures;
      if (started < count) {
        startNext();
      } else if (failures == count) {
        break;
      }
    } else if (auto* n = std::get_if<Next>(&*e)) {
      // A timer may come due after a failure has already started its candidate. If probe 0 fails
      // at 0.2 s, candidate 1 starts then, and the timer's Next{1} at 0.5 s finds started at 2 and
      // is dropped.
      if (n->index == started && started < count) startNext();
    } else {
      break;  // budget spent
    }
  }
  // The remaining tasks are cancelled and awaited, so none outlives the race.
  group.cancelAll();
  co_await group.drain();
  co_return winner;
}

RetryJitter::RetryJitter()
    : random([] {
        // An integer uniform on 0...2^53, times 2^-53.
        constexpr uint64_t kRange = (uint64_t{1} << 53) + 1;
        // The largest multiple of kRange that fits. Draws from there up are repeated, since the
        // remainder would otherwise favour small values.
        constexpr uint64_t kLimit = UINT64_MAX - UINT64_MAX % kRange;
        uint64_t v;
        do {
          // Without random bytes, 0.5 leaves the delay unchanged.
          if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return 0.5;
        } while (v >= kLimit);
        return static_cast<double>(v % kRange) * 0x1p-53;
      }) {}

double RetryJitter::operator()(double x) const {
  double u = random ? random() : 0.5;
  if (std::isnan(u)) u = 0;
  u = std::min(std::max(u, 0.0), 1.0);
  // A delay of 10 becomes 8 at u = 0, 10 at 0.5 and 12 at 1.
  return x * (4 + 2 * u) / 5;
}

}  // namespace tivane::kit
