#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/base/result.h"
#include "common/context/context.h"
#include "common/net/address.h"
#include "common/net/destination.h"
#include "common/net/packet_conn.h"
#include "common/net/port.h"
#include "common/net/socket_addr.h"
#include "platform/sync/sync.h"
#include "transport/internet/config.h"
#include "transport/internet/udp/packet.h"

namespace korrin::transport::internet::udp {

// Datagrams a hub keeps for its reader unless an option says otherwise.
inline constexpr std::size_t kDefaultHubCapacity = 256;

// The packets a hub has received, bounded: the hub's receive task is the only
// writer and never waits, so a full queue drops the datagram.
class PacketQueue {
 public:
  explicit PacketQueue(std::size_t capacity) : capacity_(capacity) {}

  // The next packet; none once the queue is closed and drained.
  std::optional<Packet> Recv();
  std::optional<Packet> TryRecv();
  std::size_t Capacity() const { return capacity_; }

 private:
  friend class Hub;
  // False (the packet is dropped, its payload released) when full or closed.
  bool TrySend(Packet p);
  void Close();

  const std::size_t capacity_;
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar ready_;
  std::deque<Packet> items_ GUARDED_BY(mu_);  // at most capacity_
  bool closed_ GUARDED_BY(mu_) = false;
};

class Hub;
// Applied in order to a new hub before its socket opens.
using HubOption = std::function<void(Hub&)>;
HubOption HubCapacity(std::size_t capacity);

// A listening UDP socket whose receive task queues every datagram. Close
// ends the task, which then closes the queue; packets still queued belong
// to whoever takes them. The destructor closes the socket and joins the task.
class Hub {
 public:
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  PacketQueue& Receive() { return *cache_; }
  // One datagram from the hub's socket to dest's IP and port.
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> payload,
                              const common::net::Destination& dest);
  common::net::SocketAddr Addr() const;
  // Always succeeds.
  error Close();

 private:
  friend HubOption HubCapacity(std::size_t);
  friend Result<std::shared_ptr<Hub>> ListenUDP(const Context&, const common::net::Address&,
                                                common::net::Port,
                                                std::shared_ptr<const MemoryStreamConfig>,
                                                const std::vector<HubOption>&);
  explicit Hub(const Context& ctx) : ctx_(ctx) {}
  void Start();
  void ReceiveLoop();

  const Context ctx_;
  std::size_t capacity_ = kDefaultHubCapacity;
  bool recv_orig_dest_ = false;
  std::shared_ptr<common::net::PacketConn> conn_;
  // The same socket when it is a system UDP socket: only then are the
  // datagrams read together with their side data.
  bool system_socket_ = false;
  std::unique_ptr<PacketQueue> cache_;
  std::jthread receiver_;  // last: it uses everything above
};

// A hub on address:port. "localhost" stands for 127.0.0.1; any other domain
// is refused ("domain address is not allowed for listening: <domain>").
// settings is required; its socket settings apply, and their
// receive_original_dest_address makes the hub record each datagram's
// original destination in Packet::Target.
Result<std::shared_ptr<Hub>> ListenUDP(const Context& ctx, const common::net::Address& address,
                                       common::net::Port port,
                                       std::shared_ptr<const MemoryStreamConfig> settings,
                                       const std::vector<HubOption>& options = {});

}  // namespace korrin::transport::internet::udp
