#pragma once

// The kit's tunnel speed sampler as the views' speed source: the views read
// its history in their own form, mirrored at each change it announces.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TivaneKit/speed_sampler.h"
#include "TivaneUI/model/speed.h"

namespace tivane::ui {

class SamplerSource : public SpeedSource {
 public:
  explicit SamplerSource(std::unique_ptr<kit::SpeedSampler> sampler);
  ~SamplerSource() override;
  SamplerSource(const SamplerSource&) = delete;
  SamplerSource& operator=(const SamplerSource&) = delete;

  const SpeedHistory& history() const override { return history_; }
  void start(std::function<std::optional<std::string>()> interface) override;
  void stop() override;
  bool running() const override { return sampler_->isRunning(); }

 private:
  void mirror();
  std::unique_ptr<kit::SpeedSampler> sampler_;
  SpeedHistory history_;
};

}  // namespace tivane::ui
