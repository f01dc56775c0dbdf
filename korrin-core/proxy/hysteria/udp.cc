/*
 * Moves packets between buffers and the datagrams of one UDP session. The writer sends each buffer
 * whole and splits it only after the connection reports a size limit; the reader parses, joins and
 * returns one packet per call. Both keep state between calls, a scratch buffer and a Defragger,
 * and take no lock around it.
 */
#include "proxy/hysteria/udp.h"

#include <random>

#include "common/base/random_seed.h"
#include "common/errors/errors.h"
#include "transport/internet/hysteria/conn.h"

namespace korrin::proxy::hysteria {

namespace buf = common::buf;
namespace net = common::net;

error UDPWriter::SendMessage(const UDPMessage& message) {
  int n = message.Serialize(buf_);
  if (n < 0) return nullptr;  // larger than any datagram: dropped
  return writer_->Write(std::span<const std::uint8_t>(buf_.data(), static_cast<std::size_t>(n)))
      .err;
}

error UDPWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (auto& b : mb) {
    if (!b) continue;
    UDPMessage m;
    m.Addr = b->UDP ? b->UDP->NetAddr() : addr_;
    m.Data = b->Bytes();
    error e = SendMessage(m);
    if (size_t limit = transport::internet::hysteria::DatagramTooLargeLimit(e)) {
      thread_local std::minstd_rand rng{::korrin::common::RandomSeed()};
      // Fragments are joined by packet ID, so each split packet draws a new one from 1 up; whole
      // messages keep 0.
      m.PacketID = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1, 65535)(rng));
      // If no split is possible the loop runs zero times, and the packet is dropped without an
      // error.
      e = nullptr;
      for (const UDPMessage& frag : FragUDPMessage(m, limit)) {
        if ((e = SendMessage(frag))) break;
      }
    }
    // m.Data views this buffer, so it is released only after the last send.
    b.reset();
    if (e) return e;  // the list releases what is left
  }
  return nullptr;
}

Result<std::pair<std::size_t, net::Destination>> UDPReader::ReadFrom(std::span<std::uint8_t> p) {
  std::array<std::uint8_t, 1500> d;
  for (;;) {
    auto r = reader_->Read(d);
    if (r.err) return r.err;
    auto m = ParseUDPMessage(std::span<const std::uint8_t>(d.data(), r.n));
    if (!m.ok()) continue;
    auto whole = df_.Feed(std::move(*m));
    if (!whole) continue;
    auto [dest, err] = net::ParseDestination("udp:" + whole->Addr);
    if (err) continue;
    if (whole->Data.size() > p.size()) continue;
    std::copy(whole->Data.begin(), whole->Data.end(), p.begin());
    return std::make_pair(whole->Data.size(), dest);
  }
}

buf::ReadResult UDPReader::ReadMultiBuffer() {
  // Moving first_ out empties it, so later calls read from the connection.
  if (first_) return {buf::MultiBuffer(std::move(first_)), nullptr};
  buf::BufferPtr b = buf::New();
  auto space = b->Extend(buf::BufferSize);
  auto r = ReadFrom(space);
  if (!r.ok()) return {{}, r.err()};
  b->Resize(0, static_cast<std::int32_t>(r->first));
  b->UDP = std::make_shared<const net::Destination>(r->second);
  return {buf::MultiBuffer(std::move(b)), nullptr};
}

}  // namespace korrin::proxy::hysteria
