#pragma once

#include <memory>

#include "common/base/result.h"
#include "transport/internet/config.pb.h"
#include "transport/internet/final_mask_hook.h"

namespace korrin::transport::internet {

// Instantiates the record's tcpmasks and udpmasks (each must make a mask of
// its kind) and hands them to the registered builder with the raw socket
// operations bound to socketSettings.
// The raw socket operations of a chain: the system dial (through DialSystem
// once registered) and the default listener, with socketSettings.
MaskSockets BindMaskSockets(std::shared_ptr<const SocketConfig> socketSettings);

Result<std::shared_ptr<const FinalMask>> BuildFinalMask(
    const StreamConfig& record, std::shared_ptr<const SocketConfig> socketSettings);

}  // namespace korrin::transport::internet
