#pragma once

// Which congestion controller an authenticated Hysteria connection runs,
// from our QUIC parameters and the receive rate the peer announced in
// Hysteria-CC-RX; and the hook through which the controllers are made.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/base/error_value.h"
#include "platform/quic/congestion.h"
#include "platform/quic/connection.h"
#include "transport/internet/config.pb.h"

namespace korrin::transport::internet::hysteria {

struct CongestionChoice {
  enum Kind { kDefault, kBbr, kBrutal } kind = kDefault;  // kDefault: the QUIC layer's own
  std::string bbr_profile;
  uint64_t brutal_rate = 0;  // bytes per second
  bool brutal_disable_loss_compensation = false;
  bool operator==(const CongestionChoice&) const = default;
};

// The parameters used when the stream settings carry none: all zero, BBR profile "standard".
const QuicParams& DefaultQuicParams();

// Refuses a `congestion` value outside the five known ones, and
// "force-brutal" without a rate (a zero rate must never reach a pacer).
error CheckCongestion(const QuicParams& params);

CongestionChoice ChooseCongestion(const QuicParams& params, uint64_t peer_rx);

// Replaces the built-in controllers (BBR, Brutal) for tests: set, its
// controller is installed, and returning null keeps the QUIC layer's own.
using ControllerFactory = std::function<std::unique_ptr<tivane::platform::quic::CongestionControl>(const CongestionChoice&)>;
void SetControllerFactory(ControllerFactory factory);

// Applies the choice to the connection: BBR or Brutal by the installers,
// unless a factory is set.
void InstallCongestion(tivane::platform::quic::Connection& conn, const CongestionChoice& choice);

}  // namespace korrin::transport::internet::hysteria
