#pragma once

// The UDP messages of one Hysteria UDP session as buffers: the writer turns
// each buffer into a message (split into fragments when the connection's
// datagrams are too small for it), the reader joins fragments and tags each
// packet with the address its message names. Both ends use them.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/buf/io.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "proxy/hysteria/protocol.h"

namespace korrin::proxy::hysteria {

class UDPWriter final : public common::buf::Writer {
 public:
  UDPWriter(std::shared_ptr<io::Writer> writer, std::string addr)
      : writer_(std::move(writer)), addr_(std::move(addr)) {}
  // One message in one write; one that does not fit 8192 bytes is dropped.
  error SendMessage(const UDPMessage& message);
  error WriteMultiBuffer(common::buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<io::Writer> writer_;
  std::string addr_;
  // On the heap: the writer lives in the frame of the flow's fiber.
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(8192);
};

class UDPReader final : public common::buf::Reader {
 public:
  explicit UDPReader(std::shared_ptr<io::Reader> reader) : reader_(std::move(reader)) {}
  // The next whole packet copied into p, and the address of its message;
  // datagrams that do not parse, incomplete packets and packets longer than
  // p are skipped.
  Result<std::pair<std::size_t, common::net::Destination>> ReadFrom(std::span<std::uint8_t> p);
  common::buf::ReadResult ReadMultiBuffer() override;
  // Returned alone by the next ReadMultiBuffer (the inbound's read-ahead).
  void SetFirst(common::buf::BufferPtr b) { first_ = std::move(b); }

 private:
  std::shared_ptr<io::Reader> reader_;
  Defragger df_;
  common::buf::BufferPtr first_;
};

}  // namespace korrin::proxy::hysteria
