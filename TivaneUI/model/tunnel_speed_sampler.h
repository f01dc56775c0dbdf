#pragma once

// Samples the tunnel interface's byte counters once a second while started
// and keeps the last minute of rates. The counters come from the kernel's
// per-interface statistics; the reader and the clock are injectable.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TivaneUI/model/speed.h"

class QTimer;

namespace tivane::ui {

struct TunnelCounters {
  int64_t received = 0;
  int64_t sent = 0;
  // /sys/class/net/NAME/statistics; with no name, the first utun or tun interface.
  static std::optional<TunnelCounters> read(const std::optional<std::string>& preferred);
};

class TunnelSpeedSampler : public SpeedSource {
 public:
  using Reader = std::function<std::optional<TunnelCounters>(const std::optional<std::string>&)>;
  using Clock = std::function<double()>;
  explicit TunnelSpeedSampler(double interval = 1, Reader read = {}, Clock clock = {});
  ~TunnelSpeedSampler() override;

  const SpeedHistory& history() const override { return history_; }
  void start(std::function<std::optional<std::string>()> interface) override;
  void stop() override;
  bool running() const override { return running_; }
  void onChange(std::function<void()> listener) override {
    listeners_.push_back(std::move(listener));
  }
  // One round: read, turn the difference into a rate, publish.
  void sample();

 private:
  double interval_;
  Reader read_;
  Clock clock_;
  std::function<std::optional<std::string>()> interface_;
  std::optional<std::pair<TunnelCounters, double>> last_;
  SpeedHistory history_;
  bool running_ = false;
  std::unique_ptr<QTimer> timer_;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace tivane::ui
