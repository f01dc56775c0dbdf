#pragma once

#include "app/proxyman/config.pb.h"
#include "common/base/result.h"
#include "common/session/session.h"

namespace korrin::app::proxyman {

// The sniffing request of an inbound; none gives a disabled request.
Result<common::session::SniffingRequest> BuildSniffingRequest(const SniffingConfig* config);

}  // namespace korrin::app::proxyman
