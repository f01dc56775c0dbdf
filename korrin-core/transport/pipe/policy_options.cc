/*
 * Reads the per-connection buffer size from the context's policy and turns it into pipe options.
 */
#include "transport/pipe/policy_options.h"

#include "features/policy/policy.h"

namespace korrin::transport::pipe {

std::vector<Option> OptionsFromContext(const Context& ctx) {
  return OptionsForBufferSize(features::policy::BufferPolicyFromContext(ctx).PerConnection);
}

}  // namespace korrin::transport::pipe
