#pragma once

// The reverse proxy: bridges dial out to a portal and serve, through their
// own routing, the flows the portal sends back over those connections.
#include <memory>
#include <string_view>
#include <vector>

#include "app/reverse/config.pb.h"
#include "common/clock/clock.h"
#include "common/net/destination.h"
#include "features/feature.h"
#include "features/outbound/outbound.h"
#include "features/routing/dispatcher.h"

namespace korrin::app::reverse {

// The domain of the control sub-stream of every bridge connection.
inline constexpr std::string_view kInternalDomain = "reverse";

// The destination's address is a domain name equal to domain; port and
// network do not matter.
bool isDomain(const common::net::Destination& dest, std::string_view domain);

// 1 to 64 random bytes, so that control messages differ in length.
void FillInRandom(Control& c);

class Bridge;
class Portal;

class Reverse final : public features::Feature {
 public:
  explicit Reverse(common::clock::Clock& clock = common::clock::System()) : clock_(clock) {}
  error Init(const Config& config, std::shared_ptr<features::routing::Dispatcher> dispatcher,
             std::shared_ptr<features::outbound::Manager> ohm);
  features::FeatureType Type() const override { return features::TypeOf<Reverse>(); }
  error Start() override;
  error Close() override;

  const std::vector<std::shared_ptr<Bridge>>& Bridges() const { return bridges_; }
  const std::vector<std::shared_ptr<Portal>>& Portals() const { return portals_; }

 private:
  common::clock::Clock& clock_;
  std::vector<std::shared_ptr<Bridge>> bridges_;
  std::vector<std::shared_ptr<Portal>> portals_;
};

void LinkConfig();

}  // namespace korrin::app::reverse
