#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "common/context/context.h"
#include "common/io/io.h"
#include "common/net/destination.h"

namespace korrin::common::xudp {

using GlobalID = std::array<std::uint8_t, 8>;

// The id of a client's UDP source, so that the server can keep its mapping:
// keyed BLAKE3 of the inbound source text; zero unless full-cone UDP is on and
// the flow comes from a UDP source of a tun (or similar) inbound.
GlobalID GetGlobalID(const Context& ctx);

// Re-reads korrin.xudp.show and korrin.xudp.basekey; registered at start-up.
error ReloadSettings();

// Frames each datagram of the flow as one mux frame with session id 0.
// One thread at a time.
class PacketWriter final : public buf::Writer {
 public:
  PacketWriter(std::shared_ptr<buf::Writer> w, net::Destination dest, GlobalID id)
      : Writer(std::move(w)), Dest(std::move(dest)), GlobalID(id) {}
  error WriteMultiBuffer(buf::MultiBuffer mb) override;

  std::shared_ptr<buf::Writer> Writer;
  net::Destination Dest;  // network becomes Unknown after the first frame
  xudp::GlobalID GlobalID;
};

// Reads one datagram per call from the framed stream.
class PacketReader final : public buf::Reader {
 public:
  explicit PacketReader(std::shared_ptr<io::Reader> r) : Reader(std::move(r)) {}
  buf::ReadResult ReadMultiBuffer() override;

  std::shared_ptr<io::Reader> Reader;

 private:
  std::uint8_t cache_[2]{};
};

inline std::unique_ptr<PacketWriter> NewPacketWriter(std::shared_ptr<buf::Writer> w,
                                                     net::Destination dest, GlobalID id) {
  return std::make_unique<PacketWriter>(std::move(w), std::move(dest), id);
}
inline std::unique_ptr<PacketReader> NewPacketReader(std::shared_ptr<io::Reader> r) {
  return std::make_unique<PacketReader>(std::move(r));
}

// URL-safe base64 without padding: the bytes of the characters up to the
// first one outside the alphabet, and whether the whole text decoded.
struct Base64Decoded {
  std::vector<std::uint8_t> bytes;
  bool ok = false;
};
Base64Decoded DecodeBase64URLPrefix(std::string_view s);
// The same, none unless the whole text decoded.
std::optional<std::vector<std::uint8_t>> DecodeBase64URL(std::string_view s);

}  // namespace korrin::common::xudp
