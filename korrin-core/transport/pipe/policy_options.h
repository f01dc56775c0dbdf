#pragma once

#include <vector>

#include "common/context/context.h"
#include "transport/pipe/pipe.h"

namespace korrin::transport::pipe {

// The size limit of the flow's buffer policy: one option. The glue between
// the policy feature and the pipe, for the callers that size flows by it.
std::vector<Option> OptionsFromContext(const Context& ctx);

}  // namespace korrin::transport::pipe
