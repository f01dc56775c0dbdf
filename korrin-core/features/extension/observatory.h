#pragma once

#include <memory>

#include <google/protobuf/message.h>

#include "common/base/result.h"
#include "features/feature.h"

namespace korrin::features::extension {

// Watches outbounds and reports which are alive and how fast they answer.
// The answer is a snapshot message (an ObservationResult of the observatory
// package) that the caller owns.
class Observatory : public Feature {
 public:
  virtual Result<std::shared_ptr<const google::protobuf::Message>> GetObservation(
      const Context& ctx) = 0;
  FeatureType Type() const override { return TypeOf<Observatory>(); }
};

}  // namespace korrin::features::extension
