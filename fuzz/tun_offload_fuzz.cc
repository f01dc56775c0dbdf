// The virtio header before each packet of an offloading TUN: 10 bytes as the
// kernel writes them (little-endian), then the packet. A header the check
// accepts as a UDP train goes through a stack that splits it; every datagram
// the stack writes back (echoes, refusals) must parse and carry valid checksums.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/context/context.h"
#include "fuzz/written_packets_tun.h"
#include "proxy/tun/stack.h"
#include "proxy/tun/tun_darwin.h"

namespace tun = korrin::proxy::tun;
namespace ptun = tivane::platform::tun;

namespace {

class CheckingTun final : public WrittenPacketsTun {
 private:
  void Check(std::vector<std::uint8_t>& b) override {
    tun::Packet pk;
    if (!tun::ParsePacket(b, 0, &pk)) std::abort();
    if (!pk.fragment && !tun::Verified(pk)) std::abort();
  }
};

// Echoes a flow's datagrams once, then ends it.
class EchoOnce final : public tun::ConnectionHandler {
 public:
  void HandleConnection(std::shared_ptr<tun::FlowConn> conn,
                        korrin::common::net::Destination) override {
    auto r = conn->ReadMultiBuffer();
    if (!r.mb.empty()) (void)conn->WriteMultiBuffer(std::move(r.mb));
    conn->Close();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  auto le16 = [&](int at) { return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8); };
  ptun::Offload off;
  off.flags = data[0];
  off.gso_type = data[1];
  off.hdr_len = le16(2);
  off.gso_size = le16(4);
  off.csum_start = le16(6);
  off.csum_offset = le16(8);
  std::vector<std::uint8_t> packet(data + 10, data + size);
  tun::PartsRead r = tun::checkOffload(off, packet, packet.size());
  if (r.refused && r.udp_segment) std::abort();
  if (!r.udp_segment) return 0;
  // An accepted train is UDP.
  tun::Packet pk;
  if (tun::ParsePacket(packet, 0, &pk) && pk.proto != tun::kProtoUDP) std::abort();
  CheckingTun dev;
  EchoOnce handler;
  tun::StackOptions o;
  o.handler = &handler;
  o.refuse_ipv6 = off.hdr_len & 1;
  auto stack = tun::Stack::NewStack(korrin::common::context::Background(), dev, o);
  stack->Input(packet, r.udp_segment);
  stack->Close();
  return 0;
}
