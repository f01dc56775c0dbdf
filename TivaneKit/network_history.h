#pragma once

// Per-network memory of how connection attempts to each location ended and
// the last latency measured to it. Pure functions over the whole history,
// each pruned to fixed limits.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tivane::kit {

struct NetworkHistory {
  static constexpr int64_t kResultLifetime = 604800;
  static constexpr size_t kMaxResults = 6;
  static constexpr int64_t kLatencyLifetime = 86400;
  static constexpr size_t kMaxNetworks = 16;
  static constexpr int64_t kMinMs = 1;
  static constexpr int64_t kMaxMs = 5000;
  static constexpr const char* kDefaultsKey = "tivane.networkHistory";

  enum class Outcome { ok, slow, fail };  // best to worst

  struct Result {
    int64_t at = 0;
    Outcome outcome = Outcome::ok;
    friend bool operator==(const Result&, const Result&) = default;
  };
  struct Place {
    std::vector<Result> results;
    std::optional<int64_t> ms;
    std::optional<int64_t> msAt;
    friend bool operator==(const Place&, const Place&) = default;
  };
  struct Network {
    int64_t used = 0;
    std::map<std::string, Place> places;
    friend bool operator==(const Network&, const Network&) = default;
  };
  struct Attempt {
    std::string network;
    std::string location;
    int64_t at = 0;
  };
  using History = std::map<std::string, Network>;

  static std::optional<std::string> key(const std::optional<std::string>& scope);
  // Never fails: anything unusable is an empty history.
  static History decode(const std::optional<std::string>& data);
  static std::string encode(const History& history);
  static History record(const History& history, const Attempt& attempt, Outcome outcome, int64_t now);
  static History latencies(const History& history, const std::string& key,
                           const std::map<std::string, std::optional<int64_t>>& values, int64_t now);
  static History prune(const History& history, int64_t now);
};

std::string_view text(NetworkHistory::Outcome o);

}  // namespace tivane::kit
