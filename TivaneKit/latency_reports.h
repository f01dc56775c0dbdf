#pragma once

// Gathers the latency figures that measuring rounds produce, condenses the
// connected server's samples into one median a minute, and hands out at
// most 10 reports a minute. A plain value; no I/O.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TivaneKit/date.h"
#include "TivaneKit/formatting.h"
#include "TivaneKit/api_routes.h"

namespace tivane::kit {

class LatencyReportBuffer {
 public:
  static constexpr double interval = 60.0;
  static constexpr size_t maximum = 10;
  static constexpr size_t kMaxSamples = 1024;
  static constexpr size_t kMaxFigures = 4096;

  void serverSample(const std::optional<std::string>& serverId, const Latency& latency, Date now);
  void locationRound(const std::vector<std::pair<std::string, Latency>>& round);
  void endConnection();
  std::optional<std::vector<LatencyReport>> due(Date now);
  // The lower middle value.
  static std::optional<int64_t> median(std::vector<int64_t> values);

 private:
  std::map<std::string, int64_t> figures_;  // bound kMaxFigures
  std::vector<int64_t> samples_;            // bound kMaxSamples
  std::optional<std::string> samplesServer_;
  std::optional<Date> samplesSince_;
  Date lastSent_ = Date::distantPast();
};

}  // namespace tivane::kit
