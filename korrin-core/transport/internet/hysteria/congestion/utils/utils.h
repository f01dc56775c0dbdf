#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/quic/congestion.h"

namespace korrin::transport::internet::hysteria::congestion::utils {

using tivane::platform::quic::ByteCount;
using tivane::platform::quic::CongestionControl;

// What the installers need of an established QUIC connection.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual bool RemoteIsUDP() const = 0;
  // Zero when the connection was not configured with one.
  virtual ByteCount ConfiguredInitialPacketSize() const = 0;
  // Replaces the controller under the connection's congestion lock.
  virtual void SetCongestionControl(std::unique_ptr<CongestionControl> controller) = 0;
};

ByteCount seedPacketSize(const Connection& conn);

void UseBBR(Connection& conn, const std::string& profile);
// A rate of zero or less would leave the pacer without a rate; such a
// connection gets BBR instead.
void UseBrutal(Connection& conn, std::int64_t bps, bool disableLossCompensation);

}  // namespace korrin::transport::internet::hysteria::congestion::utils
