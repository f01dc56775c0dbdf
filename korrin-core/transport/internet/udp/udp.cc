#include "transport/internet/udp/udp.h"

#include "common/common.h"
#include "transport/internet/config.h"
#include "transport/internet/udp/config.pb.h"

namespace korrin::transport::internet::udp {

const char* const kProtocolName = "udp";

namespace {

const bool kRegistered = [] {
  common::Must(RegisterProtocolConfigCreator(kProtocolName, [] { return std::make_unique<Config>(); }));
  return true;
}();

}  // namespace

}  // namespace korrin::transport::internet::udp
