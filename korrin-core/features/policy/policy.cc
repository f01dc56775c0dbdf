#include "features/policy/policy.h"

#include <atomic>
#include <limits>

#include "common/platform/platform.h"

namespace korrin::features::policy {
namespace {

// What GetValueAsInt returns when the key is unset or unparsable.
constexpr int kUnset = -17;
constexpr std::int32_t kDefaultBufferBytes = 4096;

std::atomic<std::int32_t> g_buffer_size{kDefaultBufferBytes};

error RereadBufferSize() {
  int v = common::platform::NewEnvFlag("korrin.ray.buffer.size").GetValueAsInt(kUnset);
  g_buffer_size.store(BufferSizeFromSetting(v), std::memory_order_relaxed);
  return nullptr;
}

// Registered once, before the first read of the size (and at start-up through
// the static below), so that every reload of the environment re-reads it.
void EnsureRegistered() {
  static const bool registered = [] {
    common::platform::RegisterEnvReload(RereadBufferSize);
    return true;
  }();
  (void)registered;
}

const bool g_registered_at_start = (EnsureRegistered(), true);

}  // namespace

std::int32_t BufferSizeFromSetting(int value) {
  if (value == kUnset) return kDefaultBufferBytes;
  if (value == 0) return -1;
  std::int64_t bytes = std::int64_t{value} * 1024 * 1024;
  if (bytes > std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  if (bytes < std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(bytes);
}

std::int32_t DefaultBufferSize() {
  EnsureRegistered();
  return g_buffer_size.load(std::memory_order_relaxed);
}

Session SessionDefault() {
  using std::chrono::seconds;
  Session s;
  s.Timeouts.Handshake = seconds(60);
  s.Timeouts.ConnectionIdle = seconds(300);
  s.Timeouts.UplinkOnly = seconds(1);
  s.Timeouts.DownlinkOnly = seconds(1);
  s.Buffer.PerConnection = DefaultBufferSize();
  return s;
}

policy::Buffer BufferPolicyFromContext(const Context&) {
  return policy::Buffer{DefaultBufferSize()};
}

}  // namespace korrin::features::policy
