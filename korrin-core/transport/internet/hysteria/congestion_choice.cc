/*
 * Decides which congestion controller a connection gets and installs it. ChooseCongestion only
 * computes a choice from the parameters and the peer's rate, and InstallCongestion acts on it,
 * through the replaceable factory if one is set and otherwise through the built-in installers.
 * Parameters should pass CheckCongestion first, because ChooseCongestion does not reject unknown
 * names. The factory is the one piece of shared mutable state and is guarded by factory_mu.
 */
#include "transport/internet/hysteria/congestion_choice.h"

#include <algorithm>
#include <mutex>

#include "common/errors/errors.h"
#include "platform/sync/sync.h"
#include "transport/internet/hysteria/congestion/utils/utils.h"

namespace korrin::transport::internet::hysteria {

namespace errors = common::errors;

namespace {
tivane::platform::sync::Mutex factory_mu;
// The reference is good only while factory_mu is held, since SetControllerFactory may replace the
// function behind it.
ControllerFactory& Factory() REQUIRES(factory_mu) {
  static ControllerFactory f;
  return f;
}
}  // namespace

const QuicParams& DefaultQuicParams() {
  static const QuicParams p = [] {
    QuicParams q;
    q.set_bbr_profile("standard");
    return q;
  }();
  return p;
}

error CheckCongestion(const QuicParams& params) {
  const std::string& c = params.congestion();
  if (c != "" && c != "bbr" && c != "reno" && c != "brutal" && c != "force-brutal") {
    return errors::New("unknown congestion control: ", c);
  }
  // Plain "brutal" needs no such check, because ChooseCongestion falls back to BBR when a rate is
  // zero.
  if (c == "force-brutal" && params.brutal_up() == 0) return errors::New("force-brutal needs brutal_up");
  return nullptr;
}

CongestionChoice ChooseCongestion(const QuicParams& params, uint64_t peer_rx) {
  CongestionChoice bbr{CongestionChoice::kBbr, params.bbr_profile(), 0, false};
  const std::string& c = params.congestion();
  if (c == "bbr") return bbr;
  // Yields kDefault, on which InstallCongestion leaves the connection untouched.
  if (c == "reno") return {};
  // Ignores the peer's announced rate altogether and sends at our own.
  if (c == "force-brutal") {
    return {CongestionChoice::kBrutal, "", params.brutal_up(), params.brutal_disable_loss_compensation()};
  }
  // "brutal" or empty: Brutal when both rates are known.
  if (peer_rx != 0 && params.brutal_up() != 0) {
    // The slower side sets the rate: a peer_rx of 5,000,000 and a brutal_up of 2,000,000 give
    // 2,000,000.
    return {CongestionChoice::kBrutal, "", std::min(peer_rx, params.brutal_up()),
            params.brutal_disable_loss_compensation()};
  }
  return bbr;
}

void SetControllerFactory(ControllerFactory factory) {
  tivane::platform::sync::MutexLock lk(factory_mu);
  Factory() = std::move(factory);
}

namespace {

// The installers' view of one of our QUIC connections: always on a UDP
// socket, with no initial packet size of its own.
class QuicTarget final : public congestion::utils::Connection {
 public:
  explicit QuicTarget(tivane::platform::quic::Connection& conn) : conn_(conn) {}
  bool RemoteIsUDP() const override { return true; }
  // Zero makes seedPacketSize use its UDP value of 1280 unchanged.
  tivane::platform::quic::ByteCount ConfiguredInitialPacketSize() const override { return 0; }
  void SetCongestionControl(std::unique_ptr<tivane::platform::quic::CongestionControl> c) override {
    conn_.InstallCongestionControl(std::move(c));
  }

 private:
  tivane::platform::quic::Connection& conn_;
};

}  // namespace

void InstallCongestion(tivane::platform::quic::Connection& conn, const CongestionChoice& choice) {
  if (choice.kind == CongestionChoice::kDefault) return;
  {
    // Held through the factory call and the installation, so a factory must not call
    // SetControllerFactory itself.
    tivane::platform::sync::MutexLock lk(factory_mu);
    if (Factory()) {
      if (auto cc = Factory()(choice)) conn.InstallCongestionControl(std::move(cc));
      return;
    }
  }
  QuicTarget target(conn);
  if (choice.kind == CongestionChoice::kBbr) {
    congestion::utils::UseBBR(target, choice.bbr_profile);
  } else {
    // A rate of 2^63 or more turns negative in this cast, and UseBrutal then installs BBR.
    congestion::utils::UseBrutal(target, static_cast<std::int64_t>(choice.brutal_rate),
                                 choice.brutal_disable_loss_compensation);
  }
}

}  // namespace korrin::transport::internet::hysteria
