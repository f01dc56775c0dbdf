/*
 * Registers the transport's config creator, dialer and listener under one name during static
 * initialization.
 */
#include "common/common.h"
#include "transport/internet/config.h"
#include "transport/internet/hysteria/config.pb.h"
#include "transport/internet/hysteria/transport.h"

namespace korrin::transport::internet::hysteria {
namespace {

const bool kRegistered = [] {
  common::Must(RegisterProtocolConfigCreator("hysteria", [] {
    auto c = std::make_unique<Config>();
    // Set here so that a config without this field holds 60, not protobuf's zero.
    c->set_udp_idle_timeout(60);
    return c;
  }));
  common::Must(RegisterTransportDialer("hysteria", Dial));
  common::Must(RegisterTransportListener("hysteria", Listen));
  return true;
}();

}  // namespace
}  // namespace korrin::transport::internet::hysteria
