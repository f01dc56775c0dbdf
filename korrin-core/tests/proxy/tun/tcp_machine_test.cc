// The endpoint's machine on its own: events in, actions out, no lock, device
// or clock. Each state is reached by the events that lead there.
#include "proxy/tun/tcp_machine.h"

#include <gtest/gtest.h>

#include <vector>

namespace korrin::proxy::tun::tcp_machine_test {

using namespace std::chrono_literals;
using Timer = TCPActions::Timer;
using S = TCPState;

// The peer's SYN is 1000, ours 5000: the first bytes are 1001 and 5001.
constexpr std::uint32_t kPeer = 1000, kOurs = 5000;
// A quarter of this is 65536 and half is 131072, the two thresholds the acknowledgement cases
// below are built around. It must stay constexpr: sums such as 1001 + kWindow initialize unsigned
// fields inside braces, which compiles without a narrowing error just because they are constants.
constexpr std::int32_t kWindow = 262144;
const common::clock::TimePoint kT0{std::chrono::seconds(100)};
// Later than every step In() takes, the last of which is at kT0 + 150ms, so time never runs
// backwards for a machine it returns.
const common::clock::TimePoint kLater = kT0 + std::chrono::seconds(1);

// Payload bytes for segments and writes. The vector is static and never changes, so spans into it
// stay valid for the whole run. Its size has to cover the largest payload asked for, kWindow / 4 =
// 65536; raising kWindow means raising this too.
const std::vector<std::uint8_t>& Zeros() {
  static const std::vector<std::uint8_t> z(70000, 0);
  return z;
}

TCPConfig Config() {
  TCPConfig c;
  c.own_mss = 1460;
  c.ip_size = 20;
  c.window = kWindow;
  return c;
}

// MSS 1460 and SACK-permitted, no scaling.
const std::uint8_t kSynOptions[] = {2, 4, 0x05, 0xb4, 4, 2};

// The segment borrows its payload and options instead of owning them, so whatever is passed as
// options has to outlive its use. A payload above the size of Zeros() is undefined behaviour,
// since first() does not check.
TCPSegment Seg(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::size_t payload = 0,
               std::uint16_t window = 65535, std::span<const std::uint8_t> options = {}) {
  TCPSegment s;
  s.flags = flags;
  s.seq = seq;
  s.ack = ack;
  s.window = window;
  s.options = options;
  s.payload = std::span(Zeros()).first(payload);
  return s;
}

// A machine in the given state, reached the way a connection gets there.
TCPMachine In(S state) {
  // Returns before any tick, so the timer for the SYN is still pending and the three ticks to a
  // retransmission count from zero.
  if (state == S::kSynSent) {
    TCPMachine m = TCPMachine::Dial(Config(), kOurs, kT0);
    m.Open();
    return m;
  }
  // The SYN takes number 1000, so the peer's first byte is 1001. Our SYN-ACK takes 5000 in the
  // same way, which is why the handshake is completed by an ACK of 5001.
  TCPMachine m =
      TCPMachine::Accept(Config(), Seg(kTCPSyn, kPeer, 0, 0, 65535, kSynOptions), kOurs, kT0);
  m.Open();
  if (state == S::kSynReceived) return m;
  m.Step(Seg(kTCPAck, kPeer + 1, kOurs + 1), kT0 + 10ms);
  // With the timer idle, a later step that needs it has to report kArm. Without this tick the step
  // would report kNone, as the SYN-RECEIVED case with data does, because a pending timer is not
  // armed twice.
  m.Tick(kT0 + 100ms);  // the timer the SYN-ACK armed, now idle
  switch (state) {
    case S::kCloseWait:
      m.Step(Seg(kTCPFin | kTCPAck, kPeer + 1, kOurs + 1), kT0 + 150ms);
      break;
    case S::kLastAck:
      // The order decides the state: the peer's FIN first and then Close gives LAST-ACK, while
      // Close first and then the FIN gives CLOSING below.
      m.Step(Seg(kTCPFin | kTCPAck, kPeer + 1, kOurs + 1), kT0 + 150ms);
      m.Close();
      break;
    case S::kFinWait1:
      m.Close();
      break;
    case S::kFinWait2:
      m.Close();
      // Our FIN took number 5001, so 5002 is the ACK that covers it.
      m.Step(Seg(kTCPAck, kPeer + 1, kOurs + 2), kT0 + 150ms);
      break;
    case S::kClosing:
      m.Close();
      // The ACK stays at 5001, short of our FIN. With 5002 the same segment would end the
      // connection instead of leaving it in CLOSING.
      m.Step(Seg(kTCPFin | kTCPAck, kPeer + 1, kOurs + 1), kT0 + 150ms);
      break;
    case S::kClosed:
      // The RST has to carry exactly the next expected number, 1001; one at 1000 is ignored in
      // ESTABLISHED.
      m.Step(Seg(kTCPRst, kPeer + 1, 0), kT0 + 150ms);
      break;
    // ESTABLISHED needs no further step. A state without a branch here would also come back as
    // ESTABLISHED, which the state check at the start of the table test catches.
    default:
      break;
  }
  return m;
}

// The part of a sent segment that most cases compare. Payload, window and options are left out, so
// a test that cares about those reads the actions directly.
struct Out {
  std::uint8_t flags;
  std::uint32_t seq, ack;
  friend bool operator==(const Out&, const Out&) = default;
};
// Lets gtest print a mismatch in readable form. The flags are widened to int because a uint8_t
// would be streamed as a character.
std::ostream& operator<<(std::ostream& os, const Out& o) {
  return os << "{flags " << int{o.flags} << " seq " << o.seq << " ack " << o.ack << "}";
}
std::vector<Out> Outs(const TCPActions& a) {
  std::vector<Out> r;
  for (const TCPOut& o : a.out) r.push_back({o.flags, o.seq, o.ack});
  return r;
}
// Counts the bytes a step hands to the reader: the segment's own data plus any held buffers it
// released. The second member of a held pair is an offset to where the unread bytes start, so it
// is subtracted from the buffer's size.
std::size_t Readable(const TCPActions& a) {
  std::size_t n = a.data ? a.data->len : 0;
  for (auto& [bytes, from] : a.held) n += bytes.size() - from;
  return n;
}

Out O(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack) { return {flags, seq, ack}; }
// Called without arguments it gives an empty vector, which in the tables means that the step must
// send nothing.
template <class... Os>
std::vector<Out> Sends(Os... os) {
  return {os...};
}

// These are constexpr so that R | A, which has type int, can still initialize a uint8_t inside
// braces; with a plain variable that would be a narrowing error.
constexpr std::uint8_t A = kTCPAck, F = kTCPFin, R = kTCPRst, Y = kTCPSyn;

// Every row starts from a fresh machine and applies one segment. The numbers follow from kPeer and
// kOurs, and a FIN takes one number like a byte: after Close we send from 5002, and after the
// peer's FIN we expect 1002. In the row cut to the window, data starts at 1001 + kWindow - 10, so
// 10 of its 100 bytes fit; they still lie past a gap, so nothing is readable and the ACK repeats
// 1001.
TEST(TCPMachine, EachStateAnswersEachSegment) {
  // What a step that ends nothing reports. The rows hold a reference to it, so it has to be
  // declared before them and outlive them.
  const error none;
  struct Case {
    const char* name;
    S from;
    std::uint8_t flags;
    std::uint32_t seq, ack;
    std::size_t payload;
    std::vector<Out> out;
    // kNone means the step leaves the timer as it was, not that no timer is running: in
    // SYN-RECEIVED and SYN-SENT one is still pending.
    Timer timer;
    std::size_t readable;
    const error& err;
    S to;
    // False when the segment goes back to the stack. A bare SYN in FIN-WAIT-1 does both: it ends
    // this connection with a reset error and returns the SYN, so that a new one can be opened from
    // it.
    bool handled = true;
  } cases[] = {
      // SYN-RECEIVED: the SYN-ACK is out, nothing acknowledged it yet.
      {"final ACK completes the handshake", S::kSynReceived, A, 1001, 5001, 0, Sends(),
       Timer::kNone, 0, none, S::kEstablished},
      {"final ACK with data is read and acknowledged later", S::kSynReceived, A, 1001, 5001, 100,
       Sends(), Timer::kNone, 100, none, S::kEstablished},
      {"final ACK with a wrong number is ignored", S::kSynReceived, A, 1001, 5002, 0, Sends(),
       Timer::kNone, 0, none, S::kSynReceived},
      {"a repeated SYN gets the SYN-ACK again", S::kSynReceived, Y, 1000, 0, 0,
       Sends(O(Y | A, 5000, 1001)), Timer::kNone, 0, none, S::kSynReceived},
      {"another SYN gets a challenge ACK", S::kSynReceived, Y, 3000, 0, 0, Sends(O(A, 5001, 1001)),
       Timer::kNone, 0, none, S::kSynReceived},
      {"RST within the window ends it", S::kSynReceived, R, 1001 + 1000, 0, 0, Sends(),
       Timer::kStop, 0, ErrConnectionReset(), S::kClosed},
      {"RST beyond the window is ignored", S::kSynReceived, R, 1001 + kWindow + 1, 0, 0, Sends(),
       Timer::kNone, 0, none, S::kSynReceived},
      {"a FIN without ACK is ignored", S::kSynReceived, F, 1001, 0, 0, Sends(), Timer::kNone, 0,
       none, S::kSynReceived},

      // SYN-SENT: our SYN is out, the timer pending.
      {"the SYN-ACK establishes and is acknowledged", S::kSynSent, Y | A, 1000, 5001, 0,
       Sends(O(A, 5001, 1001)), Timer::kNone, 0, none, S::kEstablished},
      {"the SYN-ACK's payload is not taken", S::kSynSent, Y | A, 1000, 5001, 50,
       Sends(O(A, 5001, 1001)), Timer::kNone, 0, none, S::kEstablished},
      {"RST for our SYN refuses", S::kSynSent, R | A, 0, 5001, 0, Sends(), Timer::kStop, 0,
       ErrConnectionRefused(), S::kClosed},
      {"an ACK for another SYN goes back to the stack", S::kSynSent, A, 1000, 4000, 0, Sends(),
       Timer::kNone, 0, none, S::kSynSent, false},
      {"a RST for another SYN is swallowed", S::kSynSent, R | A, 1000, 4000, 0, Sends(),
       Timer::kNone, 0, none, S::kSynSent},
      {"a segment without ACK is ignored", S::kSynSent, Y, 1000, 0, 0, Sends(), Timer::kNone, 0,
       none, S::kSynSent},

      // ESTABLISHED, nothing outstanding either way.
      {"in-order data waits for the tick to be acknowledged", S::kEstablished, A, 1001, 5001, 100,
       Sends(), Timer::kArm, 100, none, S::kEstablished},
      {"a quarter window of data is acknowledged at once", S::kEstablished, A, 1001, 5001,
       kWindow / 4, Sends(O(A, 5001, 1001 + kWindow / 4)), Timer::kNone, kWindow / 4, none,
       S::kEstablished},
      {"out-of-order data is held and acknowledged at once", S::kEstablished, A, 1101, 5001, 100,
       Sends(O(A, 5001, 1001)), Timer::kNone, 0, none, S::kEstablished},
      {"an old duplicate is acknowledged", S::kEstablished, A, 901, 5001, 100,
       Sends(O(A, 5001, 1001)), Timer::kNone, 0, none, S::kEstablished},
      {"data beyond the window is cut to it", S::kEstablished, A, 1001 + kWindow - 10, 5001, 100,
       Sends(O(A, 5001, 1001)), Timer::kNone, 0, none, S::kEstablished},
      {"the peer's FIN waits a tick for ours to acknowledge it", S::kEstablished, F | A, 1001, 5001,
       0, Sends(), Timer::kArm, 0, none, S::kCloseWait},
      {"data with the peer's FIN waits the same", S::kEstablished, F | A, 1001, 5001, 10, Sends(),
       Timer::kArm, 10, none, S::kCloseWait},
      {"RST at the next number ends it", S::kEstablished, R, 1001, 0, 0, Sends(), Timer::kStop, 0,
       ErrConnectionReset(), S::kClosed},
      {"RST before the next number is ignored", S::kEstablished, R, 1000, 0, 0, Sends(),
       Timer::kNone, 0, none, S::kEstablished},
      {"a SYN gets a challenge ACK", S::kEstablished, Y, 7000, 0, 0, Sends(O(A, 5001, 1001)),
       Timer::kNone, 0, none, S::kEstablished},
      {"an ACK beyond what we sent is ignored", S::kEstablished, A, 1001, 6000, 0, Sends(),
       Timer::kNone, 0, none, S::kEstablished},
      {"a segment without flags is ignored", S::kEstablished, 0, 1001, 0, 10, Sends(), Timer::kNone,
       0, none, S::kEstablished},

      // CLOSE-WAIT: the peer finished.
      {"data after the peer's FIN is only acknowledged", S::kCloseWait, A, 1002, 5001, 10,
       Sends(O(A, 5001, 1002)), Timer::kNone, 0, none, S::kCloseWait},
      {"RST on the FIN's number ends it", S::kCloseWait, R, 1001, 0, 0, Sends(), Timer::kStop, 0,
       ErrConnectionReset(), S::kClosed},

      // LAST-ACK: both FINs sent, ours unacknowledged.
      {"the ACK of our FIN ends it", S::kLastAck, A, 1002, 5002, 0, Sends(), Timer::kStop, 0,
       io::ErrClosedPipe(), S::kClosed},
      {"an ACK short of our FIN waits", S::kLastAck, A, 1002, 5001, 0, Sends(), Timer::kNone, 0,
       none, S::kLastAck},

      // FIN-WAIT-1: Close sent our FIN.
      {"the ACK of our FIN", S::kFinWait1, A, 1001, 5002, 0, Sends(), Timer::kNone, 0, none,
       S::kFinWait2},
      {"the peer's FIN before our FIN's ACK", S::kFinWait1, F | A, 1001, 5001, 0,
       Sends(O(A, 5002, 1002)), Timer::kNone, 0, none, S::kClosing},
      {"the peer's FIN with our FIN's ACK ends it", S::kFinWait1, F | A, 1001, 5002, 0,
       Sends(O(A, 5002, 1002)), Timer::kStop, 0, io::ErrClosedPipe(), S::kClosed},
      {"data after Close resets", S::kFinWait1, A, 1001, 5001, 10, Sends(O(R | A, 5002, 1001)),
       Timer::kStop, 0, io::ErrClosedPipe(), S::kClosed},
      {"a bare SYN after Close opens anew", S::kFinWait1, Y, 9000, 0, 0, Sends(), Timer::kStop, 0,
       ErrConnectionReset(), S::kClosed, false},

      // FIN-WAIT-2: our FIN acknowledged.
      {"the peer's FIN ends it", S::kFinWait2, F | A, 1001, 5002, 0, Sends(O(A, 5002, 1002)),
       Timer::kStop, 0, io::ErrClosedPipe(), S::kClosed},

      // CLOSING: both FINs sent, ours unacknowledged.
      {"the ACK of our FIN ends it", S::kClosing, A, 1002, 5002, 0, Sends(), Timer::kStop, 0,
       io::ErrClosedPipe(), S::kClosed},

      // CLOSED.
      {"a bare SYN goes back to the stack", S::kClosed, Y, 9000, 0, 0, Sends(), Timer::kNone, 0,
       none, S::kClosed, false},
      {"anything else is swallowed", S::kClosed, A, 1001, 5001, 10, Sends(), Timer::kNone, 0, none,
       S::kClosed},
  };
  for (const Case& c : cases) {
    // The state is part of the trace because row names repeat: "the ACK of our FIN ends it"
    // appears under both LAST-ACK and CLOSING.
    SCOPED_TRACE(std::string(TCPStateName(c.from)) + ": " + c.name);
    TCPMachine m = In(c.from);
    // Checks that In() reached the state the row is about. A failure here leaves the whole test,
    // so the rows after it are not run.
    ASSERT_STREQ(TCPStateName(m.state()), TCPStateName(c.from));
    const TCPActions& a = m.Step(Seg(c.flags, c.seq, c.ack, c.payload), kLater);
    EXPECT_EQ(Outs(a), c.out);
    EXPECT_EQ(a.timer, c.timer);
    EXPECT_EQ(Readable(a), c.readable);
    EXPECT_EQ(a.ended, c.err);
    EXPECT_STREQ(TCPStateName(m.state()), TCPStateName(c.to));
    EXPECT_EQ(a.handled, c.handled);
    // The final state shows just where the step ended, so each transition recorded on the way is
    // checked as well.
    for (auto [from, to] : a.moves) EXPECT_TRUE(TCPLegal(from, to));
    // Derived from the row instead of listed in it: accepted marks the step that completes an
    // inbound handshake, connected the one that completes a dial. In every other row both have to
    // be false.
    EXPECT_EQ(a.accepted, c.from == S::kSynReceived && c.to == S::kEstablished);
    EXPECT_EQ(a.connected, c.from == S::kSynSent && c.to == S::kEstablished);
  }
}

// The held run and the late segment that fills the gap: everything is read
// at once, in order, and acknowledged at once.
TEST(TCPMachine, GapFilledReleasesHeldBytes) {
  TCPMachine m = In(S::kEstablished);
  // Bytes 1001 to 1100 are missing, so this segment is held and the ACK sent at once still names
  // 1001.
  const TCPActions& held = m.Step(Seg(A, 1101, 5001, 100), kLater);
  ASSERT_EQ(held.out.size(), 1u);
  // NOP, NOP, SACK with one block: 1101-1201.
  const std::vector<std::uint8_t> sack = {1, 1, 5, 10, 0, 0, 4, 0x4d, 0, 0, 4, 0xb1};
  // The block's edges are 0x044d = 1101 and 0x04b1 = 1201, the right one being the number after
  // the last held byte. The option is 2 + 8 = 10 bytes long, and the two NOPs bring it to 12, a
  // multiple of four as TCP options need.
  EXPECT_EQ(std::vector<std::uint8_t>(held.out[0].extra().begin(), held.out[0].extra().end()),
            sack);
  // The ACK jumps to 1201 = 1001 + 100 + 100, covering the late segment and the held run together.
  const TCPActions& a = m.Step(Seg(A, 1001, 5001, 100), kLater + 10ms);
  EXPECT_EQ(Outs(a), (std::vector<Out>{{A, 5001, 1201}}));
  // The late segment's own bytes arrive in data and the run released behind it in held, so the
  // reader takes data first to keep the order.
  ASSERT_TRUE(a.data);
  EXPECT_EQ(a.data->len, 100u);
  ASSERT_EQ(a.held.size(), 1u);
  EXPECT_EQ(a.held[0].first.size() - a.held[0].second, 100u);
  EXPECT_EQ(m.held(), 0u);
  // Nothing has been reported as Taken, so the received length stands at both segments' 200 bytes.
  EXPECT_EQ(m.rcv_len(), 200);
}

// What the timer does in each state where it matters.
TEST(TCPMachine, TicksInEachState) {
  const error none;
  struct Case {
    const char* name;
    S from;
    // Ticks counted from where In() leaves the machine. Its own tick comes before Close, so it
    // does not count towards the three that resend the FIN.
    int ticks;  // the last one is checked
    std::vector<Out> out;
    Timer timer;
    const error& err;
    S to;
  } cases[] = {
      {"the SYN-ACK again after three ticks", S::kSynReceived, 3, Sends(O(Y | A, 5000, 1001)),
       Timer::kArm, none, S::kSynReceived},
      {"no SYN-ACK after two", S::kSynReceived, 2, {}, Timer::kArm, none, S::kSynReceived},
      {"the SYN again after three ticks", S::kSynSent, 3, Sends(O(Y, 5000, 0)), Timer::kArm, none,
       S::kSynSent},
      {"our FIN again after three ticks", S::kFinWait1, 3, Sends(O(F | A, 5001, 1001)), Timer::kArm,
       none, S::kFinWait1},
      {"the linger starts once our FIN is acknowledged", S::kFinWait2, 1, Sends(), Timer::kArm,
       none, S::kFinWait2},
      {"the linger ends with a reset", S::kFinWait2, 2, Sends(O(R | A, 5002, 1001)), Timer::kStop,
       io::ErrClosedPipe(), S::kClosed},
      {"nothing to do leaves the timer idle", S::kEstablished, 1, Sends(), Timer::kNone, none,
       S::kEstablished},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(TCPStateName(c.from)) + ": " + c.name);
    TCPMachine m = In(c.from);
    common::clock::TimePoint now = kLater;
    // The earlier ticks' actions are dropped. With ticks = 3 two run here and the third is checked
    // below; with ticks = 1 the loop does not run.
    for (int i = 1; i < c.ticks; ++i) m.Tick(now += 100ms);
    const TCPActions& a = m.Tick(now += 100ms);
    EXPECT_EQ(Outs(a), c.out);
    EXPECT_EQ(a.timer, c.timer);
    // The delay is compared only when the timer is armed. In FIN-WAIT-2 the first tick arms it for
    // the linger instead of the usual interval, and the next tick sends the reset from 5002, after
    // our FIN.
    if (c.timer == Timer::kArm) {
      EXPECT_EQ(a.delay, c.from == S::kFinWait2 ? kLinger : kTick);
    }
    EXPECT_EQ(a.ended, c.err);
    EXPECT_STREQ(TCPStateName(m.state()), TCPStateName(c.to));
  }
}

// When the acknowledgement of what the peer sent leaves: with our answer
// or our FIN when either comes within the tick, on its own when none does,
// and at once when two full segments or the peer's window wait for it.
TEST(TCPMachine, AcknowledgementRidesOnWhatFollows) {
  // kData and kFin come from the peer, kTake is the reader, kAnswer and kCloseWrite are the
  // writer, and kTick is the timer.
  enum class Ev { kData, kFin, kTake, kAnswer, kCloseWrite, kTick };
  struct Event {
    Ev ev;
    std::size_t n;         // bytes of data
    std::vector<Out> out;  // every segment it sends, the answer's included
  };
  constexpr std::uint8_t P = kTCPPsh;
  // The numbers add up along a row. In the one where our FIN carries the ACK, 100 bytes and a FIN
  // from the peer make 1001 + 100 + 1 = 1102, and our 200-byte answer puts our FIN at 5201. In the
  // window row three quarters lie unread, leaving 65536 of 262144 free, less than half, so reading
  // as little as 100 bytes sends an update.
  const struct {
    const char* name;
    std::vector<Event> events;
  } cases[] = {
      {"the answer carries the request's ACK",
       {{Ev::kData, 100, {}},
        {Ev::kTake, 100, {}},
        {Ev::kAnswer, 200, Sends(O(P | A, 5001, 1101))},
        {Ev::kTick, 0, {}}}},
      {"no answer: the tick acknowledges",
       {{Ev::kData, 100, {}}, {Ev::kTake, 100, {}}, {Ev::kTick, 0, Sends(O(A, 5001, 1101))}}},
      {"a second segment is acknowledged at once",
       {{Ev::kData, 100, {}}, {Ev::kData, 100, Sends(O(A, 5001, 1201))}, {Ev::kTake, 200, {}}}},
      {"a lone segment of more than a full one is acknowledged when read",
       {{Ev::kData, 2000, {}}, {Ev::kTake, 2000, Sends(O(A, 5001, 3001))}}},
      {"a read that reopens a window below half updates it at once",
       {{Ev::kData, kWindow / 4, Sends(O(A, 5001, 1001 + kWindow / 4))},
        {Ev::kData, kWindow / 4, Sends(O(A, 5001, 1001 + kWindow / 2))},
        {Ev::kData, kWindow / 4, Sends(O(A, 5001, 1001 + 3 * (kWindow / 4)))},
        {Ev::kTake, 100, Sends(O(A, 5001, 1001 + 3 * (kWindow / 4)))}}},
      {"our FIN carries the ACK of the peer's",
       {{Ev::kData, 100, {}},
        {Ev::kTake, 100, {}},
        {Ev::kAnswer, 200, Sends(O(P | A, 5001, 1101))},
        {Ev::kFin, 0, {}},
        {Ev::kCloseWrite, 0, Sends(O(F | A, 5201, 1102))}}},
      {"the peer's FIN after data not yet acknowledged is acknowledged at once",
       {{Ev::kData, 100, {}}, {Ev::kFin, 0, Sends(O(A, 5001, 1102))}}},
      {"the peer's FIN alone: the tick acknowledges it",
       {{Ev::kFin, 0, {}}, {Ev::kTick, 0, Sends(O(A, 5001, 1002))}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCPMachine m = In(S::kEstablished);
    common::clock::TimePoint now = kLater;
    for (const Event& e : c.events) {
      // The position comes from pointer arithmetic, counted from one, so e has to stay a reference
      // into the vector and not become a copy.
      SCOPED_TRACE("event " + std::to_string(&e - c.events.data() + 1));
      // A millisecond per event keeps a row well inside one 100ms tick, so an ACK can be delayed
      // until a kTick event asks for it.
      now += 1ms;
      std::vector<Out> out;
      switch (e.ev) {
        case Ev::kData:
        case Ev::kFin: {
          const std::uint8_t f = e.ev == Ev::kFin ? (F | A) : A;
          // The numbers are taken from the machine itself, so the segment is always in order and
          // acknowledges everything sent so far; after a 200-byte answer that is 5201.
          out = Outs(m.Step(Seg(f, m.rcv_nxt(), m.snd_nxt(), e.n), now));
          break;
        }
        case Ev::kTake:
          out = Outs(m.Taken(static_cast<std::int32_t>(e.n)));
          break;
        case Ev::kAnswer: {
          common::buf::MultiBuffer mb;
          common::buf::MergeBytes(mb, std::span(Zeros()).first(e.n));
          // Queue returns the number just after the write's last byte, here 5001 + 200 = 5201, and
          // Next is asked to send up to it.
          const std::uint32_t end = m.Queue(mb);
          const TCPActions& a = m.Next(end, now);
          ASSERT_TRUE(a.send);
          out = Outs(a);
          // The data segment is kept apart from the bare segments in out, so its header is added
          // by hand. A separate ACK sent beside the answer would then show up as an extra entry
          // and fail the row.
          out.push_back({a.send->head.flags, a.send->head.seq, a.send->head.ack});
          const auto sent = Outs(m.Sent());
          out.insert(out.end(), sent.begin(), sent.end());
          // The answer fits in one segment, so a second Next has nothing to send, and Finish
          // reports the write's success as a null error.
          EXPECT_FALSE(m.Next(end, now).send);
          EXPECT_EQ(m.Finish(), nullptr);
          break;
        }
        case Ev::kCloseWrite:
          out = Outs(m.CloseWrite());
          break;
        case Ev::kTick:
          // The tick that was armed; the first of the connection's is behind it.
          EXPECT_TRUE(m.pending());
          // In() left the timer idle, so the one pending here was armed by an earlier event of the
          // row.
          out = Outs(m.Tick(now += 100ms));
          break;
      }
      // Compared after every event, so an ACK that leaves too early fails at the event that sent
      // it and not at the end of the row.
      EXPECT_EQ(out, e.out);
    }
  }
}

// A retransmission of the last data carries the FIN on its segment.
TEST(TCPMachine, RetransmittedFinRidesOnTheLastData) {
  TCPMachine m = In(S::kEstablished);
  common::buf::MultiBuffer mb;
  // One full segment and a short one: 5001 to 6460, then 300 bytes from 6461.
  common::buf::MergeBytes(mb, std::span(Zeros()).first(1460 + 300));
  const std::uint32_t end = m.Queue(mb);
  while (m.Next(end, kLater).send) m.Sent();
  EXPECT_EQ(m.Finish(), nullptr);
  // All the data has already gone, so the FIN leaves on its own at 5001 + 1760 = 6761.
  EXPECT_EQ(Outs(m.CloseWrite()), Sends(O(F | A, 5001 + 1760, 1001)));
  common::clock::TimePoint now = kLater;
  // Two ticks pass without a check; the third is the timeout that resends.
  m.Tick(now += 100ms);
  m.Tick(now += 100ms);
  const TCPActions& a = m.Tick(now += 100ms);
  // After a timeout cwnd is one segment: the first goes; its ACK lets the
  // second, with the FIN, go.
  EXPECT_EQ(Outs(a), Sends(O(A, 5001, 1001)));
  // This ACK of 6461 covers the first segment, leaving the last 300 bytes and the FIN outstanding.
  const TCPActions& b = m.Step(Seg(A, 1001, 5001 + 1460), now + 1ms);
  EXPECT_EQ(Outs(b), Sends(O(F | A, 5001 + 1460, 1001)));
  ASSERT_EQ(b.out.size(), 1u);
  // The FIN takes a number but no payload byte, so the size is that of the data alone.
  EXPECT_EQ(b.out[0].payload.size(), 300u);
}

// The writer never sends beyond the peer's window: what fits goes, then it
// waits, and the ACK that opens the window wakes it.
TEST(TCPMachine, WriterKeepsThePeersWindow) {
  // Built by hand because In() always offers a window of 65535, and here the peer's has to be
  // smaller than one segment.
  TCPMachine m =
      TCPMachine::Accept(Config(), Seg(kTCPSyn, kPeer, 0, 0, 1000, kSynOptions), kOurs, kT0);
  m.Step(Seg(A, 1001, 5001, 0, 1000), kT0 + 10ms);
  common::buf::MultiBuffer mb;
  common::buf::MergeBytes(mb, std::span(Zeros()).first(3000));
  const std::uint32_t end = m.Queue(mb);
  EXPECT_EQ(end, 5001u + 3000);

  const TCPActions& first = m.Next(end, kLater);
  ASSERT_TRUE(first.send);
  EXPECT_EQ(first.send->len, 1000u);  // below mss: nothing was outstanding
  EXPECT_EQ(first.send->head.flags, A);
  EXPECT_EQ(first.timer, Timer::kArm);
  // From Next until Sent the machine counts the writer as busy with the segment, so each segment
  // obtained from Next is followed by one Sent.
  EXPECT_TRUE(m.sending());
  m.Sent();

  // All 1000 bytes of the window are outstanding, so Next gives no segment; it asks the writer to
  // wait and marks it blocked.
  const TCPActions& wait = m.Next(end, kLater + 1ms);
  EXPECT_FALSE(wait.send);
  EXPECT_TRUE(wait.wait);
  EXPECT_TRUE(m.blocked());

  // Acknowledges the first 1000 bytes and opens a window of 2000, exactly what is left of the
  // write.
  const TCPActions& ack = m.Step(Seg(A, 1001, 6001, 0, 2000), kLater + 10ms);
  EXPECT_TRUE(ack.writable);
  // The woken writer reports that it no longer waits before it asks for the next segment.
  m.Unblocked();
  const TCPActions& rest = m.Next(end, kLater + 11ms);
  ASSERT_TRUE(rest.send);
  EXPECT_EQ(rest.send->len, 1460u);
  m.Sent();
  const TCPActions& last = m.Next(end, kLater + 12ms);
  ASSERT_TRUE(last.send);
  // 3000 - 1000 - 1460 = 540.
  EXPECT_EQ(last.send->len, 540u);
  EXPECT_EQ(last.send->head.flags, kTCPPsh | A);  // the write's last segment
  m.Sent();
  EXPECT_FALSE(m.Next(end, kLater + 13ms).send);
  EXPECT_EQ(m.Finish(), nullptr);
  EXPECT_EQ(m.snd_nxt(), end);
}

// An acknowledgement asked for while the writer sends without the lock
// leaves when it comes back, not before.
TEST(TCPMachine, AckWaitsForTheSendingWriter) {
  TCPMachine m = In(S::kEstablished);
  common::buf::MultiBuffer mb;
  common::buf::MergeBytes(mb, std::span(Zeros()).first(100));
  const std::uint32_t end = m.Queue(mb);
  ASSERT_TRUE(m.Next(end, kLater).send);
  // Data past a gap is normally acknowledged at once, but the writer is between Next and Sent, so
  // the step sends nothing.
  EXPECT_TRUE(m.Step(Seg(A, 1101, 5001, 10), kLater + 1ms).out.empty());
  // The ACK is built when the writer returns: it is numbered 5101, after the 100 bytes just sent,
  // and still names 1001 because the gap before 1101 remains.
  EXPECT_EQ(Outs(m.Sent()), (std::vector<Out>{{A, 5101, 1001}}));
  EXPECT_EQ(m.Finish(), nullptr);
}

// A write cut short by the end of the connection fails and frees its buffers.
TEST(TCPMachine, WriteEndsWithTheConnection) {
  TCPMachine m = In(S::kEstablished);
  common::buf::MultiBuffer mb;
  // More than the writer can send in one go, so it stops partway although the peer's window of
  // 65535 would hold it all.
  common::buf::MergeBytes(mb, std::span(Zeros()).first(60000));
  const std::uint32_t end = m.Queue(mb);
  while (m.Next(end, kLater).send) m.Sent();
  EXPECT_TRUE(m.blocked());
  const TCPActions& a = m.Reset();
  // The reset is numbered from what was actually sent, not from the end of the queued write.
  EXPECT_EQ(Outs(a), (std::vector<Out>{{R | A, m.snd_nxt(), 1001}}));
  // Ending the connection has to wake the blocked writer as well, or it would keep waiting for an
  // ACK that no longer matters.
  EXPECT_TRUE(a.writable);
  m.Unblocked();
  EXPECT_FALSE(m.Next(end, kLater + 10ms).send);
  // The writer learns of the end here: Next merely stops giving segments, and Finish carries the
  // error.
  EXPECT_EQ(m.Finish(), io::ErrClosedPipe());
  EXPECT_FALSE(m.Writable());
}

}  // namespace korrin::proxy::tun::tcp_machine_test
