#include "common/protocol/bittorrent/bittorrent.h"

#include "common/common.h"
#include "common/errors/errors.h"
#include "platform/bytes/byte_reader.h"

namespace korrin::common::protocol::bittorrent {
namespace {

using tivane::platform::bytes::ByteReader;

constexpr std::size_t kMinLength = 20;
constexpr std::uint8_t kSynVersion1 = 0x41;  // type 4 (ST_SYN) << 4 | version 1
constexpr std::uint8_t kSelectiveAck = 1;
constexpr std::uint8_t kExtensionBits = 2;

}  // namespace

const error& ErrNotBittorrentHeader() {
  static const error* const e = new error(errors::New("not bittorrent header"));
  return *e;
}

Result<SniffHeader> SniffBittorrent(std::span<const std::uint8_t> b) {
  if (b.size() < kMinLength) return ErrNotEnoughInfo();
  ByteReader r(b);
  if (!r.Expect(std::string_view("\x13" "BitTorrent protocol"))) return ErrNotBittorrentHeader();
  return SniffHeader{};
}

Result<SniffHeader> SniffUTP(std::span<const std::uint8_t> b) {
  if (b.size() < kMinLength) return ErrNotEnoughInfo();
  ByteReader r(b);
  std::uint8_t type_version = 0, ext = 0;
  std::uint32_t timestamp_diff = 0;
  // type/version, extension, connection id (2), timestamp (4), timestamp difference (4),
  // window size (4), sequence number (2), ack number (2)
  if (!r.ReadU8(type_version) || !r.ReadU8(ext) || !r.Skip(6) || !r.ReadU32(timestamp_diff) ||
      !r.Skip(8)) {
    return ErrNotBittorrentHeader();
  }
  if (type_version != kSynVersion1 || timestamp_diff != 0) return ErrNotBittorrentHeader();
  // Each extension names the type of the next one; type 0 ends the chain.
  while (ext != 0) {
    const std::uint8_t type = ext;
    std::uint8_t len = 0;
    if (!r.ReadU8(ext) || !r.ReadU8(len)) return ErrNotBittorrentHeader();
    const bool fits = (type == kSelectiveAck && len >= 4 && len % 4 == 0) ||
                      (type == kExtensionBits && len == 8);
    if (!fits || !r.Skip(len)) return ErrNotBittorrentHeader();
  }
  // A connection request carries no payload.
  if (!r.Done()) return ErrNotBittorrentHeader();
  return SniffHeader{};
}

}  // namespace korrin::common::protocol::bittorrent
