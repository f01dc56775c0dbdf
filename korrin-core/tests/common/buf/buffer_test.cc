/*
 * Pins down how a Buffer moves a start and an end position over a fixed block of storage, and who
 * gives that block back. Writes, Extend and stream reads push the end towards the capacity, Read
 * and Advance move the start, and views and Resize take positions relative to the current window.
 * Later tests follow the block itself: pooled, chosen by size, lent by the caller or moved between
 * objects. Some of them compare storage addresses, so they depend on the pool handing out the
 * block returned last. Data shortages come back as errors, while out-of-range requests must end
 * the process.
 */
#include "common/buf/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/errors/errors.h"
#include "testutil/buf_util.h"

namespace korrin::common::buf {
namespace {

using testutil::AsBytes;
using testutil::ChunkReader;
using testutil::Pattern;

// Copies by length, not up to a terminator, so zero bytes survive and zero-filled results can be
// compared.
std::string Str(std::span<const std::uint8_t> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// A buffer holding the ten bytes "0123456789".
BufferPtr Ten() {
  BufferPtr b = New();
  b->WriteString("0123456789");
  return b;
}

TEST(Buffer, NewIsEmptyWithFullStorage) {
  BufferPtr b = New();
  EXPECT_EQ(b->Len(), 0);
  EXPECT_EQ(b->Cap(), BufferSize);
  EXPECT_EQ(b->Available(), BufferSize);
  EXPECT_TRUE(b->IsEmpty());
  EXPECT_FALSE(b->IsFull());
  EXPECT_EQ(b->ownership(), Ownership::managed);
  EXPECT_EQ(b->UDP, nullptr);
}

// A write that does not fit is cut short, not refused: after 8000 bytes only 192 are free, so a
// write of 300 stores 192 and reports the full buffer. Writing zero bytes to a full buffer is no
// error.
TEST(Buffer, WritesThatDoNotFit) {
  struct Case {
    std::size_t first, second;  // bytes written by two Write calls
    std::size_t want_n2;
    bool full_error;
  } cases[] = {
      {8192, 0, 0, false},
      {0, 10000, 8192, true},
      {8000, 300, 192, true},
      {100, 200, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.second));
    BufferPtr b = New();
    auto r1 = b->Write(AsBytes(Pattern(c.first)));
    EXPECT_EQ(r1.n, c.first);
    EXPECT_EQ(r1.err, nullptr);
    auto r2 = b->Write(AsBytes(Pattern(c.second, 1)));
    EXPECT_EQ(r2.n, c.want_n2);
    EXPECT_EQ(r2.err, c.full_error ? ErrBufferIsFull() : nullptr);
    EXPECT_EQ(b->String(), Pattern(c.first) + Pattern(c.second, 1).substr(0, c.want_n2));
  }
}

TEST(Buffer, FullBufferRefusesBytesAndStrings) {
  BufferPtr b = New();
  b->Write(AsBytes(Pattern(8192)));
  EXPECT_TRUE(b->IsFull());
  EXPECT_EQ(b->WriteByte('x'), ErrBufferIsFull());
  auto r = b->WriteString("abc");
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, ErrBufferIsFull());
  EXPECT_EQ(b->Len(), 8192);
  EXPECT_EQ(ErrBufferIsFull()->Error(), "common/buf: buffer is full");
}

// Available counts only the room behind the end. Reading 3 of 5 bytes leaves 2 unread but still
// 8192 - 5 = 8187 available; reading all 5 resets both positions and the whole 8192 is free again.
TEST(Buffer, ReadDrainsOrAdvances) {
  struct Case {
    std::size_t space;
    std::size_t want_n;
    std::int32_t want_len, want_available;
  } cases[] = {
      {5, 5, 0, 8192},  // drained: start and end back to 0
      {3, 3, 2, 8187},
      {0, 0, 5, 8187},
      {9, 5, 0, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.space);
    BufferPtr b = New();
    b->WriteString("abcde");
    std::string out(c.space, '\0');
    auto r = b->Read({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
    EXPECT_EQ(r.n, c.want_n);
    EXPECT_EQ(r.err, nullptr);
    EXPECT_EQ(out.substr(0, r.n), std::string("abcde").substr(0, c.want_n));
    EXPECT_EQ(b->Len(), c.want_len);
    EXPECT_EQ(b->Available(), c.want_available);
  }
}

TEST(Buffer, ReadsFromAnEmptyBufferEndAndChangeNothing) {
  BufferPtr b = New();
  std::uint8_t space[4];
  EXPECT_EQ(b->Read(space).err, io::ErrEOF());
  EXPECT_EQ(b->ReadByte().err(), io::ErrEOF());
  b->WriteString("ab");
  // ReadBytes is all or nothing: asking for 3 with 2 present consumes neither, so the next call
  // can still take both.
  auto bytes = b->ReadBytes(3);
  EXPECT_EQ(bytes.err(), io::ErrEOF());
  EXPECT_EQ(b->Len(), 2);
  auto two = b->ReadBytes(2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(Str(*two), "ab");
  EXPECT_TRUE(b->IsEmpty());
  b->WriteString("z");
  auto c = b->ReadByte();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, 'z');
}

// The lower bound is included and the upper one is not. A negative argument has the length added:
// with ten bytes, BytesRange(-4,-1) covers 6 up to 9, giving "678". BytesTo(-20) would land before
// the start and yields an empty view.
TEST(Buffer, ViewsCountNegativeArgumentsFromTheEnd) {
  struct Case {
    const char* what;
    std::string (*view)(Buffer&);
    std::string want;
  } cases[] = {
      {"BytesTo(-3)", [](Buffer& b) { return Str(b.BytesTo(-3)); }, "0123456"},
      {"BytesTo(-20)", [](Buffer& b) { return Str(b.BytesTo(-20)); }, ""},
      {"BytesTo(4)", [](Buffer& b) { return Str(b.BytesTo(4)); }, "0123"},
      {"BytesFrom(-4)", [](Buffer& b) { return Str(b.BytesFrom(-4)); }, "6789"},
      {"BytesFrom(7)", [](Buffer& b) { return Str(b.BytesFrom(7)); }, "789"},
      {"BytesRange(2,-2)", [](Buffer& b) { return Str(b.BytesRange(2, -2)); }, "234567"},
      {"BytesRange(-4,-1)", [](Buffer& b) { return Str(b.BytesRange(-4, -1)); }, "678"},
      {"Bytes", [](Buffer& b) { return Str(b.Bytes()); }, "0123456789"},
  };
  for (const auto& c : cases) {
    BufferPtr b = Ten();
    EXPECT_EQ(c.view(*b), c.want) << c.what;
  }
}

TEST(Buffer, ViewsShareTheStorage) {
  BufferPtr b = Ten();
  b->BytesFrom(-1)[0] = 'X';
  b->SetByte(0, 'A');
  EXPECT_EQ(b->String(), "A12345678X");
  EXPECT_EQ(b->Byte(9), 'X');
  // Byte and SetByte are bounded by the capacity, not the length, and SetByte does not move the
  // end.
  b->SetByte(20, 'q');  // beyond end, inside the storage
  EXPECT_EQ(b->Byte(20), 'q');
}

// Both calls work on the current window. Resize(-3,-1) on ten bytes keeps 7 up to 9, "78";
// Advance(-2) keeps the last two bytes, and an Advance too far either way stops at the window's
// edge.
TEST(Buffer, ResizeAndAdvance) {
  struct Case {
    const char* what;
    void (*op)(Buffer&);
    std::string want;
  } cases[] = {
      {"Resize(0,-1)", [](Buffer& b) { b.Resize(0, -1); }, "012345678"},
      {"Resize(2,20)", [](Buffer& b) { b.Resize(2, 20); }, "23456789" + std::string(10, '\0')},
      {"Resize(-3,-1)", [](Buffer& b) { b.Resize(-3, -1); }, "78"},
      {"Resize(4,4)", [](Buffer& b) { b.Resize(4, 4); }, ""},
      {"Advance(-2)", [](Buffer& b) { b.Advance(-2); }, "89"},
      {"Advance(3)", [](Buffer& b) { b.Advance(3); }, "3456789"},
      {"Advance(100)", [](Buffer& b) { b.Advance(100); }, ""},
      {"Advance(-100)", [](Buffer& b) { b.Advance(-100); }, "0123456789"},
  };
  for (const auto& c : cases) {
    // Leave garbage after the payload, so that zero-filling shows.
    BufferPtr b = New();
    // These bytes fill positions 0 to 29 and the digits then cover only 0 to 9. Resize(2,20)
    // exposes 10 to 19, which would read as 0xff if they were not zeroed.
    b->Write(AsBytes(std::string(30, '\xff')));
    b->Clear();
    b->WriteString("0123456789");
    c.op(*b);
    EXPECT_EQ(b->String(), c.want) << c.what;
  }
}

TEST(Buffer, AdvancePastTheEndLeavesStartAtEnd) {
  BufferPtr b = Ten();
  // Unlike a Read that drains the buffer, this does not move the positions back to 0, so the ten
  // bytes stay used up.
  b->Advance(100);
  EXPECT_TRUE(b->IsEmpty());
  EXPECT_EQ(b->Available(), BufferSize - 10);  // end stays; start joined it
}

TEST(Buffer, ExtendZeroesTheNewBytes) {
  BufferPtr b = New();
  b->Write(AsBytes(std::string(16, '\xee')));
  b->Clear();
  auto ext = b->Extend(8);
  EXPECT_EQ(ext.size(), 8u);
  EXPECT_EQ(Str(ext), std::string(8, '\0'));
  EXPECT_EQ(b->Len(), 8);
  // Growing to exactly the capacity is allowed: 8 + 8184 = 8192.
  b->Extend(BufferSize - 8);
  EXPECT_TRUE(b->IsFull());
}

TEST(Buffer, ReadFullFromPastTheCapacityReadsNothing) {
  BufferPtr b = New();
  ChunkReader stream(Pattern(9000));
  auto r = b->ReadFullFrom(stream, 8193);
  EXPECT_EQ(r.n, 0u);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), "common/buf: out of bound: 8193");
  // The bound is checked before the stream is touched, so a refused call loses no stream data.
  EXPECT_EQ(stream.reads, 0);
  EXPECT_TRUE(b->IsEmpty());

  b->WriteString("abc");
  // The check covers the end after the read, 3 + 8190 = 8193, and the message names that sum, not
  // the requested size.
  r = b->ReadFullFrom(stream, 8190);
  EXPECT_NE(r.err->Error().find("out of bound: 8193"), std::string::npos);
}

// A stream that ends early gives a different error depending on whether anything arrived: 30 of
// 100 bytes is an unexpected end, none at all a plain end. Bytes already read stay in the buffer.
TEST(Buffer, ReadFullFromKeepsWhatArrived) {
  struct Case {
    std::size_t stream_len;
    std::int32_t size;
    std::size_t want_n;
    error want_err;
  } cases[] = {
      {100, 100, 100, nullptr},
      {100, 40, 40, nullptr},
      {30, 100, 30, io::ErrUnexpectedEOF()},
      {0, 100, 0, io::ErrEOF()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream_len);
    BufferPtr b = New();
    ChunkReader stream(Pattern(c.stream_len), 7);  // forces several reads
    auto r = b->ReadFullFrom(stream, c.size);
    EXPECT_EQ(r.n, c.want_n);
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(b->String(), Pattern(c.stream_len).substr(0, c.want_n));
  }
}

TEST(Buffer, ReadFromIsOneReadWithTheStreamsError) {
  BufferPtr b = New();
  error boom = MakeError("boom");
  ChunkReader stream("hello world", 5, boom);
  auto r = b->ReadFrom(stream);
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(b->String(), "hello");
  // Eleven bytes in pieces of five take three reads, 5 + 5 + 1; the fourth finds nothing left and
  // returns the stream's own error.
  b->ReadFrom(stream);
  b->ReadFrom(stream);
  r = b->ReadFrom(stream);
  EXPECT_EQ(r.err, boom);
  EXPECT_EQ(b->String(), "hello world");
}

TEST(Buffer, ReleaseEmptiesTheRecordOnce) {
  BufferPtr a = New();
  a->WriteString("data");
  // The address must be noted now, because after Release the buffer has no storage left to show.
  std::uint8_t* storage = a->Bytes().data();
  a->Release();
  EXPECT_EQ(a->Len(), 0);
  EXPECT_EQ(a->Cap(), 0);
  EXPECT_TRUE(a->IsEmpty());
  a->Release();  // nothing more: the block went back once
  // Handed back twice, the block would come out of the pool twice.
  BufferPtr x = New();
  // x must still be held here: only then would a second copy of the block in the pool surface as
  // y.
  BufferPtr y = New();
  EXPECT_EQ(x->Extend(1).data(), storage);
  EXPECT_NE(y->Extend(1).data(), storage);
}

// An unmanaged buffer only borrows its memory, so Release leaves even its window intact. The lent
// string must outlive the buffer.
TEST(Buffer, LentBytesSurviveRelease) {
  std::string lent = "borrowed bytes";
  BufferPtr b = FromBytes({reinterpret_cast<std::uint8_t*>(lent.data()), lent.size()});
  EXPECT_EQ(b->ownership(), Ownership::unmanaged);
  EXPECT_EQ(b->Len(), static_cast<std::int32_t>(lent.size()));
  EXPECT_TRUE(b->IsFull());
  b->Release();
  EXPECT_EQ(b->String(), "borrowed bytes");
  b.reset();
  EXPECT_EQ(lent, "borrowed bytes");
}

TEST(Buffer, NewWithSizeTakesAByteBlock) {
  struct Case {
    std::int32_t size, want_cap;
  } cases[] = {{1, 2048}, {32767, 32768}, {131073, 131073}};
  for (const auto& c : cases) {
    BufferPtr b = NewWithSize(c.size);
    EXPECT_EQ(b->ownership(), Ownership::bytespool);
    // A block handed back with a larger capacity may come out instead.
    EXPECT_GE(b->Cap(), c.want_cap) << c.size;
    // The upper limit tolerates a larger reused block but not an arbitrary one: a request for 1
    // byte must get at least 2048 and less than 8192.
    EXPECT_LT(b->Cap(), c.want_cap * 4) << c.size;
    b->Extend(b->Cap());
    EXPECT_TRUE(b->IsFull());
  }
}

TEST(Buffer, StackNewReleasesOnScopeExit) {
  std::uint8_t* storage;
  {
    Buffer b = StackNew();
    EXPECT_EQ(b.Cap(), BufferSize);
    b.WriteString("on the stack");
    storage = b.Bytes().data();
    // The move hands the block to the new object and leaves b with none, so the two destructors
    // return it once between them.
    Buffer moved = std::move(b);
    EXPECT_EQ(moved.String(), "on the stack");
    EXPECT_EQ(b.Cap(), 0);  // NOLINT: moved-from is empty by contract
  }
  BufferPtr next = New();
  EXPECT_EQ(next->Extend(1).data(), storage);
}

TEST(Buffer, DroppingAReferenceClearsTheDatagramAddress) {
  BufferPtr b = New();
  // The buffer only needs a counted pointer here, so an int stands in for the address. It must
  // never be read as a Destination, and the deleter casts back to delete the real type.
  b->UDP = std::shared_ptr<const net::Destination>(
      reinterpret_cast<const net::Destination*>(new int(1)),
      [](const net::Destination* d) { delete reinterpret_cast<const int*>(d); });
  // A weak reference watches the object without keeping it alive, so it expires only if the buffer
  // let go of its share.
  std::weak_ptr<const net::Destination> w = b->UDP;
  b.reset();
  EXPECT_TRUE(w.expired());
  BufferPtr again = New();  // likely the same record
  EXPECT_EQ(again->UDP, nullptr);
}

using BufferDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others. The limits are exact:
// 8000 + 193 is one byte too many, and index 8192 is the first one past the storage.
TEST_F(BufferDeathTest, CallerErrorsStopTheProcess) {
  // This style starts the test binary afresh for each death check, so the child does not inherit a
  // fork of a process with running threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(New()->Extend(8193), "extending out of bound");
  EXPECT_DEATH(
      {
        BufferPtr b = New();
        b->Extend(8000);
        b->Extend(193);
      },
      "extending out of bound");
  EXPECT_DEATH(Ten()->Resize(5, 2), "Invalid slice");
  EXPECT_DEATH(Ten()->Resize(0, 9000), "out of range");
  EXPECT_DEATH(Ten()->Byte(8192), "out of range");
  EXPECT_DEATH(Ten()->BytesRange(3, 2), "out of range");
}

// GCC names AddressSanitizer with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KORRIN_ASAN
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORRIN_ASAN
#endif
#endif

#if defined(KORRIN_ASAN)
TEST_F(BufferDeathTest, UseAfterReleaseIsCaughtUnderASan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A released block goes back to the pool, not to the heap, so the expected report is a write to
  // poisoned memory and not a heap use-after-free. The volatile pointer keeps the compiler from
  // dropping the store.
  EXPECT_DEATH(
      {
        BufferPtr b = New();
        volatile std::uint8_t* p = b->Extend(1).data();
        b->Release();
        *p = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace korrin::common::buf
