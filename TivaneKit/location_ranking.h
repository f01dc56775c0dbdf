#pragma once

// The automatic choice of a location: a cost per candidate from its latency
// (measured, else remembered for this network), its load and the recent
// outcomes on this network, tiers, and a pick that keeps the current
// location unless the best one beats it clearly. Pure and deterministic.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TivaneKit/network_history.h"

namespace tivane::kit {

struct AutoRank {
  static constexpr int64_t kDefaultLatency = 2000;
  static constexpr int64_t kRememberedLifetime = 86400;
  static constexpr int64_t kOutcomeWindow = 604800;
  static constexpr int64_t kFailureWindow = 259200;
  static constexpr int64_t kSingleFailurePenalty = 300;
  static constexpr int64_t kBusyLoad = 90;
  static constexpr int64_t kBusyPenalty = 100;
  static constexpr int64_t kFullLoad = 99;  // above this: full
  static constexpr int64_t kSwitchMargin = 9;
  static constexpr int64_t kSwitchPercent = 15;

  struct Candidate {
    std::string id;
    std::optional<int64_t> ms;
    std::optional<int64_t> load;
    friend bool operator==(const Candidate&, const Candidate&) = default;
  };
  struct Score {
    std::string id;
    int64_t index = 0;
    int64_t tier = 0;  // 0 usable, 1 failing lately here, 2 full
    int64_t cost = 0;
    friend bool operator==(const Score&, const Score&) = default;
  };

  static std::vector<Score> score(const std::vector<Candidate>& candidates,
                                  const std::optional<NetworkHistory::Network>& history, int64_t now);
  static std::vector<std::string> order(const std::vector<Candidate>& candidates,
                                        const std::optional<NetworkHistory::Network>& history, int64_t now);
  static std::optional<std::string> pick(const std::vector<Candidate>& candidates,
                                         const std::optional<NetworkHistory::Network>& history, int64_t now,
                                         const std::optional<std::string>& current);
};

// Remembers automatic moves on the current network, so that the app stops
// moving after two within 30 minutes.
struct SlowMoves {
  static constexpr double kWindow = 1800;
  static constexpr size_t kRecoveryLimit = 2;
  static constexpr size_t kMaxMoves = 64;

  std::optional<std::string> network;
  bool observed = false;
  std::vector<double> moves;  // seconds since 1970, oldest first

  void observe(const std::optional<std::string>& network, double now);
  // Appends a move; older entries give way past kMaxMoves.
  void moved(double now);
  bool allowsRecovery() const { return moves.size() < kRecoveryLimit; }
};

}  // namespace tivane::kit
