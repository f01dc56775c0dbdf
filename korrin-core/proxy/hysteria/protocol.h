#pragma once

// The Hysteria proxy framing: the TCP request and response at the start of a
// stream, and the UDP message that fills one QUIC datagram.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/io/io.h"

namespace korrin::proxy::hysteria {

inline constexpr std::uint64_t kMaxVarint = 4611686018427387903ULL;
inline constexpr std::size_t kMaxAddressLength = 2048;
inline constexpr std::size_t kMaxMessageLength = 2048;
inline constexpr std::size_t kMaxPaddingLength = 4096;
inline constexpr std::size_t kUDPHeaderFixed = 8;

// QUIC variable-length integers, shortest form on writing.
std::size_t varintLen(std::uint64_t v);
// Stores v at the start of out (which must have room) and returns the bytes used.
std::size_t varintPut(std::span<std::uint8_t> out, std::uint64_t v);
// Reads one integer a byte at a time from r.
Result<std::uint64_t> varintRead(io::Reader& r);
// Parses one integer at the start of in; sets *used to its size.
Result<std::uint64_t> varintParse(std::span<const std::uint8_t> in, std::size_t* used);

// n characters of the 62 letters and digits, n drawn from [min, max).
std::string padding(std::size_t min, std::size_t max);

error WriteTCPRequest(io::Writer& w, const std::string& address);
Result<std::string> ReadTCPRequest(io::Reader& r);

struct TCPResponse {
  bool ok = false;
  std::string message;
};
error WriteTCPResponse(io::Writer& w, bool ok, const std::string& message);
Result<TCPResponse> ReadTCPResponse(io::Reader& r);

struct UDPMessage {
  std::uint32_t SessionID = 0;
  std::uint16_t PacketID = 0;
  std::uint8_t FragID = 0;
  std::uint8_t FragCount = 1;
  std::string Addr;
  // A view into the datagram or the unsplit payload, or into owned. Fragments
  // the defragger holds are copied into owned unless owned already keeps
  // their bytes alive.
  std::span<const std::uint8_t> Data;
  std::shared_ptr<std::vector<std::uint8_t>> owned;

  std::size_t HeaderSize() const;
  std::size_t Size() const;
  // Bytes 0-3 are left for the session connection. -1 when buf is short.
  int Serialize(std::span<std::uint8_t> buf) const;
};

Result<UDPMessage> ParseUDPMessage(std::span<const std::uint8_t> datagram);

// The messages to send for m within datagrams of at most maxSize bytes. Empty
// when no fragment has room for data, or when more than 255 fragments would
// be needed: the count field is one byte.
std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, std::size_t maxSize);

// Joins the fragments of one UDP session; one packet at a time.
class Defragger {
 public:
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  std::uint16_t pktID_ = 0;
  std::vector<std::optional<UDPMessage>> frags_;
  std::uint8_t count_ = 0;
  std::size_t size_ = 0;
};

}  // namespace korrin::proxy::hysteria
