/*
 * Builds a BBR or Brutal controller and hands it to a connection, which takes ownership. BBR also
 * serves as the fallback when Brutal gets no usable rate.
 */
#include "transport/internet/hysteria/congestion/utils/utils.h"

#include <algorithm>

#include "common/errors/errors.h"
#include "transport/internet/hysteria/congestion/bbr/bbr_sender.h"
#include "transport/internet/hysteria/congestion/brutal/brutal.h"

namespace korrin::transport::internet::hysteria::congestion::utils {

ByteCount seedPacketSize(const Connection& conn) {
  ByteCount size = conn.RemoteIsUDP() ? 1280 : 1200;
  ByteCount configured = conn.ConfiguredInitialPacketSize();
  // A configured size can only lower the seed: 1400 on UDP still gives 1280, while 1100 gives
  // 1100.
  if (configured != 0) size = std::min(size, configured);
  return size;
}

void UseBBR(Connection& conn, const std::string& profile) {
  // One clock serves all connections and lasts until the process exits, so it outlives the senders
  // that are given it.
  static const bbr::DefaultClock clock;
  conn.SetCongestionControl(bbr::NewBbrSender(clock, seedPacketSize(conn), profile));
}

void UseBrutal(Connection& conn, std::int64_t bps, bool disableLossCompensation) {
  if (bps <= 0) {
    korrin::common::errors::LogWarning(korrin::Context(), "brutal needs a positive rate; using bbr");
    UseBBR(conn, "");
    return;
  }
  conn.SetCongestionControl(brutal::NewBrutalSender(bps, disableLossCompensation));
}

}  // namespace korrin::transport::internet::hysteria::congestion::utils
