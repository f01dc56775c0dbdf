/*
 * Finds the host name in a TLS ClientHello by walking its length-prefixed fields without
 * decrypting anything. The record layer is checked first, then the handshake body is skipped field
 * by field up to the extensions, where the server-name list is read. Errors are shared objects
 * compared by identity, and one of them doubles as the internal signal to keep looking.
 */
#include "common/protocol/tls/sniff.h"

#include "common/common.h"
#include "common/errors/errors.h"
#include "common/protocol/sniff_errors.h"
#include "platform/bytes/byte_reader.h"

namespace korrin::common::protocol::tls {
namespace {

using tivane::platform::bytes::ByteReader;

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostNameType = 0;
// type (1), length (3), version (2), random (32)
constexpr std::size_t kSessionIdOffset = 38;

// The server-name list of one extension: null with the name, an error, or
// ErrNotTLSHeader when the list holds no host name (the caller goes on).
error ReadServerNameList(ByteReader ext, SniffHeader& h) {
  ByteReader list;
  if (!ext.ReadPrefixed16(list) || !ext.Done()) return ErrNotClientHello();
  while (!list.Done()) {
    uint8_t type = 0;
    std::span<const std::uint8_t> name;
    // An entry needs at least three bytes: one for the type and two for the name's length.
    if (list.remaining() < 3 || !list.ReadU8(type) || !list.ReadPrefixed16(name)) {
      return ErrNotClientHello();
    }
    if (type != kHostNameType) continue;
    if (name.empty()) return ErrNotClientHello();
    for (std::uint8_t c : name) {
      if (c <= ' ') return ErrProtoNeedMoreData();
    }
    if (name.back() == '.') return ErrNotClientHello();
    h.domain.assign(reinterpret_cast<const char*>(name.data()), name.size());
    return nullptr;
  }
  // Entries of other types were skipped and none was a host name.
  return ErrNotTLSHeader();
}

}  // namespace

const error& ErrNotTLSHeader() {
  static const error* const e = new error(errors::New("not TLS header"));
  return *e;
}

const error& ErrNotClientHello() {
  static const error* const e = new error(errors::New("not client hello"));
  return *e;
}

error ReadClientHello(std::span<const std::uint8_t> data, SniffHeader& h) {
  // 42 is the 38 fixed bytes plus the session id length (1), suites length (2) and methods length
  // (1), so reading byte 38 below stays in range.
  if (data.size() < 42) return ErrNotEnoughInfo();
  ByteReader r(data);
  std::uint8_t sid_len = data[kSessionIdOffset];
  // With a 32-byte session id this skips 38 + 1 + 32 = 71 bytes, landing on the suites length.
  if (sid_len > 32 || !r.Skip(kSessionIdOffset + 1 + sid_len)) return ErrNotEnoughInfo();

  std::uint16_t suites_len = 0;
  if (!r.ReadU16(suites_len)) return ErrNotEnoughInfo();
  // Each cipher suite takes two bytes, so an odd length cannot be right.
  if (suites_len % 2 != 0 || !r.Skip(suites_len)) return ErrNotClientHello();

  std::uint8_t methods_len = 0;
  if (!r.ReadU8(methods_len) || !r.Skip(methods_len)) return ErrNotEnoughInfo();

  ByteReader exts;
  if (!r.ReadPrefixed16(exts) || !r.Done()) return ErrNotClientHello();
  while (!exts.Done()) {
    std::uint16_t type = 0;
    ByteReader body;
    if (!exts.ReadU16(type) || !exts.ReadPrefixed16(body)) return ErrNotClientHello();
    if (type != kServerNameExtension) continue;
    error err = ReadServerNameList(body, h);
    // Success (null) and real errors both end the search here.
    if (err != ErrNotTLSHeader()) return err;
  }
  return ErrNotTLSHeader();
}

Result<SniffHeader> SniffTLS(std::span<const std::uint8_t> b) {
  ByteReader r(b);
  std::uint8_t type = 0, major = 0, minor = 0;
  std::uint16_t len = 0;
  if (!r.ReadU8(type) || !r.ReadU8(major) || !r.ReadU8(minor) || !r.ReadU16(len)) {
    return ErrNotEnoughInfo();
  }
  // The minor version is read but accepted whatever it is.
  if (type != kHandshakeRecord || major != 3) return ErrNotTLSHeader();
  std::span<const std::uint8_t> body;
  if (!r.ReadBytes(len, body)) return ErrNotEnoughInfo();
  SniffHeader h;
  if (error err = ReadClientHello(body, h)) return err;
  return h;
}

}  // namespace korrin::common::protocol::tls
