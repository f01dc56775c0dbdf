/*
 * Samples of the connected server pile up in a window and are folded into one median once it is
 * `interval` seconds old, while location rounds write straight into the figure map, where a newer
 * value replaces the older one for the same id. Both the folding and the hand-out happen in `due`,
 * so nothing leaves the buffer until that is polled.
 */
#include "TivaneKit/latency_reports.h"

#include <algorithm>

namespace tivane::kit {

namespace {
bool usable(const Latency& l) { return l.reachable && l.milliseconds >= 1 && l.milliseconds <= 5000; }
}  // namespace

void LatencyReportBuffer::serverSample(const std::optional<std::string>& serverId, const Latency& latency, Date now) {
  if (!serverId || serverId->empty()) return;
  // A new server starts a new window, so that two servers never share a median. Even an unusable
  // first sample does this, because latency is checked afterwards.
  if (samplesServer_ != serverId) {
    samples_.clear();
    samplesServer_ = serverId;
    samplesSince_ = now;
  }
  if (!usable(latency)) return;
  // A window longer than the bound keeps its newest samples.
  if (samples_.size() >= kMaxSamples) samples_.erase(samples_.begin());
  samples_.push_back(latency.milliseconds);
}

void LatencyReportBuffer::locationRound(const std::vector<std::pair<std::string, Latency>>& round) {
  for (const auto& [id, latency] : round) {
    if (id.empty() || !usable(latency)) continue;
    if (figures_.size() >= kMaxFigures && !figures_.count(id)) continue;
    figures_[id] = latency.milliseconds;
  }
}

void LatencyReportBuffer::endConnection() {
  samples_.clear();
  samplesServer_.reset();
  samplesSince_.reset();
}

std::optional<std::vector<LatencyReport>> LatencyReportBuffer::due(Date now) {
  if (now - lastSent_ < interval) return std::nullopt;
  if (samplesServer_ && samplesSince_ && now - *samplesSince_ >= interval) {
    if (auto m = median(samples_)) figures_[*samplesServer_] = *m;
    samples_.clear();
    samplesSince_ = now;
  }
  if (figures_.empty()) return std::nullopt;
  std::vector<LatencyReport> out;
  for (const auto& [id, ms] : figures_) {  // the map is in server-id order
    if (out.size() == maximum) break;
    out.push_back({id, ms});
  }
  figures_.clear();
  lastSent_ = now;
  return out;
}

std::optional<int64_t> LatencyReportBuffer::median(std::vector<int64_t> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // For 10, 20, 30, 40 the index is (4 - 1) / 2 = 1, giving 20: a measured value, not an average.
  return values[(values.size() - 1) / 2];
}

}  // namespace tivane::kit
