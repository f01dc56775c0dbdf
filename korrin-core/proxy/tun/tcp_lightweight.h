#pragma once

// The stack's own TCP endpoint: it answers the application's handshake in the
// name of the destination, reassembles and acknowledges its byte stream, and
// sends the proxied answer back as segments through the device. To the core
// it is an ordinary stream (FlowConn). The protocol is TCPMachine's; the
// connection holds its lock, the device and the timer and carries out what
// the machine asks. One lock per connection; one timer per connection on the
// stack's clock, ticking every 100 ms while there is work.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/buf/multi_buffer.h"
#include "common/clock/clock.h"
#include "common/signal/done/done.h"
#include "common/task/owned.h"
#include "platform/sync/sync.h"
#include "proxy/tun/stack.h"
#include "proxy/tun/tcp_machine.h"

namespace korrin::proxy::tun {

inline constexpr std::size_t kMaxTCPTasks = 65536;  // handler tasks at once

class TCPTasks;

class TCPConn final : public FlowConn,
                      public common::buf::DeadlineReader,
                      public TCPEndpoint,
                      public std::enable_shared_from_this<TCPConn> {
 public:
  // A passive connection for the application's SYN; sends the SYN-ACK.
  static std::shared_ptr<TCPConn> Accept(Stack& stack, TCPTasks* tasks, const TCPSegment& syn);
  ~TCPConn() override;

  // TCPEndpoint
  bool Deliver(const TCPSegment& seg) override;
  void Shrink(std::uint32_t seq, int path_mtu) override;
  void Unreachable(std::uint32_t seq) override;
  void ResetIfOpen() override;
  void Open() override;
  // The handshake has completed, also once the connection has ended.
  bool established() const override;

  // FlowConn
  common::buf::ReadResult ReadMultiBuffer() override;
  common::buf::ReadResult ReadMultiBufferWithin(common::clock::Duration timeout) override;
  error WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  korrin::io::IOResult Read(std::span<std::uint8_t> p) override;
  korrin::io::IOResult Write(std::span<const std::uint8_t> p) override;
  error Close() override;
  // FIN now; the application may go on sending.
  error CloseWrite() override;
  error Reset() override;
  common::net::SocketAddr LocalAddr() const override;
  common::net::SocketAddr RemoteAddr() const override;
  error SetDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(common::clock::TimePoint) override { return nullptr; }

  // For tests on the fake clock.
  struct State {
    std::int64_t mss, retransmit_ticks, srtt, rttvar;
    std::uint32_t cwnd, ssthresh, snd_wnd, snd_una, snd_nxt, rcv_nxt;
    std::uint8_t snd_shift, rcv_shift;
    bool sack, stamps, recovering, blocked;
    std::uint32_t stamp;
    std::size_t sacked, held;
    error err;
    TCPState tcp;
  };
  State state();

 private:
  friend class Stack;  // DialTCP
  // syn: the application's, for a passive open; none for DialTCP's.
  TCPConn(Stack& stack, TCPTasks* tasks, const Flow& flow, const TCPSegment* syn);
  // An active open's record; Dial sends the SYN and waits for the outcome.
  static std::shared_ptr<TCPConn> Connect(Stack& stack, const Flow& flow);
  Result<std::shared_ptr<FlowConn>> Dial(const common::context::Context& ctx);

  TCPConfig config(Stack& stack);
  // Logs the moves between states and keeps established() up to date.
  void moved(const TCPActions& a) REQUIRES(mu_);
  // Does what the machine asked; seg is the segment it stepped on, if any.
  void carry(const TCPActions& a, const TCPSegment* seg = nullptr) REQUIRES(mu_);
  void arm(common::clock::Duration d) REQUIRES(mu_);
  void tick() EXCLUDES(mu_);
  // fresh: take a new timestamp even while a writer sends.
  std::size_t header(std::span<std::uint8_t> b, const TCPOut& o, std::size_t payload,
                     bool fresh = false) REQUIRES(mu_);
  void write(std::span<std::uint8_t> header, std::span<const std::uint8_t> payload);
  void send(const TCPOut& o) REQUIRES(mu_);
  // The segments in order, runs of consecutive data as one write where the
  // device segments; train: how many of the first segments make one run.
  void sendAll(std::span<const TCPOut> out) REQUIRES(mu_);
  std::size_t train(std::span<const TCPOut> out) const REQUIRES(mu_);
  bool wait(tivane::platform::sync::MutexLock& lk, error* out) REQUIRES(mu_);
  common::buf::ReadResult takeAll(tivane::platform::sync::MutexLock& lk) REQUIRES(mu_);

  Stack& stack_;
  TCPTasks* const tasks_;
  common::clock::Clock& clock_;
  const Flow flow_;
  Segmenter* segmenter_ = nullptr;  // when the device segments
  std::uint8_t ip_[kIPv6HeaderLen] = {};
  std::size_t ip_size_ = 0;
  const std::uint32_t stamp_base_;

  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar readable_, writable_;
  TCPMachine machine_ GUARDED_BY(mu_);
  // The machine's established(), for the stack, which asks without the lock.
  std::atomic<bool> handshaken_{false};
  std::uint32_t stamp_sent_ GUARDED_BY(mu_) = 0;  // the last TSval written
  // Present in SYN-SENT; raised when it is left.
  std::shared_ptr<common::signal::done::Instance> opened_ GUARDED_BY(mu_);
  common::buf::MultiBuffer rcv_queue_ GUARDED_BY(mu_);
  common::clock::TimerHandle timer_ GUARDED_BY(mu_);
};

// The handler tasks of a stack's connections: joined before the stack goes.
class TCPTasks {
 public:
  ~TCPTasks();
  // Runs the handler for an established connection; false when at the bound.
  bool Spawn(ConnectionHandler* h, std::shared_ptr<TCPConn> conn, common::net::Destination dst);

 private:
  struct Task {
    common::task::Owned t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  tivane::platform::sync::Mutex mu_;
  std::vector<Task> tasks_ GUARDED_BY(mu_);  // at most kMaxTCPTasks
};

// Plugs the endpoint into the stack.
void EnableTCP(Stack& stack);

}  // namespace korrin::proxy::tun
