#pragma once

#include <optional>

#include "common/base/result.h"
#include "platform/tls/key_log.h"
#include "platform/tls/reality_server.h"
#include "transport/internet/reality/config.pb.h"

namespace korrin::transport::internet::reality {

// The key-log writer of master_key_log, or none when it is empty, "none" or
// cannot be opened (then an Error line is logged). Opened anew for each call.
std::optional<tivane::platform::tls::KeyLogWriter> KeyLogWriterFromConfig(const Config& config);

// The server library's settings, with the ML-DSA-65 key of mldsa65_seed
// when it is set. Fails on a private key that is not 32 bytes, a client
// version that is not 3 bytes, or an mldsa65_seed that is not 32 bytes.
Result<tivane::platform::tls::RealityServerConfig> GetREALITYConfig(const Config& config);

}  // namespace korrin::transport::internet::reality
