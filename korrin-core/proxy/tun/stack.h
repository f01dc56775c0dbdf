#pragma once

// The user-space IP stack over a tunnel device. A reader task (one per queue
// of a multi-queue device, each on its own worker, so that a flow's packets
// are read where the flow runs) takes every packet the device delivers,
// drops what no session may carry (and counts it), reassembles fragments and
// hands each packet to the owner of its protocol: UDP to the full-cone flow
// table, ICMP to the stack's own echo and error handling, TCP to the endpoint
// of its flow. Until a TCP endpoint is plugged in (SetTCPEndpointFactory),
// every TCP segment is refused with a reset.
//
// Life: NewStack, Start (the readers), Close, then the owner closes the
// device, which ends the readers, and only then destroys the stack (the
// destructor waits for the readers and for every UDP flow task).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/base/error_value.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/fiber/runtime.h"
#include "common/net/packet_conn.h"
#include "platform/sync/sync.h"
#include "proxy/tun/ip.h"
#include "proxy/tun/packet.h"
#include "proxy/tun/reassembly.h"
#include "proxy/tun/tun.h"
#include "proxy/tun/udp_fullcone.h"

namespace korrin::proxy::tun {

inline constexpr std::size_t kReadBufferSize = 65552;
// The segmenting reader: up to kReadParts core buffers of 8192 bytes a read.
inline constexpr std::size_t kReadParts = 8;
inline constexpr std::int32_t kDefaultWindow = 262144;
inline constexpr std::int32_t kLargeWindow = 1048576;
inline constexpr std::int32_t kMaxOpening = 65535;
inline constexpr int kIdentificationCounters = 64;

// What one reader of the device keeps between packets: the buffers it reads
// into and the runs it joins a packet into. Reader task only.
struct ReadState {
  std::vector<std::uint8_t> reassembled;
  common::buf::BufferPtr bufs[kReadParts];
  std::vector<std::uint8_t> joined;
};

// The key of a TCP connection: the application's end, then the destination.
struct Flow {
  AddrPort src, dst;
  friend bool operator==(const Flow&, const Flow&) = default;
};
struct FlowHash {
  std::size_t operator()(const Flow& f) const;
};

// One incoming TCP segment, as the stack demultiplexes it.
struct TCPSegment {
  Flow flow;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::span<const std::uint8_t> options;
  std::span<const std::uint8_t> payload;
  std::size_t missing = 0;
  // The reader whose buffers hold the bytes past payload (missing).
  ReadState* read = nullptr;
};

inline constexpr std::uint8_t kTCPFin = 0x01, kTCPSyn = 0x02, kTCPRst = 0x04, kTCPAck = 0x10;

// What the stack needs of a TCP endpoint.
class TCPEndpoint {
 public:
  virtual ~TCPEndpoint() = default;
  // True when the endpoint consumed the segment.
  virtual bool Deliver(const TCPSegment& seg) = 0;
  // The path MTU towards the application fell (ICMP quoting seq).
  virtual void Shrink(std::uint32_t seq, int path_mtu) = 0;
  // The application cannot be reached (ICMP quoting seq).
  virtual void Unreachable(std::uint32_t seq) = 0;
  // Sends the application a reset and ends, unless it already failed.
  virtual void ResetIfOpen() = 0;
  // Sends the SYN-ACK and arms the timer; called once the endpoint is in the
  // stack's table, so that a stack that has closed never answers a SYN.
  virtual void Open() = 0;
  virtual bool established() const = 0;
};

// Counts of incoming packets dropped, by reason.
struct DropCounters {
  std::atomic<std::uint64_t> malformed{0};  // not IP, lengths disagree
  std::atomic<std::uint64_t> address{0};    // looped-back, mapped, unspecified, multicast source
  std::atomic<std::uint64_t> checksum{0};   // IPv4 header or transport checksum
  std::atomic<std::uint64_t> fragment{0};   // refused or abandoned by reassembly
  std::atomic<std::uint64_t> protocol{0};   // no handler for the protocol
  std::atomic<std::uint64_t> transport{0};  // short or inconsistent UDP, TCP or ICMP header
  std::atomic<std::uint64_t> offload{0};    // the device's offload header does not hold
  std::uint64_t total() const {
    return malformed + address + checksum + fragment + protocol + transport + offload;
  }
};

struct AddrPortHash {
  std::size_t operator()(const AddrPort& a) const { return HashEnds(a, {}); }
};

class UDPSocket;

struct StackOptions {
  std::size_t mtu = 1500;
  std::vector<IP> addresses;
  bool verify = false;
  bool refuse_ipv6 = false;
  ConnectionHandler* handler = nullptr;
  std::size_t max_udp_flows = kMaxUDPFlows;
  std::int32_t max_opening = kMaxOpening;  // half-open TCP handshakes
  common::clock::Clock* clock = nullptr;  // the system clock when null
};

class Stack {
 public:
  // The device must outlive the stack.
  static std::unique_ptr<Stack> NewStack(const common::context::Context& ctx, Tun& dev,
                                         StackOptions opts);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Starts the reader task; a second call does nothing.
  error Start();
  error Close();
  // Processes one packet as if the device had delivered it (reader task only);
  // with udp_segment, a UDP train of datagrams of that many bytes.
  void Input(std::span<std::uint8_t> packet, std::uint16_t udp_segment = 0);

  // Every UDP datagram, ICMP message and echo reply the stack originates:
  // stamps the identification and fragments above the MTU. header holds the
  // IP header and any transport header.
  error write(std::span<std::uint8_t> header, std::span<const std::uint8_t> payload);
  error sendUDP(std::span<const std::uint8_t> payload, AddrPort from, AddrPort to);
  // Datagrams from one end to the other, each of the first's size but the
  // last: one train through a device that splits UDP, else one by one.
  error sendUDPTrain(std::span<const std::span<const std::uint8_t>> payloads, AddrPort from,
                     AddrPort to);
  error unreachable(std::span<const std::uint8_t> quote, const IP& from, const IP& to);
  // A UDP socket on the stack's own addresses (a stack built with addresses
  // and without a handler); fails on a stack without addresses. The socket
  // must not outlive the stack; the stack's Close ends its reads.
  Result<std::shared_ptr<common::net::PacketConn>> DialUDP();
  // A TCP connection from the stack's own address of remote's family to
  // remote (an IPv4-mapped address counts as IPv4); returns once the peer
  // answered the SYN, refused it, was reported unreachable, the handshake
  // timed out or ctx ended. Needs the TCP endpoint plugged in (EnableTCP).
  Result<std::shared_ptr<FlowConn>> DialTCP(const common::context::Context& ctx, AddrPort remote);
  // A port of 32768-65535 that is_free accepts, tried from a random start.
  std::optional<std::uint16_t> ephemeral(const std::function<bool(std::uint16_t)>& is_free) const;
  void remove(TCPEndpoint* ep, const Flow& flow);
  // A connection of the table completed its handshake.
  void opened() { opening_.fetch_sub(1); }
  // TCP handshakes begun and not yet completed.
  std::int32_t opening() const { return opening_.load(); }
  ConnectionHandler* handler() const { return handler_; }
  bool verify() const { return verify_; }
  // TCP endpoints offer and accept the timestamp option: on with verify.
  bool stamps() const { return verify_; }
  common::clock::Clock& clock() { return clock_; }
  Result<IP> local(const IP& peer) const;

  // Plugs in the TCP endpoint: the factory makes one for a pure SYN and
  // returns null to refuse it.
  using TCPEndpointFactory =
      std::function<std::shared_ptr<TCPEndpoint>(Stack&, const TCPSegment& syn)>;
  void SetTCPEndpointFactory(TCPEndpointFactory f) { tcp_factory_ = std::move(f); }

  // A TCP segment that a segmenting reader left spread over its buffers
  // (payload in the first, extra bytes in the next ones); that reader's task
  // only. whole copies it into one run, valid until the next packet; keep
  // hands the buffers themselves to queue, without a copy, and the reader
  // replaces them before its next read.
  std::span<const std::uint8_t> whole(ReadState& rs, std::span<const std::uint8_t> payload,
                                      std::size_t extra);
  void keep(ReadState& rs, common::buf::MultiBuffer& queue, std::span<const std::uint8_t> payload,
            std::size_t extra);
  // Readers of the device: one per queue it has.
  std::size_t readers() const { return reads_.size(); }
  // Whether the reader reads into several buffers (a segmenting device).
  bool segments() const { return segmenter_ != nullptr; }
  // Segments handed over by keep.
  std::uint64_t kept() const { return kept_.load(std::memory_order_relaxed); }
  // UDP trains taken from the device, and the datagrams they were split into.
  std::uint64_t udp_trains() const { return udp_trains_.load(std::memory_order_relaxed); }
  std::uint64_t udp_split() const { return udp_split_.load(std::memory_order_relaxed); }
  // UDP trains written to the device.
  std::uint64_t udp_trains_written() const {
    return udp_trains_written_.load(std::memory_order_relaxed);
  }

  const DropCounters& drops() const { return drops_; }
  UDPConnectionHandler* udp() { return udp_.get(); }
  std::size_t mtu() const { return mtu_; }
  std::int32_t window() const { return window_; }
  Tun& device() { return tun_; }

 private:
  Stack(const common::context::Context& ctx, Tun& dev, StackOptions opts);

  void ReadLoop(std::size_t queue);
  void CloseSockets();
  error ReadSegments(std::size_t queue, ReadState& rs);
  // Copies a packet spread over the read buffers into rs.joined.
  void whole(ReadState& rs, Packet& p);
  void input(ReadState& rs, std::span<std::uint8_t> data, std::size_t extra,
             std::uint16_t udp_segment = 0, bool partial_checksum = false);
  void refusedOffload(const char* why);
  void handleICMP(Packet& p);
  void handleTCP(ReadState& rs, const Packet& p);
  void handleUDP(const Packet& p);
  // A train spread over the read buffers, one datagram at a time.
  void handleUDPTrain(ReadState& rs, const Packet& p, std::size_t segment);
  // One datagram of p, its body in b: to the flow table or a local socket.
  void deliverUDP(const Packet& p, const AddrPort& src, const AddrPort& dst,
                  common::buf::BufferPtr b);
  void ToSocket(const AddrPort& src, const AddrPort& dst, common::buf::BufferPtr b);
  void undelivered(std::span<const std::uint8_t> quoted, int path_mtu);
  void refuse(const Packet& p, const TCPSegment& seg);
  error writeUDP(std::span<const std::uint8_t> payload, const common::net::Destination& from,
                 const common::net::Destination& to);
  // Stamps the IPv4 identification of the first of n packets; returns it.
  std::uint32_t stamp(std::span<std::uint8_t> header, std::uint32_t n = 1);
  error refuseUDP(std::span<const std::uint8_t> quote, const common::net::Destination& src,
                  const common::net::Destination& dst);

  common::context::Context ctx_;
  Tun& tun_;
  Segmenter* segmenter_ = nullptr;  // when segmentation is in effect
  const std::size_t mtu_;
  std::int32_t window_ = kDefaultWindow;
  const bool verify_;
  const bool refuse_ipv6_;
  ConnectionHandler* handler_;
  common::clock::Clock& clock_;
  const std::vector<IP> addresses_;
  std::unique_ptr<UDPConnectionHandler> udp_;
  TCPEndpointFactory tcp_factory_;

  mutable tivane::platform::sync::Mutex mu_;
  std::unordered_map<Flow, std::shared_ptr<TCPEndpoint>, FlowHash> conns_ GUARDED_BY(mu_);
  std::unordered_map<AddrPort, std::shared_ptr<UDPSocket>, AddrPortHash> sockets_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<std::int32_t> opening_{0};
  std::int32_t max_opening_ = kMaxOpening;

  // Fragments of one datagram may come in on different queues.
  tivane::platform::sync::Mutex fragments_mu_;
  Reassembly fragments_ GUARDED_BY(fragments_mu_);
  // One per reader, the first also for Input; fixed once Start has run.
  std::vector<std::unique_ptr<ReadState>> reads_;
  std::atomic<std::uint64_t> kept_{0};
  std::atomic<std::uint64_t> udp_trains_{0}, udp_split_{0}, udp_trains_written_{0};
  std::atomic<std::uint32_t> identification_[kIdentificationCounters];
  DropCounters drops_;
  friend class UDPSocket;

  std::once_flag started_;
  // The readers: fibers, one per queue on the workers in order, or threads.
  std::vector<common::fiber::FiberHandle> reader_fibers_;
  std::vector<std::thread> reader_threads_;
};

}  // namespace korrin::proxy::tun
