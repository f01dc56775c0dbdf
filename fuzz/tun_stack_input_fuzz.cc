// The stack's input path: a run of packets (each behind a 2-byte length) goes
// through one stack with a UDP flow table. Every packet the stack writes in
// answer must parse and carry valid checksums.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/context/context.h"
#include "proxy/tun/stack.h"
#include "fuzz/written_packets_tun.h"

namespace tun = korrin::proxy::tun;

namespace {

class CheckingTun final : public WrittenPacketsTun {
 private:
  void Check(std::vector<std::uint8_t>& b) override {
    tun::Packet pk;
    if (!tun::ParsePacket(b, 0, &pk)) std::abort();
    if (pk.src.v4 && tun::Fold(tun::Sum(pk.header)) != 0xffff) std::abort();
    if (!pk.fragment && !tun::Verified(pk)) std::abort();
  }
};

// Takes each flow and lets it go at once.
class QuickHandler final : public tun::ConnectionHandler {
 public:
  void HandleConnection(std::shared_ptr<tun::FlowConn> conn, korrin::common::net::Destination) override {
    conn->RejectUDP();
    conn->Close();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  CheckingTun dev;
  QuickHandler handler;
  tun::StackOptions o;
  o.verify = data[0] & 1;
  o.refuse_ipv6 = data[0] & 2;
  o.handler = &handler;
  auto stack = tun::Stack::NewStack(korrin::common::context::Background(), dev, o);
  std::size_t at = 1;
  std::vector<std::uint8_t> packet;
  while (at + 2 <= size) {
    std::size_t n = std::size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    n = std::min(n, size - at);
    packet.assign(data + at, data + at + n);
    at += n;
    stack->Input(packet);
  }
  stack->Close();
  return 0;
}
