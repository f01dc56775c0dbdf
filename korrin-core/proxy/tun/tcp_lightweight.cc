/*
 * Runs the TCP connections of the tun stack around TCPMachine, which decides while the code here
 * acts. Segments come in through Deliver, time through tick, and reads, writes and closes from the
 * flow's users; each takes mu_, calls the machine and gives the returned actions to carry, which
 * sets the timer, fills rcv_queue_, sends and wakes waiters. WriteMultiBuffer lets go of the lock
 * during its device writes. An accepted connection gets a handler task from TCPTasks, while
 * DialTCP registers the flow and then waits in Dial for the handshake.
 */
#include "proxy/tun/tcp_lightweight.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <system_error>

#include "common/base/random_seed.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/signal/waitable.h"
#include "common/task/fault.h"
#include "platform/sync/sync.h"

namespace korrin::proxy::tun {

namespace errors = common::errors;
namespace buf = common::buf;
namespace net = common::net;
namespace io = korrin::io;
using common::clock::Duration;
using common::clock::TimePoint;
using tivane::platform::sync::MutexLock;

namespace {

std::uint32_t Random32() {
  static tivane::platform::sync::Mutex mu;
  static std::mt19937_64 rng{::korrin::common::RandomSeed()};
  MutexLock lk(mu);
  return static_cast<std::uint32_t>(rng() >> 32);
}

std::size_t TemplateHeader(std::uint8_t* ip, const Flow& flow) {
  return PutIPHeader(std::span(ip, kIPv6HeaderLen), kProtoTCP, flow.dst.ip, flow.src.ip);
}

}  // namespace

// --- creation and handshake ---

TCPConfig TCPConn::config(Stack& stack) {
  // Runs while the constructor is still initializing members, so it may read only those declared
  // before machine_, such as ip_size_ and segmenter_.
  TCPConfig c;
  c.ip_size = ip_size_;
  // The 20 is the TCP header without options: an MTU of 1500 gives 1460 with a 20-byte IPv4 header
  // and 1440 with IPv6's 40 bytes.
  c.own_mss = static_cast<std::int64_t>(stack.mtu() - ip_size_ - 20);
  c.window = stack.window();
  c.allow_stamps = stack.stamps();
  c.verify = stack.verify();
  c.split_reads = stack.segments();
  c.segmenter = segmenter_ != nullptr;
  return c;
}

// Members are initialized in declaration order, which matters here: ip_ is zeroed before
// TemplateHeader fills it, and ip_size_ and segmenter_ are ready before config reads them for the
// machine. A null syn makes an active open.
TCPConn::TCPConn(Stack& stack, TCPTasks* tasks, const Flow& flow, const TCPSegment* syn)
    : stack_(stack),
      tasks_(tasks),
      clock_(stack.clock()),
      flow_(flow),
      segmenter_([&]() -> Segmenter* {
        Segmenter* s = stack.device().segmenter();
        return s && s->Segments() ? s : nullptr;
      }()),
      ip_size_(TemplateHeader(ip_, flow)),
      stamp_base_(Random32()),
      machine_(syn ? TCPMachine::Accept(config(stack), *syn, Random32(), clock_.Now())
                   : TCPMachine::Dial(config(stack), Random32(), clock_.Now())) {}

TCPConn::~TCPConn() = default;

bool TCPConn::established() const { return handshaken_.load(std::memory_order_acquire); }

std::shared_ptr<TCPConn> TCPConn::Accept(Stack& stack, TCPTasks* tasks, const TCPSegment& syn) {
  return std::shared_ptr<TCPConn>(new TCPConn(stack, tasks, syn.flow, &syn));
}

void TCPConn::Open() {
  MutexLock lk(mu_);
  carry(machine_.Open());
}

std::shared_ptr<TCPConn> TCPConn::Connect(Stack& stack, const Flow& flow) {
  std::shared_ptr<TCPConn> c(new TCPConn(stack, nullptr, flow, nullptr));
  MutexLock lk(c->mu_);
  c->opened_ = common::signal::done::New();
  return c;
}

Result<std::shared_ptr<FlowConn>> TCPConn::Dial(const common::context::Context& ctx) {
  std::shared_ptr<common::signal::done::Instance> opened;
  {
    MutexLock lk(mu_);
    // Kept here because carry closes and clears opened_ when the outcome comes; a null one means
    // that has happened and there is nothing to wait for.
    opened = opened_;
    // The timer is armed before the SYN leaves: whoever sees it may count on it.
    carry(machine_.Open());
  }
  if (opened) common::signal::Select({&ctx.Done(), &opened->Wait()});
  MutexLock lk(mu_);
  // Checked before the context: a handshake that completed just as ctx ended still succeeds.
  if (machine_.established()) return std::shared_ptr<FlowConn>(shared_from_this());
  carry(machine_.Abandon(ctx.Err()));
  return machine_.err();
}

Result<std::shared_ptr<FlowConn>> Stack::DialTCP(const common::context::Context& ctx,
                                                 AddrPort remote) {
  const IP given = remote.ip;
  IP::From(given.bytes(), true, &remote.ip);
  auto local = this->local(remote.ip);
  if (!local.ok()) return local.err();
  std::shared_ptr<TCPConn> c;
  {
    // Held from the choice of a port to the insertion, so two dials to one remote cannot take the
    // same port. Released before Dial, which blocks.
    MutexLock lk(mu_);
    if (closed_) return io::ErrClosedPipe();
    auto port = ephemeral([&](std::uint16_t p) {
      mu_.AssertHeld();
      return conns_.count(Flow{remote, {local.value(), p}}) == 0;
    });
    if (!port) {
      return errors::New(
          "no port left to reach ",
          net::Destination{remote.ip.ToAddress(), net::Port(remote.port), net::TCP}.NetAddr(),
          " from");
    }
    // The remote stands as src and the local end as dst, as if the remote had opened the flow. The
    // header written for a segment swaps them, so the SYN still leaves from the local port.
    const Flow flow{remote, {local.value(), *port}};
    c = TCPConn::Connect(*this, flow);
    conns_[flow] = c;
    opening_.fetch_add(1);
  }
  return c->Dial(ctx);
}

// --- carrying out ---

void TCPConn::moved(const TCPActions& a) {
  if (a.moves.empty()) return;
  handshaken_.store(machine_.established(), std::memory_order_release);
  if (common::log::GetSeverity() < common::log::Debug) return;
  auto end = [](const AddrPort& e) {
    return net::Destination{e.ip.ToAddress(), net::Port(e.port), net::TCP}.NetAddr();
  };
  for (auto [from, to] : a.moves)
    errors::LogDebug(common::context::Background(), "[tun] tcp ", end(flow_.src), " ",
                     end(flow_.dst), " ", TCPStateName(from), " -> ", TCPStateName(to));
}

void TCPConn::carry(const TCPActions& a, const TCPSegment* seg) {
  moved(a);
  if (a.timer == TCPActions::Timer::kStop) {
    if (timer_) clock_.Disarm(timer_);
  } else if (a.timer == TCPActions::Timer::kArm) {
    arm(a.delay);
  }
  if (a.data && seg) {
    // Kept data joins the queue in the reader's own buffers. Otherwise only the wanted part is
    // merged in: skip 300 and len 700 of a 1000-byte payload queue its bytes 300 to 999.
    if (a.data->kept) {
      stack_.keep(*seg->read, rcv_queue_, seg->payload, seg->missing);
    } else {
      buf::MergeBytes(rcv_queue_, seg->payload.subspan(a.data->skip, a.data->len));
    }
  }
  // Held segments go in after this segment's own data, so the queue stays in stream order; from is
  // where the wanted bytes of each begin.
  for (auto& [bytes, from] : a.held) buf::MergeBytes(rcv_queue_, std::span(bytes).subspan(from));
  sendAll(a.out);
  // Raised on failure too, or Dial would sleep until its context ended.
  if ((a.ended || a.connected) && opened_) {
    opened_->Close();
    opened_.reset();
  }
  if (a.connected) stack_.opened();
  if (a.readable) readable_.notify_all();
  if (a.writable) writable_.notify_all();
  if (a.ended) stack_.remove(this, flow_);
}

void TCPConn::arm(Duration d) {
  if (timer_ && clock_.Rearm(timer_, d)) return;
  // Weak, so that a pending timer does not keep the connection alive; a callback that finds it
  // gone does nothing.
  std::weak_ptr<TCPConn> self = weak_from_this();
  timer_ = clock_.Arm(d, [self] {
    if (auto c = self.lock()) c->tick();
  });
  if (!timer_) machine_.TimerLost();  // the timer table is full
}

void TCPConn::tick() {
  MutexLock lk(mu_);
  carry(machine_.Tick(clock_.Now()));
}

// --- segment construction ---

std::size_t TCPConn::header(std::span<std::uint8_t> b, const TCPOut& o, std::size_t payload,
                            bool fresh) {
  std::memcpy(b.data(), ip_, ip_size_);
  const bool stamps = machine_.negotiated().stamps;
  // With stamps and no other options this is 20 + 12 = 32 bytes, which byte 12 gives as 8 words of
  // four bytes: 0x80.
  const std::size_t hl = 20 + (stamps ? 12 : 0) + o.options_len;
  std::span<std::uint8_t> t = b.subspan(ip_size_, hl);
  // Leaves the checksum field zero, as write needs when it sums the header.
  std::memset(t.data(), 0, 20);
  Put16(t, 0, flow_.dst.port);
  Put16(t, 2, flow_.src.port);
  Put32(t, 4, o.seq);
  Put32(t, 8, o.ack);
  t[12] = static_cast<std::uint8_t>(hl / 4 << 4);
  t[13] = o.flags;
  Put16(t, 14, o.window);
  std::size_t at = 20;
  if (stamps) {
    // A writer that let go of the lock to send keeps its value: a segment
    // built meanwhile must not overtake it with a newer one.
    if (fresh || !machine_.sending()) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch());
      stamp_sent_ = stamp_base_ + static_cast<std::uint32_t>(ms.count());
    }
    // Two NOPs pad the ten-byte timestamp option, kind 8, to twelve bytes, so the header stays a
    // multiple of four.
    for (std::uint8_t v : {1, 1, 8, 10}) t[at++] = v;
    Put32(t, at, stamp_sent_);
    Put32(t, at + 4, o.echo);
    at += 8;
  }
  if (o.options_len != 0) std::memcpy(t.data() + at, o.options.data(), o.options_len);
  SetIPLength(b.first(ip_size_), ip_size_ + hl + payload);
  return ip_size_ + hl;
}

// Needs no lock: it uses the caller's bytes and members fixed at construction, so a writer can
// call it after letting go of mu_.
void TCPConn::write(std::span<std::uint8_t> h, std::span<const std::uint8_t> payload) {
  std::span<std::uint8_t> t = h.subspan(ip_size_);
  Put16(t, 16, TransportChecksum(h.first(ip_size_), kProtoTCP, t, payload));
  (void)stack_.device().WritePacket(h, payload);
}

void TCPConn::send(const TCPOut& o) {
  std::array<std::uint8_t, 100> b;
  const std::size_t n = header(b, o, o.payload.size());
  write(std::span(b).first(n), o.payload);
}

// Counts the leading segments that one header can stand for; out must not be empty. Segments of
// 1460 bytes at seq 1000, 2460 and 3920 with only ACK set and equal ack, window and echo give 3. A
// FIN on the third still joins, but nothing can follow it.
std::size_t TCPConn::train(std::span<const TCPOut> out) const {
  if (!segmenter_) return 1;
  std::size_t n = 1, len = out[0].payload.size();
  for (; n < out.size() && n < kMaxPieces; ++n) {
    const TCPOut &prev = out[n - 1], &o = out[n];
    // Only the last segment of a train may carry more than ACK: the kernel
    // clears FIN and PSH on all but the last piece it cuts.
    const std::uint8_t more = o.flags & ~(kTCPFin | kTCPPsh);
    if (prev.flags != kTCPAck || more != kTCPAck || prev.payload.empty() || o.payload.empty() ||
        o.seq != prev.seq + prev.payload.size() || o.ack != prev.ack || o.window != prev.window ||
        o.echo != prev.echo || o.options_len != 0 || prev.options_len != 0 ||
        len + o.payload.size() > kMaxSegment)
      break;
    len += o.payload.size();
  }
  return n;
}

void TCPConn::sendAll(std::span<const TCPOut> out) {
  // Consecutive data segments of one call (a retransmission of several) go
  // to a segmenting device as one write, which the kernel cuts again.
  while (!out.empty()) {
    const std::size_t n = train(out);
    if (n == 1) {
      send(out[0]);
    } else {
      std::array<std::span<const std::uint8_t>, kMaxPieces> pieces;
      std::size_t len = 0;
      for (std::size_t i = 0; i < n; ++i) {
        pieces[i] = out[i].payload;
        len += out[i].payload.size();
      }
      TCPOut first = out[0];
      // Sequence number, ack and window come from the first segment, FIN and PSH from the last.
      first.flags = out[n - 1].flags;
      // Enough for 40 bytes of IPv6, 20 of TCP and 12 of timestamps, as train admits no segment
      // with other options into a run.
      std::array<std::uint8_t, 72> h;
      const std::size_t hl = header(h, first, len);
      (void)segmenter_->WriteSegment(std::span(h).first(hl), std::span(pieces).first(n),
                                     static_cast<std::uint16_t>(machine_.mss()));
    }
    out = out.subspan(n);
  }
}

// --- dispatch ---

bool TCPConn::Deliver(const TCPSegment& seg) {
  MutexLock lk(mu_);
  // Extra bytes in the reader's buffers are joined unless the machine keeps
  // those buffers as they are.
  TCPSegment joined;
  const TCPSegment* in = &seg;
  if (seg.missing > 0 && !machine_.Keeps(seg)) {
    joined = seg;
    joined.payload = stack_.whole(*seg.read, seg.payload, seg.missing);
    joined.missing = 0;
    in = &joined;
  }
  const TCPActions& a = machine_.Step(*in, clock_.Now());
  if (!a.accepted) {
    const bool handled = a.handled;
    carry(a, in);
    return handled;
  }
  ConnectionHandler* h = stack_.handler();
  net::Destination dst{flow_.dst.ip.ToAddress(), net::Port(flow_.dst.port), net::TCP};
  handshaken_.store(true, std::memory_order_release);
  stack_.opened();
  // Spawned under mu_: a handler that reads at once waits for the lock until carry has queued this
  // segment's data. The task gets its own reference to the connection.
  if (!h || !tasks_ || !tasks_->Spawn(h, shared_from_this(), dst)) {
    common::errors::LogWarning(common::context::Background(),
                               "[tun] cannot start a task for the connection to ", dst.NetAddr(),
                               ", reset");
    // Nothing the handshake's last segment brought is answered: the reset only.
    moved(a);
    // Comes after moved, since the actions that a refers to last only until this next call of the
    // machine.
    carry(machine_.Reset());
    return true;
  }
  carry(a, in);
  return true;
}

void TCPConn::Unreachable(std::uint32_t seq) {
  MutexLock lk(mu_);
  carry(machine_.Unreachable(seq));
}

void TCPConn::ResetIfOpen() {
  MutexLock lk(mu_);
  carry(machine_.Reset());
}

void TCPConn::Shrink(std::uint32_t seq, int path_mtu) {
  MutexLock lk(mu_);
  carry(machine_.Shrink(seq, path_mtu, clock_.Now()));
}

error TCPConn::Close() {
  MutexLock lk(mu_);
  if (machine_.closed()) return nullptr;
  buf::ReleaseMulti(rcv_queue_);
  carry(machine_.Close());
  return nullptr;
}

error TCPConn::CloseWrite() {
  MutexLock lk(mu_);
  carry(machine_.CloseWrite());
  return nullptr;
}

error TCPConn::Reset() {
  MutexLock lk(mu_);
  carry(machine_.Reset());
  return nullptr;
}

net::SocketAddr TCPConn::LocalAddr() const {
  // The connection answers in the destination's name, so the flow's dst is its local end.
  return net::IPSocketAddr(net::SocketAddr::Kind::TCP, flow_.dst.ip.bytes(), flow_.dst.port);
}
net::SocketAddr TCPConn::RemoteAddr() const {
  return net::IPSocketAddr(net::SocketAddr::Kind::TCP, flow_.src.ip.bytes(), flow_.src.port);
}

// --- reading ---

bool TCPConn::wait(MutexLock& lk, error* out) {
  while (!machine_.ReadReady()) readable_.wait(lk);
  // Data comes before the end: the end is reported only once no received byte is left to read.
  if (machine_.rcv_len() > 0) return true;
  *out = machine_.ReadEnd();
  return false;
}

buf::ReadResult TCPConn::ReadMultiBuffer() {
  MutexLock lk(mu_);
  return takeAll(lk);
}

// A timeout gives an empty result without an error. Otherwise the lock is held from the predicate
// to takeAll, whose own wait then returns at once.
buf::ReadResult TCPConn::ReadMultiBufferWithin(common::clock::Duration timeout) {
  MutexLock lk(mu_);
  if (!readable_.wait_for(lk, timeout, [&] {
        mu_.AssertHeld();
        return machine_.ReadReady();
      }))
    return {};
  return takeAll(lk);
}

buf::ReadResult TCPConn::takeAll(MutexLock& lk) {
  error e;
  if (!wait(lk, &e)) return {{}, e};
  buf::MultiBuffer mb = std::move(rcv_queue_);
  rcv_queue_ = {};
  // The count is the machine's own, so it still covers the bytes just moved out of rcv_queue_.
  carry(machine_.Taken(machine_.rcv_len()));
  return {std::move(mb), nullptr};
}

io::IOResult TCPConn::Read(std::span<std::uint8_t> p) {
  if (p.empty()) return {0, nullptr};
  MutexLock lk(mu_);
  error e;
  if (!wait(lk, &e)) return {0, e};
  const std::int32_t n = buf::SplitBytes(rcv_queue_, p);
  carry(machine_.Taken(n));
  return {static_cast<std::size_t>(n), nullptr};
}

// --- sending ---

error TCPConn::WriteMultiBuffer(buf::MultiBuffer mb) {
  MutexLock lk(mu_);
  if (!machine_.Writable()) {
    buf::ReleaseMulti(mb);
    return io::ErrClosedPipe();
  }
  const std::uint32_t end = machine_.Queue(mb);
  for (;;) {
    // Each turn has one of three outcomes: wait until the machine can go on, stop as there is
    // nothing to send, or send one burst. Other actions are carried out first, while the lock is
    // still held.
    const TCPActions& a = machine_.Next(end, clock_.Now());
    carry(a);
    if (a.wait) {
      writable_.wait(lk);
      machine_.Unblocked();
      continue;
    }
    if (!a.send) break;
    // The actions are the machine's until its next call: what the device
    // needs is copied out before the lock goes.
    const TCPBurst b = *a.send;
    const auto mss = static_cast<std::uint16_t>(machine_.mss());
    std::array<std::uint8_t, 72> h;
    // Takes a new timestamp and keeps it in stamp_sent_, for header to repeat in segments built
    // while the lock is free.
    const std::size_t hl = header(h, b.head, b.len, true);
    lk.unlock();
    if (!b.segmented) {
      write(std::span(h).first(hl), b.pieces[0]);
    } else {
      // The device cuts it into segments of mss and completes each checksum.
      (void)segmenter_->WriteSegment(std::span(h).first(hl), std::span(b.pieces).first(b.count),
                                     mss);
    }
    lk.lock();
    carry(machine_.Sent());
  }
  return machine_.Finish();
}

io::IOResult TCPConn::Write(std::span<const std::uint8_t> p) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, p);
  if (error e = WriteMultiBuffer(std::move(mb))) return {0, e};
  return {p.size(), nullptr};
}

TCPConn::State TCPConn::state() {
  MutexLock lk(mu_);
  const TCPMachine& m = machine_;
  const SynOptions& o = m.negotiated();
  // Filled by position: the order must match State's fields.
  return {m.mss(),        m.retransmit_ticks(),
          m.rtt().srtt,   m.rtt().rttvar,
          m.cwnd(),       m.ssthresh(),
          m.snd_wnd(),    m.snd_una(),
          m.snd_nxt(),    m.rcv_nxt(),
          o.snd_shift,    o.rcv_shift,
          o.sack,         o.stamps,
          m.recovering(), m.blocked(),
          o.stamp,        m.sacked(),
          m.held(),       m.err(),
          m.state()};
}

// --- handler tasks ---

TCPTasks::~TCPTasks() {
  std::vector<Task> all;
  {
    tivane::platform::sync::MutexLock lk(mu_);
    // Taken out under the lock and joined without it, as a handler may run as long as its flow
    // does.
    all.swap(tasks_);
  }
  for (auto& t : all) t.t.join();
}

bool TCPTasks::Spawn(ConnectionHandler* h, std::shared_ptr<TCPConn> conn, net::Destination dst) {
  tivane::platform::sync::MutexLock lk(mu_);
  // Ended tasks are joined only on a later Spawn. Setting done is their last step, so the join is
  // short, and the bound below counts only tasks not yet done.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.t.join();
    return true;
  });
  if (tasks_.size() >= kMaxTCPTasks) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  common::task::Owned t;
  try {
    t = common::task::Owned([h, conn = std::move(conn), dst = std::move(dst), done]() mutable {
      try {
        h->HandleConnection(conn, dst);
      } catch (const std::system_error&) {
        // A task of the flow's own could not start: this flow ends, the rest go on.
        common::errors::LogWarning(common::context::Background(),
                                   "[tun] cannot start a task for the connection to ",
                                   dst.NetAddr(), ", reset");
        (void)conn->Reset();
      } catch (...) {
        // Any other fault of the flow ends it alone: its connection is reset
        // and the stack and every other flow go on.
        common::errors::LogWarning(common::context::Background(), "[tun] the connection to ",
                                   dst.NetAddr(), " failed: ", common::task::CurrentExceptionText(),
                                   ", reset");
        (void)conn->Reset();
      }
      conn->Close();
      // The reference goes before done is set: whoever sees done knows the task no longer holds
      // the connection.
      conn.reset();
      done->store(true);
    });
  } catch (const std::system_error&) {
    return false;  // out of threads: the caller refuses the connection
  }
  tasks_.push_back({std::move(t), done});
  return true;
}

void EnableTCP(Stack& stack) {
  // Connections hold only a raw pointer to the tasks. The factory's shared_ptr keeps them alive,
  // and when its last copy goes, the destructor waits for the handlers.
  auto tasks = std::make_shared<TCPTasks>();
  stack.SetTCPEndpointFactory(
      [tasks](Stack& s, const TCPSegment& syn) -> std::shared_ptr<TCPEndpoint> {
        return TCPConn::Accept(s, tasks.get(), syn);
      });
}

}  // namespace korrin::proxy::tun
