#include "transport/internet/hysteria/congestion_choice.h"

#include <algorithm>
#include <mutex>

#include "common/errors/errors.h"

namespace korrin::transport::internet::hysteria {

namespace errors = common::errors;

namespace {
std::mutex factory_mu;
ControllerFactory& Factory() {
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
  if (c == "force-brutal" && params.brutal_up() == 0) return errors::New("force-brutal needs brutal_up");
  return nullptr;
}

CongestionChoice ChooseCongestion(const QuicParams& params, uint64_t peer_rx) {
  CongestionChoice bbr{CongestionChoice::kBbr, params.bbr_profile(), 0, false};
  const std::string& c = params.congestion();
  if (c == "bbr") return bbr;
  if (c == "reno") return {};
  if (c == "force-brutal") {
    return {CongestionChoice::kBrutal, "", params.brutal_up(), params.brutal_disable_loss_compensation()};
  }
  // "brutal" or empty: Brutal when both rates are known.
  if (peer_rx != 0 && params.brutal_up() != 0) {
    return {CongestionChoice::kBrutal, "", std::min(peer_rx, params.brutal_up()),
            params.brutal_disable_loss_compensation()};
  }
  return bbr;
}

void SetControllerFactory(ControllerFactory factory) {
  std::lock_guard lk(factory_mu);
  Factory() = std::move(factory);
}

void InstallCongestion(tivane::platform::quic::Connection& conn, const CongestionChoice& choice) {
  if (choice.kind == CongestionChoice::kDefault) return;
  std::unique_ptr<tivane::platform::quic::CongestionControl> cc;
  {
    std::lock_guard lk(factory_mu);
    if (Factory()) cc = Factory()(choice);
  }
  if (cc) conn.InstallCongestionControl(std::move(cc));
}

}  // namespace korrin::transport::internet::hysteria
