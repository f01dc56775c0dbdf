#pragma once

// Client Initial packets sealed by the tests themselves with OpenSSL's
// primitives and keys typed in from the published vectors, so that the
// sniffer's own key schedule is not what checks it.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes/byte_writer.h"

namespace korrin::testutil::quic {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

struct Keys {
  Bytes key, iv, hp;
};

// RFC 9001 A.1 and RFC 9369 A.1, for the connection id 8394c8f03e515708.
inline Keys V1Keys() {
  return {Hex("1f369613dd76d5467730efcbe3b1a22d"), Hex("fa044b2f42a3fd3b46fb255c"),
          Hex("9f50449e04a0e810283a1e9933adedd2")};
}
inline Keys V2Keys() {
  return {Hex("8b1a0bc121284290a29e0971b5cd045d"), Hex("91f73e2351d8fa91660e909f"),
          Hex("45b95e15235d6f45a6b19cbcb0294ba9")};
}
// Draft 29's salt with the same connection id, derived with a second HKDF
// implementation (Python's cryptography package).
inline Keys Draft29Keys() {
  return {Hex("175257a31eb09dea9366d8bb79ad80ba"), Hex("6b26114b9cba2b63a9e8dd4f"),
          Hex("9ddd12c994c0698b89374a9c077a3077")};
}
inline Bytes VectorDcid() { return Hex("8394c8f03e515708"); }

struct Packet {
  std::uint8_t first = 0xc3;  // long header, fixed bit, type bits, 4-byte packet number
  std::uint32_t version = 1;
  Bytes dcid = VectorDcid();
  Bytes scid;
  Bytes token;
  bool has_token = true;  // Initial packets carry a token length
  std::uint32_t pn = 2;
  Bytes payload;  // the frames, padding included
};

// A sealed, header-protected long-header packet.
inline Bytes Seal(const Packet& p, const Keys& k) {
  Bytes out;
  tivane::platform::bytes::ByteWriter w(out);
  w.U8(p.first);
  w.U32(p.version);
  w.U8(static_cast<std::uint8_t>(p.dcid.size()));
  w.Bytes(p.dcid);
  w.U8(static_cast<std::uint8_t>(p.scid.size()));
  w.Bytes(p.scid);
  if (p.has_token) {
    w.U8(static_cast<std::uint8_t>(p.token.size()));  // below 64: one byte
    w.Bytes(p.token);
  }
  w.U16(static_cast<std::uint16_t>(0x4000 | (4 + p.payload.size() + 16)));
  const std::size_t pn_off = out.size();
  w.U32(p.pn);
  Bytes nonce = k.iv;
  for (int i = 0; i < 4; ++i) nonce[8 + i] ^= static_cast<std::uint8_t>(p.pn >> (24 - 8 * i));
  Bytes ct(p.payload.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce.data());
  EVP_EncryptUpdate(c, nullptr, &n, out.data(), static_cast<int>(out.size()));
  EVP_EncryptUpdate(c, ct.data(), &n, p.payload.data(), static_cast<int>(p.payload.size()));
  EVP_EncryptFinal_ex(c, ct.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + p.payload.size());
  EVP_CIPHER_CTX_free(c);
  out.insert(out.end(), ct.begin(), ct.end());

  std::uint8_t mask[16];
  c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, k.hp.data(), nullptr);
  EVP_EncryptUpdate(c, mask, &n, out.data() + pn_off + 4, 16);
  EVP_CIPHER_CTX_free(c);
  out[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) out[pn_off + i] ^= mask[1 + i];
  return out;
}

// CRYPTO frames over parts of data: {offset, length} each.
inline Bytes CryptoFrames(const Bytes& data, std::initializer_list<std::pair<std::size_t, std::size_t>> parts) {
  Bytes out;
  tivane::platform::bytes::ByteWriter w(out);
  for (auto [off, len] : parts) {
    w.U8(0x06);
    w.U32(0x80000000u | static_cast<std::uint32_t>(off));  // 4-byte varints
    w.U32(0x80000000u | static_cast<std::uint32_t>(len));
    w.Bytes(std::span(data).subspan(off, len));
  }
  return out;
}

inline Bytes Padded(Bytes frames, std::size_t to) {
  if (frames.size() < to) frames.resize(to, 0);
  return frames;
}

}  // namespace korrin::testutil::quic
