#pragma once

// The interfaces between the device, the stack and the inbound handler.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/base/error_value.h"
#include "common/base/result.h"
#include "common/buf/io.h"
#include "common/common.h"
#include "common/net/conn.h"
#include "common/net/destination.h"

namespace korrin::proxy::tun {

// What the device said of the packet ReadParts delivered.
struct PartsRead {
  // A UDP train: one IP and UDP header, then datagrams of this many payload
  // bytes each (the last may be shorter). 0: one packet.
  std::uint16_t udp_segment = 0;
  // The kernel left the transport checksum for the device to complete: it
  // made the packet itself, so there is nothing to verify, and summing a
  // 64 KiB segment would be a good part of its cost.
  bool partial_checksum = false;
  // Set when the device's description of the packet does not hold together:
  // why, for the log. The packet is dropped.
  const char* refused = nullptr;
};

// Optional device capability: runs larger than one packet. ReadParts fills the
// runs in order with one large packet and returns its total length;
// WriteSegment sends one large TCP segment for the device to split.
class Segmenter {
 public:
  virtual ~Segmenter() = default;
  virtual Result<std::size_t> ReadParts(std::span<const std::span<std::uint8_t>> parts,
                                        PartsRead* what) = 0;
  // ReadParts from one of the device's queues (Tun::Queues).
  virtual Result<std::size_t> ReadPartsFrom(std::size_t queue,
                                            std::span<const std::span<std::uint8_t>> parts,
                                            PartsRead* what) {
    (void)queue;
    return ReadParts(parts, what);
  }
  virtual bool Segments() const = 0;
  // Whether ReadParts also delivers UDP trains.
  virtual bool SegmentsUDP() const { return false; }
  virtual error WriteSegment(std::span<const std::uint8_t> header,
                             std::span<const std::span<const std::uint8_t>> payload,
                             std::uint16_t mss) = 0;
  // Where SegmentsUDP: one UDP train for the device to split. header: the
  // IP and UDP header; payload: the datagrams, each of segment bytes but
  // the last, which may be shorter.
  virtual error WriteUDPTrain(std::span<const std::uint8_t> header,
                              std::span<const std::span<const std::uint8_t>> payload,
                              std::uint16_t segment) = 0;
};

// The tunnel device. ReadPacket runs on one reader at a time and blocks until
// a packet arrives or the device is closed; WritePacket accepts concurrent
// calls, each one packet made of the two runs.
class Tun {
 public:
  virtual ~Tun() = default;
  virtual error Close() = 0;
  virtual Result<int> Index() = 0;
  virtual Result<std::string> Name() = 0;
  // The packet's bytes within buf.
  virtual Result<std::span<std::uint8_t>> ReadPacket(std::span<std::uint8_t> buf) = 0;
  virtual error Start() = 0;
  virtual error WritePacket(std::span<const std::uint8_t> header,
                            std::span<const std::uint8_t> payload) = 0;
  // The device's segmenter, when it has one.
  virtual Segmenter* segmenter() { return nullptr; }
  // Queues of the device, each for a reader of its own (ReadPacketFrom,
  // ReadPartsFrom). A flow's packets come in on the queue its last packet
  // out was written to, so a device in front of another passes these on.
  virtual std::size_t Queues() { return 1; }
  virtual Result<std::span<std::uint8_t>> ReadPacketFrom(std::size_t queue,
                                                         std::span<std::uint8_t> buf) {
    (void)queue;
    return ReadPacket(buf);
  }
};

// A flow the stack terminates: an application's TCP connection or UDP flow,
// read and written in multi-buffers. A UDP flow also offers RejectUDP.
// Interrupting it (the core's end of a reader that must stop) closes it,
// which wakes a blocked read.
class FlowConn : public common::net::Conn,
                 public common::net::HalfClosable,
                 public common::buf::Reader,
                 public common::buf::Writer,
                 public common::Interruptible {
 public:
  // A flow without a half close of its own ends at its close.
  error CloseWrite() override { return nullptr; }
  error Reset() override { return Close(); }
  void Interrupt() override { (void)Close(); }
  // Refuses the flow towards the application; false when the flow has no
  // such operation (TCP).
  virtual bool CanRejectUDP() const { return false; }
  virtual void RejectUDP() {}
};

// What the stack hands every new flow to, on a task of the flow's own;
// HandleConnection returns when the flow is over.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  virtual void HandleConnection(std::shared_ptr<FlowConn> conn,
                                common::net::Destination destination) = 0;
};

}  // namespace korrin::proxy::tun
