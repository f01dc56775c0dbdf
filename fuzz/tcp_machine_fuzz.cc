// The TCP endpoint's machine under any sequence of events at any times:
// segments near both sequence spaces (with SACK blocks about what is in
// flight), ticks of a pending timer, closes, resets, reads, a write whose
// sends interleave with the rest, and ICMP reports. After every event:
// snd_una is at or before snd_nxt and no further than what was queued; new
// data never goes beyond the peer's window, retransmissions stay within what
// is outstanding; no segment offers more window than the receive buffer has
// and the buffer never holds more than that; only legal moves between
// states, chained; CLOSED exactly with an error; an acknowledgement owed
// (delayed for an answer or our FIN to carry it) is never forgotten: the
// timer is pending or the sending writer will send it.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "proxy/tun/tcp_machine.h"

namespace tun = korrin::proxy::tun;
using namespace std::chrono_literals;

namespace {

class Input {
 public:
  Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool empty() const { return at_ >= n_; }
  std::uint8_t u8() { return at_ < n_ ? d_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, n_ - std::min(at_, n_));
    std::span<const std::uint8_t> r(d_ + at_, n);
    at_ += n;
    return r;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_, at_ = 0;
};

const std::vector<std::uint8_t>& Zeros() {
  static const std::vector<std::uint8_t> z(4096, 'z');
  return z;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Run {
  tun::TCPMachine m;
  tun::TCPConfig cfg;
  std::uint64_t queued = 0;  // bytes ever given to writes

  // What holds after every event; before: the state and snd_una it came from.
  void After(const tun::TCPActions& a, tun::TCPState before, std::uint32_t una_before) {
    tun::TCPState at = before;
    for (auto [from, to] : a.moves) {
      Check(from == at && tun::TCPLegal(from, to));
      at = to;
    }
    Check(at == m.state());
    Check((m.state() == tun::TCPState::kClosed) == (m.err() != nullptr));
    const std::uint32_t out = m.snd_nxt() - m.snd_una();
    Check(tun::SeqAtOrAfter(m.snd_nxt(), m.snd_una()));
    Check(out <= queued + 2);  // the SYN and the FIN count one each
    Check(m.rcv_len() >= 0 && m.rcv_len() <= cfg.window);
    if (!m.err() && m.established() && m.rcv_nxt() != m.rcv_acked())
      Check(m.pending() || m.sending());
    for (const tun::TCPOut& o : a.out) {
      const int shift = (o.flags & tun::kTCPSyn) ? 0 : m.negotiated().rcv_shift;
      Check((std::uint64_t{o.window} << shift) <= static_cast<std::uint64_t>(cfg.window));
      if (!o.payload.empty()) {
        Check(o.payload.size() <= static_cast<std::size_t>(cfg.own_mss));
        Check(tun::SeqAtOrAfter(o.seq, una_before));
        Check(!tun::SeqAfter(o.seq + static_cast<std::uint32_t>(o.payload.size()), m.snd_nxt()));
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t setup = in.u8();
  tun::TCPConfig cfg;
  cfg.ip_size = (setup & 1) ? 40 : 20;
  cfg.own_mss = static_cast<std::int64_t>(1500 - cfg.ip_size - 20);
  cfg.window = (setup & 2) ? tun::kLargeWindow : tun::kDefaultWindow;
  cfg.allow_stamps = cfg.verify = (setup & 4) != 0;
  cfg.segmenter = (setup & 8) != 0;
  const bool active = (setup & 16) != 0;
  korrin::common::clock::TimePoint now{std::chrono::seconds(1000)};
  const std::uint32_t isn = 0xfffff000u + in.u8();  // near the wrap

  tun::TCPSegment syn;
  syn.flags = tun::kTCPSyn;
  syn.seq = 0x7ffffff0u;
  syn.window = in.u16();
  syn.options = in.bytes(in.u8() % 41);
  Run r{active ? tun::TCPMachine::Dial(cfg, isn, now) : tun::TCPMachine::Accept(cfg, syn, isn, now),
        cfg};
  r.After(r.m.Open(), active ? tun::TCPState::kSynSent : tun::TCPState::kSynReceived, isn);
  std::optional<std::uint32_t> write_end;  // a write under way
  bool in_flight = false;                  // its segment is with the device
  std::uint32_t peer = syn.seq + 1;        // the peer's next number, as it believes

  while (!in.empty()) {
    const std::uint8_t op = in.u8();
    now += std::chrono::milliseconds(in.u8());
    const tun::TCPState before = r.m.state();
    const std::uint32_t una = r.m.snd_una();
    switch (op % 10) {
      case 0:
      case 1: {  // a segment
        tun::TCPSegment s;
        const std::uint8_t how = in.u8();
        s.flags = in.u8() & 0x1f;
        const auto seq_off = static_cast<std::int16_t>(in.u16());
        const auto ack_off = static_cast<std::int16_t>(in.u16());
        s.seq = ((how & 1) ? r.m.rcv_nxt() : peer) + static_cast<std::uint32_t>(seq_off);
        s.ack = r.m.snd_una() + static_cast<std::uint32_t>(ack_off);
        if (how & 2) s.ack = r.m.snd_nxt();
        s.window = in.u16();
        std::uint8_t sack[36] = {1, 1, 5};
        if (how & 4) {
          // Blocks about what is in flight: a start and a length each.
          const std::size_t n = 1 + in.u8() % 4;
          sack[3] = static_cast<std::uint8_t>(2 + 8 * n);
          for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t left = r.m.snd_una() + in.u16();
            tun::Put32(sack, 4 + 8 * i, left);
            tun::Put32(sack, 8 + 8 * i, left + in.u16());
          }
          s.options = std::span(sack).first(4 + 8 * n);
        } else {
          s.options = in.bytes(in.u8() % 41);
        }
        s.payload = std::span(Zeros()).first(in.u16() % (Zeros().size() + 1));
        if ((s.flags & tun::kTCPSyn) && !(s.flags & tun::kTCPAck)) peer = s.seq + 1;
        r.After(r.m.Step(s, now), before, una);
        break;
      }
      case 2:  // the timer fires, only when it is pending
        if (r.m.pending()) {
          now += std::chrono::milliseconds(100) * (1 + in.u8() % 4);
          r.After(r.m.Tick(now), before, una);
        }
        break;
      case 3:  // the handler closes, and it only has established connections
        if (r.m.established()) r.After((op & 0x10) ? r.m.CloseWrite() : r.m.Close(), before, una);
        break;
      case 4:
        r.After(r.m.Reset(), before, una);
        break;
      case 5: {  // the reader takes some of what is buffered
        const std::int32_t have = r.m.rcv_len();
        if (have > 0) r.After(r.m.Taken(1 + in.u16() % have), before, una);
        break;
      }
      case 6:  // a write begins
        if (!write_end && r.m.Writable() && r.m.established()) {
          korrin::common::buf::MultiBuffer mb;
          const std::size_t n = in.u16() % 20000;
          for (std::size_t left = n; left > 0;) {
            const std::size_t piece = std::min<std::size_t>(left, 1 + in.u8() * 16);
            korrin::common::buf::MergeBytes(
                mb, std::span(Zeros()).first(std::min(piece, Zeros().size())));
            left -= std::min(piece, Zeros().size());
          }
          r.queued += n;
          write_end = r.m.Queue(mb);
        }
        break;
      case 7: {  // the write goes on: its next segment, a wait, or its end
        if (!write_end || in_flight) break;
        if (r.m.blocked()) r.m.Unblocked();
        const std::uint32_t eff = std::min(r.m.snd_wnd(), static_cast<std::uint32_t>(cfg.window));
        const tun::TCPActions& a = r.m.Next(*write_end, now);
        if (a.send) {
          in_flight = true;
          Check(a.send->len <=
                (cfg.segmenter ? tun::kMaxSegment : static_cast<std::size_t>(r.m.mss())));
          Check(r.m.snd_nxt() - r.m.snd_una() <= eff);  // never beyond the peer's window
          Check(a.send->head.seq + a.send->len == r.m.snd_nxt());
        } else if (!a.wait) {
          const korrin::error e = r.m.Finish();
          Check((e != nullptr) == (r.m.err() != nullptr));
          write_end.reset();
        }
        r.After(a, before, una);
        break;
      }
      case 8:  // its segment is out
        if (in_flight) {
          in_flight = false;
          r.After(r.m.Sent(), before, una);
        }
        break;
      case 9: {  // an ICMP report quoting a sequence number
        const std::uint32_t seq = r.m.snd_una() + in.u16();
        if (op & 0x10) {
          r.After(r.m.Shrink(seq, in.u16(), now), before, una);
        } else {
          r.After(r.m.Unreachable(op & 0x20 ? r.m.snd_una() : seq), before, una);
        }
        break;
      }
    }
  }
  if (in_flight) r.m.Sent();
  if (write_end) (void)r.m.Finish();
  return 0;
}
