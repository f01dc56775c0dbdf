// Segment input of one connection: a SYN with fuzzed options, then fuzzed
// segments around the two sequence spaces, with clock steps in between. The
// handler sends and reads, so the send, recovery and receive paths all run;
// every segment the endpoint writes must parse and carry valid checksums.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/clock/fake_clock.h"
#include "common/context/context.h"
#include "fuzz/written_packets_tun.h"
#include "platform/sync/mutex.h"
#include "proxy/tun/tcp_lightweight.h"

namespace tun = korrin::proxy::tun;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Aborts on a written packet that is malformed, has a bad checksum or is not TCP. It also keeps
// the endpoint's sequence number from its SYN-ACK, which the input loop needs to aim
// acknowledgements.
class CheckingTun final : public WrittenPacketsTun {
 public:
  tivane::platform::sync::Mutex mu;
  std::uint32_t isn GUARDED_BY(mu) = 0;

 private:
  void Check(Bytes& b) override {
    tun::Packet pk;
    if (!tun::ParsePacket(b, 0, &pk) || !tun::Verified(pk) || pk.proto != tun::kProtoTCP) std::abort();
    // Both SYN (0x02) and ACK (0x10) must be set, so a plain ACK or a lone SYN leaves isn alone.
    if ((pk.payload[13] & 0x12) == 0x12) {
      tivane::platform::sync::MutexLock lk(mu);
      isn = tun::Get32(pk.payload, 4);
    }
  }
};

class Handler final : public tun::ConnectionHandler {
 public:
  void HandleConnection(std::shared_ptr<tun::FlowConn> conn, korrin::common::net::Destination) override {
    (void)conn->Write(Bytes(6000, 'x'));
    // An empty list ends the loop; until then reading keeps draining what the segments delivered.
    while (!conn->ReadMultiBuffer().mb.empty()) {
    }
  }
};

const std::uint8_t kApp[4] = {10, 0, 0, 1}, kFar[4] = {198, 51, 100, 7};

Bytes Packet(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::uint16_t window,
             std::span<const std::uint8_t> options, std::span<const std::uint8_t> payload) {
  // The TCP header length counts 4-byte words, so options are padded with 1, the no-operation
  // option.
  Bytes o(options.begin(), options.end());
  while (o.size() % 4) o.push_back(1);
  Bytes b(20 + 20 + o.size());
  const tun::IP src = tun::IP::V4(kApp), dst = tun::IP::V4(kFar);
  tun::PutIPHeader(b, tun::kProtoTCP, src, dst);
  std::span<std::uint8_t> t = std::span(b).subspan(20);
  tun::Put16(t, 0, 40000);
  tun::Put16(t, 2, 80);
  tun::Put32(t, 4, seq);
  tun::Put32(t, 8, ack);
  // Five option bytes pad to 8, giving 28 / 4 = 7 words and the byte 0x70.
  t[12] = static_cast<std::uint8_t>((20 + o.size()) / 4 << 4);
  t[13] = flags;
  tun::Put16(t, 14, window);
  std::copy(o.begin(), o.end(), t.begin() + 20);
  b.insert(b.end(), payload.begin(), payload.end());
  tun::SetIPLength(std::span(b).first(20), b.size());
  // The insert may have reallocated b, which would leave the old t dangling.
  t = std::span(b).subspan(20);
  // Computed last, over the final bytes, while the checksum field is still zero from b's
  // construction.
  tun::Put16(t, 16, tun::TransportChecksum(std::span(b).first(20), tun::kProtoTCP, t.first(20 + o.size()),
                                           t.subspan(20 + o.size())));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  korrin::common::clock::FakeClock clock;
  CheckingTun dev;
  Handler handler;
  tun::StackOptions so;
  so.handler = &handler;
  so.clock = &clock;
  auto stack = tun::Stack::NewStack(korrin::common::context::Background(), dev, so);
  tun::EnableTCP(*stack);
  const std::uint32_t app_isn = 1000;
  std::size_t at = 1;
  // At most 40 option bytes, since a TCP header cannot exceed 60.
  const std::size_t syn_len = std::min<std::size_t>({data[0] % 41u, size - at});
  Bytes p = Packet(app_isn, 0, tun::kTCPSyn, 65535, std::span(data + at, syn_len), {});
  at += syn_len;
  stack->Input(p);
  // A record: step, flags, seq offset (2), ack offset (2), window (2),
  // option length, payload length (2), then the option and payload bytes.
  while (at + 11 <= size) {
    const std::uint8_t* r = data + at;
    at += 11;
    // The top bit enables the step and the low six bits count tenths of a second: 0x85 advances
    // 500 ms, and the longest step is 6.3 s.
    if (r[0] & 0x80) clock.Advance(std::chrono::milliseconds(100) * (r[0] & 0x3f));
    // Signed, so segments also land before the expected point: 0xffff is -1, which gives sequence
    // number 1000, the SYN's own.
    const auto seq_off = static_cast<std::int16_t>(r[2] << 8 | r[3]);
    const auto ack_off = static_cast<std::int16_t>(r[4] << 8 | r[5]);
    const std::size_t ol = std::min<std::size_t>({std::size_t{r[8]} % 41u, size - at});
    std::span<const std::uint8_t> opts(data + at, ol);
    at += ol;
    const std::size_t pl = std::min<std::size_t>({std::size_t{r[9]} << 8 | r[10], 1400, size - at});
    std::span<const std::uint8_t> payload(data + at, pl);
    at += pl;
    std::uint32_t isn;
    {
      tivane::platform::sync::MutexLock lk(dev.mu);
      // Read again for each record because a SYN-ACK may arrive at any time; until one does, isn
      // is 0 and acknowledgements centre on 1.
      isn = dev.isn;
    }
    p = Packet(app_isn + 1 + static_cast<std::uint32_t>(seq_off), isn + 1 + static_cast<std::uint32_t>(ack_off),
               r[1], static_cast<std::uint16_t>(r[6] << 8 | r[7]), opts, payload);
    stack->Input(p);
  }
  stack->Close();
  return 0;
}
