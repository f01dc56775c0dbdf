#pragma once

// The quality probe: now and then, right after a successful health probe
// and within its time limit, a fixed-size download from the service through
// the outbound "proxy". A run of slow transfers from both targets turns the
// state degraded, which the health probe reports as "quality_degraded".
//
// The state is one per process under the quality lock, which is never held
// during a transfer. Transfers run on the health probe's task, so at most
// one runs at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/probe_http.h"

namespace tivane::engine {

using korrin::common::clock::TimePoint;

inline constexpr int64_t kQualityProbeBytes = 131072;

enum class qualityResult { ok, slow, unknown };

struct qualityStreak {
  int count = 0;                // slow results in the run
  TimePoint first{};            // the run's first slow result
  std::uint64_t destinations = 0;  // bit t: target t was slow in the run
  bool degraded = false;

  // True when the next transfer should come sooner.
  bool observe(qualityResult result, int target, TimePoint now);
};

struct qualityState {
  int64_t epoch = 0;  // 0 after a reset
  TimePoint next{};   // earliest time of the next transfer
  int turn = 0;       // transfers started in this epoch; its parity picks the target
  qualityStreak streak;
};

// Runs a transfer when one is due and records its result (not when the
// context was cancelled). The schedule's clock is the probe settings'.
void checkQuality(const Context& ctx, korrin::core::Instance& instance, int64_t epoch);
// (target, due); a new epoch starts the schedule over with the first transfer 60 s away.
std::pair<int, bool> qualityDue(int64_t epoch, TimePoint now);
void qualityRecord(int64_t epoch, qualityResult result, int target, TimePoint now);
// The state belongs to this epoch and is degraded.
bool qualityDegraded(int64_t epoch);
// The whole quality state becomes zero (at each network change).
void ResetHealthQuality();
qualityState qualitySnapshot();

// GET https://host:port/v1/quality-probe within the context and 4 s more at
// most. Null roots: the system's trusted roots.
qualityResult runQualityTransfer(const Context& ctx, const std::string& host, const std::string& port,
                                 const probeDial& dial, std::shared_ptr<const ptls::RootStore> roots);
Result<ConnPtr> dialQualityProxy(const Context& ctx, korrin::core::Instance& instance, const std::string& host,
                                 const std::string& port);

}  // namespace tivane::engine
