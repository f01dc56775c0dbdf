#pragma once

// Turns the datagrams applications send into flows: one per (source,
// destination) pair, each a connection whose reads deliver the application's
// datagrams in order and whose writes reach the application from whatever
// sender each buffer names (full cone). The first datagram of a pair starts
// a task that hands the flow to the connection handler.
//
// Bounds: every flow queues at most kUDPQueueLimit datagrams (newer ones are
// dropped), and the table holds at most max_flows flows; a new flow beyond
// that first closes the flows idle longest (kUDPEvictBatch of them at once,
// so a flood of new pairs costs one scan per batch). An evicted flow's queue
// is emptied and closed; its handler sees the end of its stream.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/buf/buffer.h"
#include "common/clock/clock.h"
#include "common/net/destination.h"
#include "common/task/owned.h"
#include "platform/sync/sync.h"
#include "proxy/tun/ip.h"
#include "proxy/tun/tun.h"

namespace korrin::proxy::tun {

inline constexpr std::size_t kUDPQueueLimit = 1024;
inline constexpr std::size_t kMaxUDPFlows = 4096;
inline constexpr std::size_t kUDPEvictBatch = kMaxUDPFlows / 8;

// A bounded first-in first-out queue of datagrams. A closed queue still hands
// out what it holds before pop reports none.
class PacketQueue {
 public:
  explicit PacketQueue(std::size_t limit = kUDPQueueLimit) : limit_(limit) {}
  // False (and the buffer comes back in b) when closed or full.
  bool push(common::buf::BufferPtr& b);
  // Waits for a datagram; null once closed and empty.
  common::buf::BufferPtr pop();
  void close();
  // Closes and releases what is queued.
  void drop();

 private:
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar ready_;
  std::deque<common::buf::BufferPtr> items_ GUARDED_BY(mu_);
  const std::size_t limit_;
  bool closed_ GUARDED_BY(mu_) = false;
};

class UDPConnectionHandler {
 public:
  // Sends payload from one end to the other (the stack's UDP write).
  using SendFn = std::function<error(std::span<const std::uint8_t> payload,
                                     const common::net::Destination& from,
                                     const common::net::Destination& to)>;
  // Refuses a flow towards src with an ICMP error quoting its first datagram.
  using RefuseFn = std::function<error(std::span<const std::uint8_t> quote,
                                       const common::net::Destination& src,
                                       const common::net::Destination& dst)>;

  // Sends datagrams from one end to the other, each of the first's size but
  // the last, which may be shorter (the stack's UDP train write).
  using TrainFn = std::function<error(std::span<const std::span<const std::uint8_t>> payloads,
                                      const common::net::Destination& from,
                                      const common::net::Destination& to)>;
  // Datagrams in one train at most.
  static constexpr std::size_t kMaxTrain = 15;

  UDPConnectionHandler(ConnectionHandler* handle, SendFn send, RefuseFn refuse,
                       common::clock::Clock& clk, std::size_t max_flows = kMaxUDPFlows);
  // With a train sender, datagrams a flow writes together from one sender
  // leave as trains. Set before the first flow.
  void SetTrainSender(TrainFn f) { train_ = std::move(f); }
  // Closes every flow and waits for their handler tasks to end.
  ~UDPConnectionHandler();

  // Takes the buffer whatever happens. quote may be empty.
  void HandleRefusablePacket(const AddrPort& src, const AddrPort& dst, common::buf::BufferPtr b,
                             std::span<const std::uint8_t> quote);
  void HandlePacket(const AddrPort& src, const AddrPort& dst, common::buf::BufferPtr b) {
    HandleRefusablePacket(src, dst, std::move(b), {});
  }
  // No new flows from now on; every flow's queue is closed.
  void closeAll();

  std::size_t size();
  std::size_t live_tasks();
  std::uint64_t evicted() const { return evicted_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  class Conn;
  friend class Conn;
  struct Key {
    AddrPort src, dst;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };

  void connectionFinished(Conn* c);
  void Dropped(const common::buf::Buffer& b, const AddrPort& dst, const Conn& c, const char* why);
  void EvictIdleLocked() REQUIRES(mu_);
  // False when no task could be started for the flow.
  bool StartTask(std::shared_ptr<Conn> c);
  void ReapLocked() REQUIRES(tasks_mu_);
  std::int64_t Now() { return clock_.Now().time_since_epoch().count(); }

  ConnectionHandler* handle_;
  SendFn send_;
  TrainFn train_;
  RefuseFn refuse_;
  common::clock::Clock& clock_;
  const std::size_t max_flows_;

  tivane::platform::sync::SharedMutex mu_;
  std::unordered_map<Key, std::shared_ptr<Conn>, KeyHash> conns_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;

  tivane::platform::sync::Mutex tasks_mu_;
  std::unordered_map<std::uint64_t, common::task::Owned> tasks_ GUARDED_BY(tasks_mu_);
  std::vector<std::uint64_t> finished_ GUARDED_BY(tasks_mu_);
  std::uint64_t next_task_ GUARDED_BY(tasks_mu_) = 0;

  std::atomic<std::uint64_t> evicted_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

// A core destination of an IP and a port, UDP.
common::net::Destination UDPDestination(const AddrPort& ap);
// The IP of a destination (IPv4-mapped read as IPv4); false for a domain or none.
bool DestinationIP(const common::net::Destination& d, AddrPort* out);

}  // namespace korrin::proxy::tun
