#pragma once

// The "udp" transport: its settings creator is registered at process start.
namespace korrin::transport::internet::udp {

extern const char* const kProtocolName;

}  // namespace korrin::transport::internet::udp
