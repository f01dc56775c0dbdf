#include "TivaneUI/model/sampler_source.h"

namespace tivane::ui {

SamplerSource::SamplerSource(std::unique_ptr<kit::SpeedSampler> sampler)
    : sampler_(std::move(sampler)) {
  sampler_->onChange = [this] { mirror(); };
  mirror();
}

SamplerSource::~SamplerSource() { sampler_->onChange = nullptr; }

void SamplerSource::start(std::function<std::optional<std::string>()> interface) {
  sampler_->start(std::move(interface));
}

void SamplerSource::stop() { sampler_->stop(); }

void SamplerSource::mirror() {
  // At most a minute of rates: copied whole, so the two never drift apart.
  SpeedHistory h;
  for (const auto& r : sampler_->history().rates) h.append({r.down, r.up});
  history_ = std::move(h);
  changed();
}

}  // namespace tivane::ui
