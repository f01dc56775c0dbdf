/*
 * Finds the domain in the TLS ClientHello carried by a QUIC client's Initial packets. SniffQUIC
 * walks the packets in the buffer and steps over long-header packets of other types. OpenInitial
 * derives the client's keys from the packet's own destination id, decrypts in place and lets
 * ReadFrames copy CRYPTO data into a Reassembly shared by the packets of one call. After each
 * opened Initial the bytes gathered so far are tried as a ClientHello, and the first success ends
 * the walk. Nothing is kept between calls, so a retry needs the earlier packets again, still
 * encrypted.
 */
#include "common/protocol/quic/sniff.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <memory>

#include "common/bytespool/pool.h"
#include "common/common.h"
#include "common/errors/errors.h"
#include "common/protocol/sniff_errors.h"
#include "common/protocol/tls/sniff.h"

namespace korrin::common::protocol::quic {
namespace {

using tivane::platform::bytes::ByteReader;

// What differs between versions: type_initial is the value of the two packet type bits that marks
// an Initial, and label_prefix starts the labels of the header, key and IV derivations. The
// "client in" label is the same for all.
struct VersionSpec {
  std::uint32_t version;
  std::uint8_t type_initial;
  std::array<std::uint8_t, 20> salt;
  const char* label_prefix;
};

// Initial salts of draft 29, RFC 9001 (section 5.2) and RFC 9369 (section 3.3.1).
constexpr std::array<VersionSpec, 3> kVersions = {{
    {0xff00001d, 0,
     {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
      0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99},
     "quic"},
    {0x00000001, 0,
     {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
     "quic"},
    {0x6b3343cf, 1,
     {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
      0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
     "quicv2"},
}};

// The sample starts 4 bytes after the start of the packet number, as if that number had its
// greatest length, because its real length is still masked when the sample is taken.
constexpr std::size_t kSampleOffset = 4;
constexpr std::size_t kSampleLength = 16;
constexpr std::size_t kTagLength = 16;
constexpr std::size_t kKeyLength = 16;
constexpr std::size_t kIVLength = 12;

// Made once and never freed, so the reference stays valid even during static destruction.
const error& ErrShortBuffer() {
  static const error* const e = new error(errors::New("short buffer"));
  return *e;
}

const error& ErrAuthFailed() {
  static const error* const e = new error(errors::New("message authentication failed"));
  return *e;
}

const VersionSpec* FindVersion(std::uint32_t v) {
  for (const auto& s : kVersions) {
    if (s.version == v) return &s;
  }
  return nullptr;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One AES-128 block: the header-protection mask.
bool AesBlock(std::span<const std::uint8_t> key, std::span<const std::uint8_t> in,
              std::span<std::uint8_t, 16> out) {
  CipherCtx c(EVP_CIPHER_CTX_new());
  int n = 0;
  // Padding is switched off so that the 16 bytes in give exactly 16 bytes out.
  return c && EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(c.get(), 0) == 1 &&
         EVP_EncryptUpdate(c.get(), out.data(), &n, in.data(), 16) == 1 && n == 16;
}

// Opens ciphertext||tag in place; false when it does not authenticate.
bool OpenInPlace(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                 std::span<const std::uint8_t> aad, std::span<std::uint8_t> sealed) {
  if (sealed.size() < kTagLength) return false;
  const std::size_t n = sealed.size() - kTagLength;
  // The tag is copied out because the chain below decrypts over the same buffer and takes the tag
  // separately.
  std::array<std::uint8_t, kTagLength> tag;
  std::memcpy(tag.data(), sealed.data() + n, kTagLength);
  CipherCtx c(EVP_CIPHER_CTX_new());
  int out = 0;
  // The order matters: key and nonce, then the header as additional data (no output buffer), then
  // the ciphertext, and the tag before the final call that checks it. Plaintext is already in the
  // buffer when that check runs, so it must not be used after a false result.
  return c &&
         EVP_DecryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
         EVP_DecryptUpdate(c.get(), nullptr, &out, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(c.get(), sealed.data(), &out, sealed.data(), static_cast<int>(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(c.get(), sealed.data() + out, &out) == 1;
}

// The pooled reassembly buffer of one call.
class Reassembly {
 public:
  Reassembly() : block_(bytespool::Alloc(static_cast<std::int32_t>(kMaxReassembly - 1))) {}
  ~Reassembly() { bytespool::Free(block_); }
  Reassembly(const Reassembly&) = delete;
  Reassembly& operator=(const Reassembly&) = delete;

  // Copies one CRYPTO frame to its offset; later frames win where they overlap.
  error Put(std::uint64_t offset, std::span<const std::uint8_t> data) {
    // Cannot overflow: offsets come from ReadShortQUICVarint and stay below 65536.
    const std::uint64_t end = offset + data.size();
    // len_ is the highest end seen, not the count of bytes received. A first frame of 50 bytes at
    // offset 100 zeroes 0 to 149 and sets len_ to 150; a later one of 100 bytes at offset 0 fills
    // the gap and leaves len_ alone.
    if (end > len_) {
      if (end > static_cast<std::uint64_t>(block_.cap)) return ErrShortBuffer();
      // Pooled blocks keep old bytes: a gap must read as zeros.
      std::memset(block_.data + len_, 0, end - len_);
      len_ = static_cast<std::size_t>(end);
    }
    if (!data.empty()) std::memcpy(block_.data + offset, data.data(), data.size());
    return nullptr;
  }
  // The view points into the pooled block and dies with this object; gaps not yet filled show up
  // as zeros.
  std::span<const std::uint8_t> bytes() const { return {block_.data, len_}; }

 private:
  bytespool::Block block_;
  std::size_t len_ = 0;
};

// The frames of one decrypted Initial payload.
error ReadFrames(std::span<const std::uint8_t> plain, Reassembly& crypto) {
  ByteReader r(plain);
  // Reads the values in order and stops at the first that is cut short or too large, leaving the
  // remaining outputs unset; callers must give up on false.
  auto varints = [&r](std::initializer_list<std::uint64_t*> outs) {
    for (std::uint64_t* o : outs) {
      if (!ReadShortQUICVarint(r, *o)) return false;
    }
    return true;
  };
  // Each round takes one frame. Padding has no length field, so every padding byte is a round of
  // its own.
  while (!r.Done()) {
    std::uint8_t type = 0;
    (void)r.ReadU8(type);
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK, ACK with ECN counts
        // Acknowledgements are of no interest here, but their fields must be read to find where
        // the next frame starts.
        std::uint64_t largest, delay, count, first;
        if (!varints({&largest, &delay, &count, &first})) return io::ErrUnexpectedEOF();
        // A count larger than the data ends at the first failed read, so the input bounds the
        // loop.
        for (std::uint64_t i = 0; i < count; ++i) {
          std::uint64_t gap, range;
          if (!varints({&gap, &range})) return io::ErrUnexpectedEOF();
        }
        if (type == 0x03) {
          std::uint64_t ect0, ect1, ce;
          if (!varints({&ect0, &ect1, &ce})) return io::ErrUnexpectedEOF();
        }
        break;
      }
      case 0x06: {  // CRYPTO
        std::uint64_t offset, length;
        std::span<const std::uint8_t> data;
        if (!varints({&offset, &length}) || !r.ReadBytes(length, data)) {
          return io::ErrUnexpectedEOF();
        }
        // Data past the end of the block ends the sniff with "short buffer".
        if (error err = crypto.Put(offset, data)) return err;
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        std::uint64_t code, frame_type, reason;
        if (!varints({&code, &frame_type, &reason}) || !r.Skip(reason)) {
          return io::ErrUnexpectedEOF();
        }
        break;
      }
      default:
        // The length of an unknown frame cannot be told, so the rest of the payload is unreadable.
        return ErrNotInitial();
    }
  }
  return nullptr;
}

// Unprotects and decrypts one Initial packet in place and feeds its frames
// to the reassembly. h is the header length up to the packet number.
error OpenInitial(const VersionSpec& spec, std::span<const std::uint8_t> dcid,
                  std::span<std::uint8_t> pkt, std::size_t h, std::size_t length,
                  Reassembly& crypto) {
  std::array<std::uint8_t, 32> initial_secret;
  unsigned int secret_len = 0;
  // The secrets form a chain: salt and destination id give the initial secret, that gives the
  // client's secret, and that gives hp, key and iv. All inputs are public or in the packet, so no
  // handshake state is needed.
  HMAC(EVP_sha256(), spec.salt.data(), static_cast<int>(spec.salt.size()), dcid.data(),
       dcid.size(), initial_secret.data(), &secret_len);
  const std::string prefix = spec.label_prefix;
  auto client = HkdfExpandLabel(initial_secret, "client in", 32);
  auto hp = HkdfExpandLabel(client, prefix + " hp", kKeyLength);

  // The sample needs 20 bytes after h. They are counted to the end of the buffer, not of this
  // packet.
  if (pkt.size() < h + kSampleOffset + kSampleLength) return ErrNotQuic();
  std::array<std::uint8_t, 16> mask;
  if (!AesBlock(hp, pkt.subspan(h + kSampleOffset, kSampleLength), mask)) return ErrNotQuic();
  // In a long header only the low four bits are masked. They must be cleared before the next line
  // reads the packet number length: 0xc3 with mask byte 0x52 becomes 0xc1, a length of 2.
  pkt[0] ^= mask[0] & 0x0f;
  const std::size_t pn_len = (pkt[0] & 0x03) + 1;
  std::array<std::uint8_t, kIVLength> nonce{};
  // The packet number is placed at the right end of the nonce with zeros before it; two bytes go
  // to positions 10 and 11. The IV is mixed in afterwards.
  for (std::size_t i = 0; i < pn_len; ++i) {
    pkt[h + i] ^= mask[1 + i];
    nonce[kIVLength - pn_len + i] = pkt[h + i];
  }

  auto key = HkdfExpandLabel(client, prefix + " key", kKeyLength);
  auto iv = HkdfExpandLabel(client, prefix + " iv", kIVLength);
  for (std::size_t i = 0; i < kIVLength; ++i) nonce[i] ^= iv[i];
  // length counts the packet number too. The caller refuses lengths below 4, the longest packet
  // number, so the subtraction cannot wrap.
  auto sealed = pkt.subspan(h + pn_len, length - pn_len);
  // The additional data is the header with its protection removed, so the unmasking above has to
  // come first.
  if (!OpenInPlace(key, nonce, pkt.first(h + pn_len), sealed)) return ErrAuthFailed();
  return ReadFrames(sealed.first(sealed.size() - kTagLength), crypto);
}

}  // namespace

const error& ErrNotQuic() {
  static const error* const e = new error(errors::New("not quic"));
  return *e;
}

const error& ErrNotInitial() {
  static const error* const e = new error(errors::New("not initial packet"));
  return *e;
}

bool ReadShortQUICVarint(ByteReader& r, std::uint64_t& out) {
  return r.Try([&out](ByteReader& c) {
    std::uint8_t b0 = 0;
    if (!c.ReadU8(b0)) return false;
    // The top two bits of the first byte give the size: 0 to 3 mean 1, 2, 4 or 8 bytes. For 0x44
    // 0xd0 the size is 2, v starts at 4 and ends as 0x04d0, 1232.
    const std::size_t len = std::size_t{1} << (b0 >> 6);
    std::uint64_t v = b0 & 0x3f;
    for (std::size_t i = 1; i < len; ++i) {
      std::uint8_t b = 0;
      if (!c.ReadU8(b)) return false;
      v = v << 8 | b;
    }
    // Larger values are refused however they are encoded, which keeps sums of offsets and lengths
    // small; out is written only on success.
    if (v >= 65536) return false;
    out = v;
    return true;
  });
}

std::vector<std::uint8_t> HkdfExpandLabel(std::span<const std::uint8_t> secret,
                                          std::string_view label, std::size_t length) {
  constexpr std::string_view kPrefix = "tls13 ";
  constexpr std::size_t kHash = 32;
  // T(i-1) || HkdfLabel || i, with HkdfLabel = length, the label and an empty context.
  std::array<std::uint8_t, kHash + 2 + 1 + 255 + 1 + 1> input{};
  // The label's length has to fit in one byte, so a longer label is cut.
  const std::size_t label_len = std::min<std::size_t>(kPrefix.size() + label.size(), 255);
  std::size_t info_len = 0;
  // The info starts 32 bytes in, leaving room for the previous block directly in front of it. For
  // "quic hp" and length 16 it reads 0x00 0x10, 0x0d, the 13 characters "tls13 quic hp", then a
  // zero for the empty context.
  std::uint8_t* info = input.data() + kHash;
  info[info_len++] = static_cast<std::uint8_t>(length >> 8);
  info[info_len++] = static_cast<std::uint8_t>(length);
  info[info_len++] = static_cast<std::uint8_t>(label_len);
  std::memcpy(info + info_len, kPrefix.data(), kPrefix.size());
  std::memcpy(info + info_len + kPrefix.size(), label.data(), label_len - kPrefix.size());
  info_len += label_len;
  info[info_len++] = 0;

  // The block counter is one byte, so no more than 255 blocks can be made.
  std::vector<std::uint8_t> out(std::min(length, 255 * kHash));
  std::array<std::uint8_t, kHash> t{};
  std::size_t prev = 0;  // bytes of T(i-1) in front of the info
  for (std::size_t done = 0, i = 1; done < out.size(); ++i) {
    // In the first round prev is 0 and the input starts at the info; later rounds start at the
    // previous block. The lengths asked for in OpenInitial, 12, 16 and 32, need one round.
    std::memcpy(input.data() + kHash - prev, t.data(), prev);
    info[info_len] = static_cast<std::uint8_t>(i);
    unsigned int t_len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         input.data() + kHash - prev, prev + info_len + 1, t.data(), &t_len);
    const std::size_t n = std::min<std::size_t>(kHash, out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
    prev = kHash;
  }
  return out;
}

// Works on b itself: opened packets are left decrypted, so the caller must not need the original
// bytes afterwards.
Result<SniffHeader> SniffQUIC(std::span<std::uint8_t> b) {
  if (b.empty()) return ErrNotEnoughInfo();
  Reassembly crypto;
  std::size_t pos = 0;
  while (pos < b.size()) {
    std::span<std::uint8_t> pkt = b.subspan(pos);
    ByteReader r(pkt);
    std::uint8_t first = 0;
    (void)r.ReadU8(first);
    // Both top bits must be set: long header form and the fixed bit. A short-header packet later
    // in the buffer ends the sniff too.
    if ((first & 0xc0) != 0xc0) return ErrNotInitial();
    std::uint32_t version = 0;
    if (!r.ReadU32(version)) return ErrNotQuic();
    const VersionSpec* spec = FindVersion(version);
    if (!spec) return ErrNotQuic();
    std::span<const std::uint8_t> dcid, scid;
    if (!r.ReadPrefixed8(dcid) || !r.ReadPrefixed8(scid)) return ErrNotQuic();
    const bool initial = ((first & 0x30) >> 4) == spec->type_initial;
    // Only an Initial carries a token between the ids and the length.
    if (initial) {
      std::uint64_t token_len = 0;
      if (!ReadShortQUICVarint(r, token_len) || token_len > pkt.size() || !r.Skip(token_len)) {
        return ErrNotQuic();
      }
    }
    std::uint64_t length = 0;
    if (!ReadShortQUICVarint(r, length) || length < 4) return ErrNotQuic();
    const std::size_t h = r.offset();
    // The header is sound but the packet runs past the buffer, so more bytes may help.
    if (h + length > pkt.size()) return ErrNotEnoughInfo();

    std::size_t next = pos + h + length;
    while (next < b.size() && b[next] == 0) ++next;  // padding between datagrams' packets
    if (initial) {
      // Unmasking changes only the first byte and the packet number, not the id.
      if (error err = OpenInitial(*spec, dcid, pkt, h, length, crypto)) return err;
      tls::SniffHeader hello;
      // A failed parse is not an error here: the hello may continue in a later packet, whose data
      // joins the same reassembly.
      if (!tls::ReadClientHello(crypto.bytes(), hello)) return SniffHeader{std::move(hello.domain)};
    }
    pos = next;
  }
  // The packets were whole, but together they did not yield a readable hello.
  return ErrProtoNeedMoreData();
}

}  // namespace korrin::common::protocol::quic
