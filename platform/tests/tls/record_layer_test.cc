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
#include "testutil/bytes_room.h"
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

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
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
    ASSERT_TRUE(r.ok()) << r.err().ToString();
    EXPECT_EQ(r->type, ContentType::kApplicationData);
    EXPECT_TRUE(std::equal(r->data.begin(), r->data.end(), p.begin(), p.end()));
  }
  EXPECT_EQ(records.ReadRecord().err().code(), Code::kEof);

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
    EXPECT_EQ(r.err().code(), Code::kBadRecordMac) << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Records, ProtectionTest,
                         ::testing::Values(ModeCase{"tls13_aes128", true, AeadKind::kAes128Gcm},
                                           ModeCase{"tls13_aes256", true, AeadKind::kAes256Gcm},
                                           ModeCase{"tls13_chacha", true, AeadKind::kChaCha20Poly1305},
                                           ModeCase{"tls12_aes128", false, AeadKind::kAes128Gcm},
                                           ModeCase{"tls12_chacha", false, AeadKind::kChaCha20Poly1305}),
                         [](const auto& info) { return std::string(info.param.name); });

// Records opened straight into a caller's room, in pieces of any size and
// from any offset (a flow's buffers, the last one partly full), come out as
// opened into the layer's own buffer: the same content, records of other
// types in `data` with nothing in the room, and no byte past the content
// committed, whether the padding, the type byte or both fall in the room.
class RoomTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(RoomTest, OpensIntoPiecesAsIntoItsOwnBuffer) {
  const bool tls13 = GetParam().tls13;
  struct Sent {
    ContentType type;
    Bytes data;
    size_t padding;
  };
  std::vector<Sent> sent = {
      {ContentType::kApplicationData, Bytes(1, 'a'), 0},
      {ContentType::kApplicationData, Bytes(kMaxPlaintext, 'b'), 0},
      {ContentType::kApplicationData, Bytes(8191, 'c'), 0},
      {ContentType::kApplicationData, Bytes(8192, 'd'), 0},
      {ContentType::kHandshake, Bytes{4, 0, 0, 1, 9}, 0},
      {ContentType::kApplicationData, Bytes(8193, 'e'), 0},
      {ContentType::kApplicationData, {}, 0},
      {ContentType::kAlert, Bytes{1, 0}, 0},
  };
  if (tls13) {
    // Padding that ends in the room's last piece, and padding so long that
    // the type byte itself is in the room, pieces before the content's end.
    sent.push_back({ContentType::kApplicationData, Bytes(700, 'f'), 100});
    sent.push_back({ContentType::kApplicationData, Bytes(3, 'g'), kMaxPlaintext - 3});
    sent.push_back({ContentType::kHandshake, Bytes{4, 0, 0, 0}, 9000});
    sent.push_back({ContentType::kApplicationData, Bytes(9000, 'h'), 50});
  }
  auto seal = Make(GetParam(), Aead::Direction::kSeal);
  Bytes stream;
  for (const Sent& m : sent) {
    Status st = m.padding > 0 ? seal->Seal(m.type, m.data, stream, m.padding)
                              : seal->Seal(m.type, m.data, stream);
    ASSERT_TRUE(st.ok()) << st.ToString();
  }
  // Room beyond what is asked for takes a TLS 1.3 record's type byte too.
  struct Shape {
    size_t piece, offset, spare, chunk;
  };
  for (Shape sh :
       {Shape{8192, 0, 0, SIZE_MAX}, Shape{8192, 5000, 3000, 7}, Shape{1, 0, 1, SIZE_MAX},
        Shape{7, 3, 0, 1000}, Shape{16384, 16383, 16384, SIZE_MAX}, Shape{SIZE_MAX, 0, 2, 4096}}) {
    SCOPED_TRACE(::testing::Message() << "pieces " << sh.piece << " from " << sh.offset << ", "
                                      << sh.spare << " spare, reads of " << sh.chunk);
    MemoryTransport t(stream, sh.chunk);
    RecordLayer records(t);
    records.set_tls13(tls13);
    records.SetReadProtection(Make(GetParam(), Aead::Direction::kOpen));
    Bytes got(sh.offset % 8192, 'z');
    for (size_t k = 0; k < sent.size(); ++k) {
      SCOPED_TRACE(k);
      const size_t before = got.size();
      {
        testing::BytesRoom room(got, sh.piece, sh.offset, sh.spare);
        // Bursts as a multi-buffer read makes them, after the first record.
        Result<Record> r = Error(Code::kInternal, "unread");
        if (k > 0 && records.WholeRecordBuffered()) {
          auto b = records.ReadBufferedRecord(&room);
          ASSERT_TRUE(b.ok() && b->has_value());
          r = **b;
        } else {
          r = records.ReadRecord(&room);
        }
        ASSERT_TRUE(r.ok()) << r.err().ToString();
        EXPECT_EQ(r->type, sent[k].type);
        if (r->type == ContentType::kApplicationData) {
          EXPECT_TRUE(r->data.empty());
          EXPECT_EQ(r->in_room, sent[k].data.size());
          room.Commit(r->in_room);
        } else {
          EXPECT_EQ(r->in_room, 0u);
          EXPECT_EQ(Bytes(r->data.begin(), r->data.end()), sent[k].data);
        }
      }
      if (sent[k].type == ContentType::kApplicationData) {
        ASSERT_EQ(got.size(), before + sent[k].data.size());
        EXPECT_TRUE(std::equal(got.begin() + static_cast<std::ptrdiff_t>(before), got.end(),
                               sent[k].data.begin()));
      } else {
        EXPECT_EQ(got.size(), before);
      }
    }
    EXPECT_EQ(records.ReadRecord().err().code(), Code::kEof);
  }
}

// A room that falls short of what it is asked for, and a record that fails
// authentication: nothing is opened or committed, and a burst read leaves
// the record's bytes where they were for the read that reports it.
TEST_P(RoomTest, ShortRoomsAndDamagedRecordsOpenNothing) {
  auto seal = Make(GetParam(), Aead::Direction::kSeal);
  Bytes good, bad;
  ASSERT_TRUE(seal->Seal(ContentType::kApplicationData, Bytes(5000, 'q'), good).ok());
  bad = good;
  bad.back() ^= 1;
  class ShortRoom final : public PlaintextRoom {
   public:
    std::span<const std::span<uint8_t>> Reserve(size_t n) override {
      bytes.assign(n - 1, 0);
      piece = bytes;
      return {&piece, 1};
    }
    void Commit(size_t n) override { committed += n; }
    Bytes bytes;
    std::span<uint8_t> piece;
    size_t committed = 0;
  };
  {
    MemoryTransport t(good);
    RecordLayer records(t);
    records.set_tls13(GetParam().tls13);
    records.SetReadProtection(Make(GetParam(), Aead::Direction::kOpen));
    ShortRoom room;
    EXPECT_EQ(records.ReadRecord(&room).err().code(), Code::kInternal);
    EXPECT_EQ(room.committed, 0u);
    EXPECT_TRUE(
        std::all_of(room.bytes.begin(), room.bytes.end(), [](uint8_t b) { return b == 0; }));
    // The record was not taken: it still opens into a room that fits.
    Bytes got;
    testing::BytesRoom fits(got, 1000);
    auto r = records.ReadRecord(&fits);
    ASSERT_TRUE(r.ok()) << r.err().ToString();
    EXPECT_EQ(r->in_room, 5000u);
  }
  {
    MemoryTransport t(Cat({good, bad}));
    RecordLayer records(t);
    records.set_tls13(GetParam().tls13);
    records.SetReadProtection(Make(GetParam(), Aead::Direction::kOpen));
    Bytes got;
    testing::BytesRoom room(got, 3000);
    ASSERT_TRUE(records.ReadRecord(&room).ok());
    room.Commit(5000);
    auto deferred = records.ReadBufferedRecord(&room);
    ASSERT_TRUE(deferred.ok());
    EXPECT_FALSE(deferred->has_value());
    EXPECT_EQ(Bytes(records.buffered_input().begin(), records.buffered_input().end()), bad);
    EXPECT_EQ(records.ReadRecord(&room).err().code(), Code::kBadRecordMac);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, RoomTest,
    ::testing::Values(ModeCase{"tls13_aes128", true, AeadKind::kAes128Gcm},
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
    EXPECT_EQ(r.ReadRecord().err().code(), c.want) << c.name;
  }
  MemoryTransport t(huge);
  RecordLayer r(t);
  r.set_tls13(true);
  r.SetReadProtection(Make({"", true, AeadKind::kAes128Gcm}, Aead::Direction::kOpen));
  EXPECT_EQ(r.ReadRecord().err().code(), Code::kRecordOverflow);
  // A ChangeCipherSpec under TLS 1.2 protection is still plaintext, held to
  // the plaintext limit and not the ciphertext's.
  Bytes ccs = {20, 3, 3, 0x40, 0x01};
  ccs.resize(5 + 16385, 1);
  MemoryTransport t12(ccs);
  RecordLayer r12(t12);
  r12.SetReadProtection(Make({"", false, AeadKind::kAes128Gcm}, Aead::Direction::kOpen));
  EXPECT_EQ(r12.ReadRecord().err().code(), Code::kRecordOverflow);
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
    ASSERT_TRUE(a.ok()) << a.err().ToString();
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
    EXPECT_EQ(r.ReadRecord().err().code(), Code::kEof);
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

Bytes Prefix(const Bytes& b, size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// A read answers from the buffer when it holds a whole record and waits on
// the network only when it does not. A TLS 1.3 ChangeCipherSpec, which the
// read skips, followed by part of a record is not a whole record; a header
// the read refuses is answered at once.
TEST(RecordLayerTest, WholeRecordBufferedSaysWhetherAReadTakesFromTheNetwork) {
  const Bytes ccs = {20, 3, 3, 0, 1, 1};
  const Bytes app = {23, 3, 3, 0, 3, 'a', 'b', 'c'};
  struct Case {
    const char* name;
    bool tls13;
    Bytes buffered;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"nothing", true, {}, false},
      {"part of a header", true, Prefix(app, 4), false},
      {"a header alone", true, Prefix(app, 5), false},
      {"a record short of its last byte", true, Prefix(app, 7), false},
      {"a whole record", true, app, true},
      {"a whole record and part of the next", true, Cat({app, Prefix(app, 6)}), true},
      {"ChangeCipherSpec alone", true, ccs, false},
      {"part of a ChangeCipherSpec", true, Prefix(ccs, 5), false},
      {"ChangeCipherSpec and part of a header", true, Cat({ccs, Prefix(app, 2)}), false},
      {"ChangeCipherSpec and part of a record", true, Cat({ccs, Prefix(app, 6)}), false},
      {"ChangeCipherSpec and a whole record", true, Cat({ccs, app}), true},
      {"two ChangeCipherSpec and part of a record", true, Cat({ccs, ccs, Prefix(app, 7)}), false},
      {"two ChangeCipherSpec and a whole record", true, Cat({ccs, ccs, app}), true},
      {"a ChangeCipherSpec with a bad body", true, {20, 3, 3, 0, 1, 2}, true},
      {"ChangeCipherSpec below TLS 1.3 is a record", false, ccs, true},
      {"an unknown type", true, {99, 3, 3, 0, 9}, true},
      {"a length over the limit", true, {23, 3, 3, 0x40, 0x01}, true},
  };
  // A handshake record in front brings the case's bytes in with the same read.
  const Bytes lead = {22, 3, 1, 0, 1, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTransport t(Cat({lead, c.buffered}));
    RecordLayer r(t);
    r.set_tls13(c.tls13);
    ASSERT_TRUE(r.ReadRecord().ok());
    ASSERT_EQ(r.buffered_input().size(), c.buffered.size());
    EXPECT_EQ(r.WholeRecordBuffered(), c.whole);
    size_t reads = t.reads;
    (void)r.ReadRecord();
    EXPECT_EQ(t.reads > reads, !c.whole);
  }
}

// After its last record a peer may leave TLS for the stream underneath
// (Vision going direct). A burst read hands out the records and leaves the
// rest exactly as received, unopened and without a read; the sequence stays,
// so bytes that really are a bad record still fail on the next read.
TEST(RecordLayerTest, BurstReadsLeaveWhatIsNoRecordAsReceived) {
  ModeCase m{"", true, AeadKind::kAes128Gcm};
  auto seal = Make(m, Aead::Direction::kSeal);
  Bytes records;
  ASSERT_TRUE(seal->Seal(ContentType::kApplicationData, Bytes(100, 'x'), records).ok());
  ASSERT_TRUE(seal->Seal(ContentType::kApplicationData, Bytes(200, 'y'), records).ok());
  Bytes inner = {23, 3, 3, 0, 20};
  inner.resize(25, 0x5a);
  struct Case {
    const char* name;
    Bytes tail;
    Code next;
  };
  const std::vector<Case> cases = {
      {"an inner TLS record", inner, Code::kBadRecordMac},
      {"plain text", Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H'}, Code::kUnexpectedMessage},
      {"ChangeCipherSpec, then an inner record", Cat({{20, 3, 3, 0, 1, 1}, inner}),
       Code::kBadRecordMac},
      {"a header over the limit", Bytes{23, 3, 3, 0xff, 0xff}, Code::kRecordOverflow},
      {"part of a header", Bytes{23, 3}, Code::kDecode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTransport t(Cat({records, c.tail}));
    RecordLayer r(t);
    r.set_tls13(true);
    r.SetReadProtection(Make(m, Aead::Direction::kOpen));
    ASSERT_TRUE(r.ReadRecord().ok());
    size_t reads = t.reads;
    auto second = r.ReadBufferedRecord();
    ASSERT_TRUE(second.ok() && second->has_value());
    EXPECT_EQ(Bytes((*second)->data.begin(), (*second)->data.end()), Bytes(200, 'y'));
    auto none = r.ReadBufferedRecord();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(t.reads, reads);
    EXPECT_EQ(Bytes(r.buffered_input().begin(), r.buffered_input().end()), c.tail);
    EXPECT_EQ(r.ReadRecord().err().code(), c.next);
  }
}

// A multi-buffer write: records filled to the limit across the caller's
// pieces, whatever their sizes, in one transport write; the plaintext comes
// back whole and in order, and the write keeps no bulk buffer afterwards.
TEST(RecordLayerTest, GatheredWritesFillRecordsAcrossPiecesInOneWrite) {
  std::vector<Bytes> pieces;
  uint8_t v = 0;
  for (size_t n : {8192, 8192, 1, 0, 8191, 16384, 300}) {
    Bytes p(n);
    for (auto& x : p) x = v++;
    pieces.push_back(std::move(p));
  }
  std::vector<ByteSpan> spans(pieces.begin(), pieces.end());
  Bytes all;
  for (const Bytes& p : pieces) all.insert(all.end(), p.begin(), p.end());
  for (ModeCase m : {ModeCase{"tls13", true, AeadKind::kAes128Gcm},
                     ModeCase{"tls12", false, AeadKind::kChaCha20Poly1305}}) {
    for (size_t limit : {kMaxPlaintext, size_t{8192}, size_t{1000}}) {
      SCOPED_TRACE(std::string(m.name) + " " + std::to_string(limit));
      MemoryTransport out({});
      RecordLayer w(out);
      w.SetWriteProtection(Make(m, Aead::Direction::kSeal));
      ASSERT_TRUE(w.WriteGathered(ContentType::kApplicationData, spans, limit).ok());
      EXPECT_EQ(out.writes, 1u);
      EXPECT_EQ(w.output_capacity(), 0u);
      MemoryTransport in(out.written);
      RecordLayer r(in);
      r.set_tls13(m.tls13);
      r.SetReadProtection(Make(m, Aead::Direction::kOpen));
      Bytes got;
      size_t n = 0;
      for (auto rec = r.ReadRecord(); rec.ok(); rec = r.ReadRecord(), ++n) {
        EXPECT_EQ(rec->type, ContentType::kApplicationData);
        if (got.size() + rec->data.size() < all.size()) {
          EXPECT_EQ(rec->data.size(), limit);
        }
        got.insert(got.end(), rec->data.begin(), rec->data.end());
      }
      EXPECT_EQ(got, all);
      EXPECT_EQ(n, (all.size() + limit - 1) / limit);
    }
  }
  MemoryTransport out({});
  RecordLayer w(out);
  w.SetWriteProtection(Make({"", true, AeadKind::kAes128Gcm}, Aead::Direction::kSeal));
  const Bytes empty;
  std::vector<ByteSpan> none = {empty, empty};
  ASSERT_TRUE(w.WriteGathered(ContentType::kApplicationData, none, kMaxPlaintext).ok());
  EXPECT_EQ(out.writes, 0u);
}

// Serves each burst as one stretch of ready bytes; a read past a burst's end
// is short, the way a socket's is when the peer pauses.
class BurstTransport final : public Transport {
 public:
  explicit BurstTransport(std::vector<Bytes> bursts) : bursts_(std::move(bursts)) {}
  // Notes the layer's buffers at each wait for the peer.
  Status WaitReadable() override {
    if (layer != nullptr) {
      buffer_at_waits.push_back(layer->input_capacity());
      plaintext_at_waits.push_back(layer->plaintext_capacity());
    }
    return Ok();
  }
  const RecordLayer* layer = nullptr;
  std::vector<size_t> buffer_at_waits, plaintext_at_waits;
  Result<size_t> Read(std::span<uint8_t> out) override {
    ++reads;
    while (next_ < bursts_.size() && at_ == bursts_[next_].size()) {
      ++next_;
      at_ = 0;
    }
    if (next_ == bursts_.size()) return size_t{0};
    size_t n = std::min(out.size(), bursts_[next_].size() - at_);
    std::memcpy(out.data(), bursts_[next_].data() + at_, n);
    at_ += n;
    return n;
  }
  Status Write(std::span<const uint8_t>) override { return Ok(); }
  void SetDeadline(Deadline) override {}
  void Shutdown() override {}
  Status CloseWrite() override { return Ok(); }
  size_t reads = 0;

 private:
  std::vector<Bytes> bursts_;
  size_t next_ = 0, at_ = 0;
};

// A burst of full records grows the read room to a few records' worth, so it
// takes a fraction of a read per record; once the peer pauses and the buffer
// is drained, the buffer goes and the room falls back to one record.
TEST(RecordLayerTest, ReadRoomGrowsWithBurstsAndTheBufferGoesWhenThePeerPauses) {
  ModeCase m{"", true, AeadKind::kAes128Gcm};
  auto seal = Make(m, Aead::Direction::kSeal);
  Bytes burst, small;
  const size_t records = 40;
  for (size_t i = 0; i < records; ++i)
    ASSERT_TRUE(seal->Seal(ContentType::kApplicationData, Bytes(kMaxPlaintext, 'b'), burst).ok());
  ASSERT_TRUE(seal->Seal(ContentType::kApplicationData, Bytes(10, 's'), small).ok());
  BurstTransport t({burst, small});
  RecordLayer r(t);
  r.set_tls13(true);
  r.SetReadProtection(Make(m, Aead::Direction::kOpen));
  size_t most_room = 0, most_buffer = 0;
  for (size_t i = 0; i < records; ++i) {
    auto rec = r.ReadRecord();
    ASSERT_TRUE(rec.ok()) << rec.err().ToString();
    ASSERT_EQ(rec->data.size(), kMaxPlaintext);
    most_room = std::max(most_room, r.read_room());
    most_buffer = std::max(most_buffer, r.input_capacity());
    r.SettleInput();
  }
  EXPECT_EQ(most_room, kReadRoomMax);
  EXPECT_LE(most_buffer, kReadRoomMax + kReadRoomMin);
  EXPECT_LE(t.reads, records / 2);
  // The burst ended in a short read: drained, nothing is kept.
  EXPECT_EQ(r.input_capacity(), 0u);
  EXPECT_EQ(r.read_room(), kReadRoomMin);
  auto rec = r.ReadRecord();
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->data.size(), 10u);
  r.SettleInput();
  EXPECT_EQ(r.input_capacity(), 0u);
}

// The handshake's last flight filled the read room exactly: once the flight
// ends its buffer goes, and the next read waits for the peer without one
// instead of blocking in the transport's read with the flight's buffer.
TEST(RecordLayerTest, AFlightEndingInAFullReadLeavesNoBufferForTheWait) {
  ModeCase m{"", true, AeadKind::kAes128Gcm};
  auto seal = Make(m, Aead::Direction::kSeal);
  Bytes flight, later;
  const size_t overhead = kRecordHeaderSize + 1 + kAeadTagSize;  // TLS 1.3's inner type and tag
  ASSERT_TRUE(seal->Seal(ContentType::kApplicationData, Bytes(kMaxPlaintext, 'f'), flight).ok());
  const size_t rest = kReadRoomMin - flight.size() - overhead;
  ASSERT_TRUE(seal->Seal(ContentType::kApplicationData, Bytes(rest, 'g'), flight).ok());
  ASSERT_EQ(flight.size(), kReadRoomMin);
  ASSERT_TRUE(seal->Seal(ContentType::kApplicationData, Bytes(10, 'l'), later).ok());
  BurstTransport t({flight, later});
  RecordLayer r(t);
  r.set_tls13(true);
  r.SetReadProtection(Make(m, Aead::Direction::kOpen));
  t.layer = &r;
  for (size_t want : {kMaxPlaintext, rest}) {
    auto rec = r.ReadRecord();
    ASSERT_TRUE(rec.ok()) << rec.err().ToString();
    ASSERT_EQ(rec->data.size(), want);
  }
  r.EndFlight();
  EXPECT_EQ(r.input_capacity(), 0u);
  auto rec = r.ReadRecord();
  ASSERT_TRUE(rec.ok()) << rec.err().ToString();
  EXPECT_EQ(rec->data.size(), 10u);
  EXPECT_EQ(t.buffer_at_waits, (std::vector<size_t>{0, 0}));
}

// Connections that pause let their read buffer go to the thread, and the
// next read of another connection takes it: what each one holds is only
// what it received, whatever the block held before.
TEST(RecordLayerTest, ABufferLetGoServesTheNextConnectionWithNothingOfTheLast) {
  ModeCase m{"", true, AeadKind::kAes128Gcm};
  auto seal_a = Make(m, Aead::Direction::kSeal), seal_b = Make(m, Aead::Direction::kSeal);
  Bytes a, b;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(seal_a->Seal(ContentType::kApplicationData, Bytes(kMaxPlaintext, 'a'), a).ok());
    ASSERT_TRUE(seal_b->Seal(ContentType::kApplicationData, Bytes(100 + i, 'b'), b).ok());
  }
  MemoryTransport ta(a, 20000), tb(b, 7);
  RecordLayer ra(ta), rb(tb);
  for (RecordLayer* r : {&ra, &rb}) {
    r->set_tls13(true);
    r->SetReadProtection(Make(m, Aead::Direction::kOpen));
  }
  for (int i = 0; i < 6; ++i) {
    auto x = ra.ReadRecord();
    ASSERT_TRUE(x.ok()) << x.err().ToString();
    EXPECT_EQ(Bytes(x->data.begin(), x->data.end()), Bytes(kMaxPlaintext, 'a'));
    ra.SettleInput();
    auto y = rb.ReadRecord();
    ASSERT_TRUE(y.ok()) << y.err().ToString();
    EXPECT_EQ(Bytes(y->data.begin(), y->data.end()), Bytes(100 + i, 'b'));
    // Only whole records were read from b, 7 bytes at a time: what is
    // buffered is the start of its next record, byte for byte.
    auto held = rb.buffered_input();
    size_t at = std::min(tb.reads * 7, b.size()) - held.size();
    EXPECT_TRUE(std::equal(held.begin(), held.end(), b.begin() + static_cast<std::ptrdiff_t>(at)));
    rb.SettleInput();
  }
}

// Records read one by one with nothing settling the input between them, as
// the handshake reads its flights: once a read drained the buffer, the wait
// for the peer's next bytes holds no buffer and no plaintext of the record
// before, so a connection that goes quiet after its handshake keeps neither.
TEST(RecordLayerTest, AWaitForThePeerHoldsNoBuffer) {
  ModeCase m{"", true, AeadKind::kAes128Gcm};
  auto seal = Make(m, Aead::Direction::kSeal);
  Bytes first, second;
  ASSERT_TRUE(seal->Seal(ContentType::kApplicationData, Bytes(300, 'a'), first).ok());
  ASSERT_TRUE(seal->Seal(ContentType::kApplicationData, Bytes(20, 'b'), second).ok());
  BurstTransport t({first, second});
  RecordLayer r(t);
  t.layer = &r;
  r.set_tls13(true);
  r.SetReadProtection(Make(m, Aead::Direction::kOpen));
  auto a = r.ReadRecord();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->data.size(), 300u);
  EXPECT_GT(r.input_capacity(), 0u);  // left as the read made it
  auto b = r.ReadRecord();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->data.size(), 20u);
  EXPECT_EQ(t.buffer_at_waits, (std::vector<size_t>{0, 0}));
  EXPECT_EQ(t.plaintext_at_waits, (std::vector<size_t>{0, 0}));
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
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.err().ToString();
      EXPECT_EQ(*r, message) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.err().code(), c.want) << c.name;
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
