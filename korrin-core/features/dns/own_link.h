#pragma once

#include "common/context/context.h"

namespace korrin::features::dns {

// Offered by a DNS client whose name servers send their own queries as
// routed flows: such a flow must not be answered by that client again.
class OwnLinkVerifier {
 public:
  virtual ~OwnLinkVerifier() = default;
  virtual bool IsOwnLink(const Context& ctx) const = 0;
};

}  // namespace korrin::features::dns
