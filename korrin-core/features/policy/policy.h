#pragma once

#include <chrono>
#include <cstdint>

#include "common/clock/clock.h"
#include "common/context/context.h"

namespace korrin::features::policy {

using common::clock::Duration;

// Time limits of one flow.
struct Timeout {
  Duration Handshake{};
  Duration ConnectionIdle{};
  Duration UplinkOnly{};
  Duration DownlinkOnly{};
};

// Which per-user traffic is counted.
struct Stats {
  bool UserUplink = false;
  bool UserDownlink = false;
  bool UserOnline = false;
};

// Bytes a pipe of one flow holds before its writer waits; negative: no limit.
struct Buffer {
  std::int32_t PerConnection = 0;
};

// The policy of one user level.
struct Session {
  policy::Timeout Timeouts;
  policy::Stats Stats;
  policy::Buffer Buffer;
};

// The defaults of level 0: handshake 60 s, idle 300 s, uplink-only and
// downlink-only 1 s, nothing counted, the current default buffer size.
Session SessionDefault();

// The buffer policy for a flow: the default one, PerConnection being the
// current default buffer size.
policy::Buffer BufferPolicyFromContext(const Context& ctx);

// The default buffer size, from korrin.ray.buffer.size (MiB): unset or not a
// 32-bit integer gives 4096 bytes, 0 gives -1 (no limit), N gives N MiB
// (clamped to the int32 range). Read at start-up and at every
// ReloadEnvSettings; a pipe made before a reload keeps its size.
std::int32_t DefaultBufferSize();

// The rule above, for one value read from the environment.
std::int32_t BufferSizeFromSetting(int value);

}  // namespace korrin::features::policy
