// Records in memory: protection round trips, tampering, limits, and the
// buffers a caller taking the stream over drains.

#include <brotli/encode.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>

#include "platform/bytes/byte_reader.h"
#include "platform/tls/cert_compression.h"
#include "platform/tls/record_layer.h"
#include "testutil/memory_transport.h"

namespace tivane::platform::tls {
namespace {

using testing::MemoryTransport;

const uint8_t kKey[32] = {1, 2, 3, 4};
const uint8_t kIv[12] = {5, 6, 7};

struct ModeCase {
  const char* name;
  bool tls13;
  AeadKind kind;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<RecordProtection> Make(const ModeCase& m, Aead::Direction d) {
  std::span<const uint8_t> key(kKey, AeadKeySize(m.kind));
  if (m.tls13) return std::move(*RecordProtection::Tls13(m.kind, key, kIv, d));
  size_t iv = m.kind == AeadKind::kChaCha20Poly1305 ? 12 : 4;
  return std::move(*RecordProtection::Tls12(m.kind, key, std::span<const uint8_t>(kIv, iv), d));
}

class ProtectionTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ProtectionTest, RoundTripsAcrossReadsAndDetectsTampering) {
  auto seal = Make(GetParam(), Aead::Direction::kSeal);
  Bytes stream;
  std::vector<Bytes> sent = {Bytes(1, 'a'), Bytes(kMaxPlaintext, 'b'), Bytes(300, 'c')};
  for (const Bytes& p : sent) ASSERT_TRUE(seal->Seal(ContentType::kApplicationData, p, stream).ok());
  // Delivered 7 bytes at a time: records are reassembled across reads.
  MemoryTransport t(stream, 7);
  RecordLayer records(t);
  records.set_tls13(GetParam().tls13);
  records.SetReadProtection(Make(GetParam(), Aead::Direction::kOpen));
  for (const Bytes& p : sent) {
    auto r = records.ReadRecord();
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(r->type, ContentType::kApplicationData);
    EXPECT_TRUE(std::equal(r->data.begin(), r->data.end(), p.begin(), p.end()));
  }
  EXPECT_EQ(records.ReadRecord().error().code(), Code::kEof);

  // Any flipped bit after the header fails authentication; nothing is returned.
  for (size_t at : {size_t{5}, size_t{12}, stream.size() - 1}) {
    Bytes bad = stream;
    bad[at] ^= 1;
    MemoryTransport bt(bad);
    RecordLayer br(bt);
    br.set_tls13(GetParam().tls13);
    br.SetReadProtection(Make(GetParam(), Aead::Direction::kOpen));
    Result<Record> r = br.ReadRecord();
    while (r.ok()) r = br.ReadRecord();  // records before the damaged one still open
    EXPECT_EQ(r.error().code(), Code::kBadRecordMac) << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Records, ProtectionTest,
                         ::testing::Values(ModeCase{"tls13_aes128", true, AeadKind::kAes128Gcm},
                                           ModeCase{"tls13_aes256", true, AeadKind::kAes256Gcm},
                                           ModeCase{"tls13_chacha", true, AeadKind::kChaCha20Poly1305},
                                           ModeCase{"tls12_aes128", false, AeadKind::kAes128Gcm},
                                           ModeCase{"tls12_chacha", false, AeadKind::kChaCha20Poly1305}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordLayerTest, RefusesOversizedAndMalformedRecords) {
  struct Case {
    const char* name;
    Bytes bytes;
    Code want;
  };
  Bytes huge = {23, 3, 3, 0x41, 0x01};  // 16641 bytes: over 2^14 + 256
  huge.resize(5 + 16641);
  std::vector<Case> cases = {
      {"unknown type", {99, 3, 3, 0, 1, 0}, Code::kUnexpectedMessage},
      {"bad version", {22, 4, 0, 0, 1, 0}, Code::kProtocolVersion},
      {"plaintext over 2^14", {22, 3, 1, 0x40, 0x01}, Code::kRecordOverflow},
      {"truncated body", {22, 3, 1, 0, 10, 1, 2}, Code::kDecode},
      {"empty handshake record", {22, 3, 1, 0, 0}, Code::kDecode},
  };
  for (const Case& c : cases) {
    MemoryTransport t(c.bytes);
    RecordLayer r(t);
    EXPECT_EQ(r.ReadRecord().error().code(), c.want) << c.name;
  }
  MemoryTransport t(huge);
  RecordLayer r(t);
  r.set_tls13(true);
  r.SetReadProtection(Make({"", true, AeadKind::kAes128Gcm}, Aead::Direction::kOpen));
  EXPECT_EQ(r.ReadRecord().error().code(), Code::kRecordOverflow);
}

// A header and body that arrive a byte at a time are framed as when they
// come whole, and the bytes after the record stay buffered.
TEST(RecordLayerTest, RecordsSplitAcrossReadsFrameTheSame) {
  Bytes stream = {22, 3, 1, 0, 4, 1, 2, 3, 4, 23, 3, 3, 0, 0, 21, 3, 3, 0, 2, 2, 40};
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    MemoryTransport t(stream, chunk);
    RecordLayer r(t);
    auto a = r.ReadRecord();
    ASSERT_TRUE(a.ok()) << a.error().ToString();
    EXPECT_EQ(a->type, ContentType::kHandshake);
    EXPECT_EQ(Bytes(a->data.begin(), a->data.end()), (Bytes{1, 2, 3, 4}));
    auto b = r.ReadRecord();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->type, ContentType::kApplicationData);
    EXPECT_TRUE(b->data.empty());
    auto c = r.ReadRecord();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->type, ContentType::kAlert);
    EXPECT_EQ(Bytes(c->data.begin(), c->data.end()), (Bytes{2, 40}));
    EXPECT_EQ(r.ReadRecord().error().code(), Code::kEof);
  }
}

// What Vision drains: after one record is read, the bytes of the following
// records are still there, unopened, exactly as received.
TEST(RecordLayerTest, BufferedInputIsTheUnreadRecordBytes) {
  ModeCase m{"", true, AeadKind::kAes128Gcm};
  auto seal = Make(m, Aead::Direction::kSeal);
  Bytes first, rest;
  ASSERT_TRUE(seal->Seal(ContentType::kApplicationData, Bytes(100, 'x'), first).ok());
  ASSERT_TRUE(seal->Seal(ContentType::kApplicationData, Bytes(50, 'y'), rest).ok());
  ASSERT_TRUE(seal->Seal(ContentType::kApplicationData, Bytes(20, 'z'), rest).ok());
  Bytes stream = first;
  stream.insert(stream.end(), rest.begin(), rest.end());
  MemoryTransport t(stream);
  RecordLayer records(t);
  records.set_tls13(true);
  records.SetReadProtection(Make(m, Aead::Direction::kOpen));
  ASSERT_TRUE(records.ReadRecord().ok());
  EXPECT_EQ(Bytes(records.buffered_input().begin(), records.buffered_input().end()), rest);
  EXPECT_EQ(records.TakeBufferedInput(), rest);
  EXPECT_TRUE(records.buffered_input().empty());
}

TEST(CertCompressionTest, InflatesExactlyTheDeclaredLength) {
  Bytes message(3000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 % 251);
  Bytes brotli(BrotliEncoderMaxCompressedSize(message.size()));
  size_t blen = brotli.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    message.size(), message.data(), &blen, brotli.data()));
  brotli.resize(blen);
  Bytes zlib(compressBound(message.size()));
  uLongf zlen = zlib.size();
  ASSERT_EQ(compress(zlib.data(), &zlen, message.data(), message.size()), Z_OK);
  zlib.resize(zlen);

  struct Case {
    const char* name;
    uint16_t algorithm;
    const Bytes* data;
    uint32_t declared;
    std::vector<uint16_t> offered;
    Code want;
  };
  const uint32_t n = static_cast<uint32_t>(message.size());
  std::vector<Case> cases = {
      {"brotli", 2, &brotli, n, {2}, Code::kOk},
      {"zlib", 1, &zlib, n, {1, 2}, Code::kOk},
      {"declared too short", 2, &brotli, n - 1, {2}, Code::kBadCertificate},
      {"declared too long", 1, &zlib, n + 1, {1}, Code::kBadCertificate},
      {"not offered", 1, &zlib, n, {2}, Code::kIllegalParameter},
      {"over the bound", 2, &brotli, uint32_t{kMaxHandshakeMessage} + 1, {2}, Code::kBadCertificate},
      {"not brotli", 2, &zlib, n, {2}, Code::kBadCertificate},
  };
  for (const Case& c : cases) {
    CompressedCertificate cc{c.algorithm, c.declared, *c.data};
    auto r = DecompressCertificate(cc, c.offered);
    if (c.want == Code::kOk) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().ToString();
      EXPECT_EQ(*r, message) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code(), c.want) << c.name;
    }
  }
}

TEST(ByteReaderTest, FailedReadsLeaveTheCursorAndPrefixesMustFit) {
  const uint8_t data[] = {0, 3, 'a', 'b', 'c', 0, 5, 'x'};
  bytes::ByteReader r(data);
  std::span<const uint8_t> s;
  ASSERT_TRUE(r.ReadPrefixed16(s));
  EXPECT_EQ(s.size(), 3u);
  EXPECT_FALSE(r.ReadPrefixed16(s));  // claims 5, has 1
  EXPECT_EQ(r.remaining(), 3u);      // unchanged
  uint32_t v;
  EXPECT_FALSE(r.ReadU32(v));
  EXPECT_FALSE(r.Done());
}

}  // namespace
}  // namespace tivane::platform::tls
