/*
 * Each candidate is turned into a tier and a cost, and sorting by these gives both the full order
 * and the best one, which `pick` then weighs against the current location. History feeds the cost
 * through the remembered latency and the recent outcomes. SlowMoves is separate state: a list of
 * move times that belongs to one network and is emptied when the network changes.
 */
#include "TivaneKit/location_ranking.h"

#include <algorithm>

namespace tivane::kit {

namespace {

AutoRank::Score scoreOne(const AutoRank::Candidate& c, int64_t index,
                         const std::optional<NetworkHistory::Network>& history, int64_t now) {
  const NetworkHistory::Place* place = nullptr;
  if (history) {
    if (auto it = history->places.find(c.id); it != history->places.end()) place = &it->second;
  }
  int64_t remembered = AutoRank::kDefaultLatency;
  std::vector<NetworkHistory::Result> recent;
  if (place) {
    if (place->ms && place->msAt && now - *place->msAt <= AutoRank::kRememberedLifetime) remembered = *place->ms;
    for (const auto& r : place->results) {
      if (now - r.at <= AutoRank::kOutcomeWindow) recent.push_back(r);
    }
    // Stable, so results with equal times keep their stored order; the last entry decides
    // `lastSuccess`.
    std::stable_sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  }
  bool lastSuccess = !recent.empty() && recent.back().outcome == NetworkHistory::Outcome::ok;
  auto lastOk = std::find_if(recent.rbegin(), recent.rend(),
                             [](const auto& r) { return r.outcome == NetworkHistory::Outcome::ok; });
  int64_t streak = 0;
  // `base()` points just past the latest success, or at the beginning when there is none. So ok,
  // fail, fail gives a streak of 2, provided both failures are within kFailureWindow.
  for (auto it = lastOk.base(); it != recent.end(); ++it) {
    if (now - it->at <= AutoRank::kFailureWindow) ++streak;
  }
  int64_t cost = c.ms.value_or(remembered);
  if (streak == 1) cost += AutoRank::kSingleFailurePenalty;
  if (c.load && *c.load >= AutoRank::kBusyLoad) cost += AutoRank::kBusyPenalty;
  // Taken after the busy penalty, so 200 at load 95 becomes 300, then 240. A last success means a
  // streak of 0, so this never meets the single failure penalty.
  if (lastSuccess) cost = cost * 4 / 5;
  int64_t tier = 0;
  // Load is tested first: a full location that also keeps failing lands in tier 2, not 1.
  if (c.load && *c.load > AutoRank::kFullLoad) {
    tier = 2;
  } else if (streak >= 2) {
    tier = 1;
  }
  return {c.id, index, tier, cost};
}

std::vector<AutoRank::Score> ranked(std::vector<AutoRank::Score> s) {
  std::sort(s.begin(), s.end(), [](const auto& a, const auto& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    if (a.cost != b.cost) return a.cost < b.cost;
    // The index settles ties, so the result is deterministic although std::sort is not stable.
    return a.index < b.index;
  });
  return s;
}

}  // namespace

std::vector<AutoRank::Score> AutoRank::score(const std::vector<Candidate>& candidates,
                                             const std::optional<NetworkHistory::Network>& history, int64_t now) {
  std::vector<Score> out;
  out.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    out.push_back(scoreOne(candidates[i], static_cast<int64_t>(i), history, now));
  }
  return out;
}

std::vector<std::string> AutoRank::order(const std::vector<Candidate>& candidates,
                                         const std::optional<NetworkHistory::Network>& history, int64_t now) {
  std::vector<std::string> ids;
  for (const auto& s : ranked(score(candidates, history, now))) ids.push_back(s.id);
  return ids;
}

std::optional<std::string> AutoRank::pick(const std::vector<Candidate>& candidates,
                                          const std::optional<NetworkHistory::Network>& history, int64_t now,
                                          const std::optional<std::string>& current) {
  auto scores = score(candidates, history, now);
  if (scores.empty()) return std::nullopt;
  Score best = ranked(scores).front();
  if (!current) return best.id;
  auto cur = std::find_if(scores.begin(), scores.end(), [&](const Score& s) { return s.id == *current; });
  // When the best one is in a better tier, the move needs no margin.
  if (cur == scores.end() || cur->tier != best.tier) return best.id;
  int64_t d = cur->cost - best.cost;
  // Both limits must be met. From 100 to 85 switches (15 * 100 >= 100 * 15), to 86 does not; from
  // 40 to 32 saves 20 percent but only 8, so the current one stays.
  if (d > kSwitchMargin && d * 100 >= cur->cost * kSwitchPercent) return best.id;
  return cur->id;
}

void SlowMoves::observe(const std::optional<std::string>& key, double now) {
  // `observed` tells the first call apart from a network whose key is none. Call this before
  // allowsRecovery, which only counts entries and does not expire them.
  if (!observed || key != network) {
    observed = true;
    network = key;
    moves.clear();
  }
  std::erase_if(moves, [&](double at) { return now - at >= kWindow; });
}

void SlowMoves::moved(double now) {
  if (moves.size() >= kMaxMoves) moves.erase(moves.begin());
  moves.push_back(now);
}

}  // namespace tivane::kit
