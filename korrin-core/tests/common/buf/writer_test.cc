/*
 * Checks how the buffer writers turn a list of buffers into writes on the stream below, and what
 * they count and return when that stream fails. Socket tests run over a real TCP pair; where the
 * kind of write matters, CountingConn sits on the sending end and tells plain writes from raw
 * sessions, while Drain empties the other end. Tests without a socket use a SinkWriter that can be
 * given a byte limit, which puts the failure at a known offset. The expected bytes come from a
 * list's String(), taken before the list is moved into the writer or from a second list built
 * alike.
 */
#include "common/buf/writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "testutil/buf_util.h"
#include "testutil/counter.h"
#include "testutil/socket_conn.h"

namespace korrin::common::buf {
namespace {

using testutil::AsBytes;
using testutil::ChunkReader;
using testutil::MakeMB;
using testutil::Pattern;
using testutil::SinkWriter;

// Counts what reaches a socket connection: plain writes, and raw write
// sessions with the system calls inside them.
class CountingConn final : public net::Conn, public net::SyscallConn {
 public:
  // raw_ only stores the reference to this object here, so passing it before construction is
  // complete is fine as long as RawCounting's constructor does not use it.
  explicit CountingConn(std::shared_ptr<testutil::SocketConn> c) : c_(std::move(c)), raw_(*this) {}
  io::IOResult Read(std::span<std::uint8_t> p) override { return c_->Read(p); }
  io::IOResult Write(std::span<const std::uint8_t> p) override {
    ++plain_writes;
    return c_->Write(p);
  }
  error Close() override { return c_->Close(); }
  net::SocketAddr LocalAddr() const override { return c_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  error SetDeadline(clock::TimePoint t) override { return c_->SetDeadline(t); }
  error SetReadDeadline(clock::TimePoint t) override { return c_->SetReadDeadline(t); }
  error SetWriteDeadline(clock::TimePoint t) override { return c_->SetWriteDeadline(t); }
  net::RawConn& Raw() override { return raw_; }

  std::atomic<int> plain_writes{0};
  std::atomic<int> raw_writes{0};

 private:
  struct RawCounting final : net::RawConn {
    explicit RawCounting(CountingConn& o) : o(o) {}
    error Control(const std::function<void(int)>& f) override { return o.c_->Raw().Control(f); }
    error Read(const std::function<bool(int)>& f) override { return o.c_->Raw().Read(f); }
    // A session counts once, however many times f is called within it. A gather write that resumes
    // after a short write therefore still adds only one.
    error Write(const std::function<bool(int)>& f) override {
      ++o.raw_writes;
      return o.c_->Raw().Write(f);
    }
    CountingConn& o;
  };
  std::shared_ptr<testutil::SocketConn> c_;
  RawCounting raw_;
};

// n buffers of size bytes, each with its own seed.
MultiBuffer Buffers(int n, int size) {
  MultiBuffer mb;
  // The index is the seed, so buffers written in the wrong order show up as different bytes and
  // not just as the right length.
  for (int i = 0; i < n; ++i) mb.push_back(testutil::MakeBuffer(size, static_cast<std::uint32_t>(i)));
  return mb;
}

// Reads the socket to its end in small pieces, slowly enough that the
// writer's gather writes come back short.
std::string Drain(testutil::SocketConn& c) {
  std::string got;
  std::vector<std::uint8_t> p(1000);
  for (;;) {
    io::IOResult r = c.Read(p);
    // Appended before the error is looked at, so bytes that arrive together with an error are
    // kept. Any error ends the loop, not just end of stream; the caller notices a loss by
    // comparing the contents.
    got.append(reinterpret_cast<const char*>(p.data()), r.n);
    if (r.err) return got;
  }
}

TEST(BufferToBytesWriter, GatherWritesWholeListsToASocket) {
  struct Case {
    const char* what;
    int buffers;
    int size;
    // For 3000 views the limit is 3: with 1024 views to a call, as on Linux, they split into 1024
    // + 1024 + 952. The 2 MiB case must stay within one session although its writes come back
    // short.
    int max_raw_writes;  // gather write sessions at most
  } cases[] = {
      {"three buffers, one gather write", 3, 8192, 1},
      {"2 MiB against a small send buffer: short writes resume", 256, 8192, 1},
      {"more views than one call takes", 3000, 100, 3},
  };
  for (const auto& c : cases) {
    auto [a, b] = testutil::TcpPair();
    int small = 4096;
    a->Raw().Control([&](int fd) { setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small); });
    auto conn = std::make_shared<CountingConn>(a);
    auto counter = std::make_shared<testutil::AtomicCounter>();
    BufferToBytesWriter w(conn, counter);
    MultiBuffer mb = Buffers(c.buffers, c.size);
    // Taken now because the list is moved into the writer below.
    std::string want = mb.String();
    std::string got;
    // The reader has to run during the write: 2 MiB is far more than the small send buffer takes,
    // so a writer with nobody reading could block for good.
    std::thread reader([&, peer = b] { got = Drain(*peer); });
    EXPECT_EQ(w.WriteMultiBuffer(std::move(mb)), nullptr) << c.what;
    // Closing gives Drain its end of stream; without it the join below would never return.
    a->Close();
    reader.join();
    EXPECT_EQ(got.size(), want.size()) << c.what;
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 2 MiB of data.
    EXPECT_TRUE(got == want) << c.what;
    EXPECT_EQ(counter->Value(), static_cast<std::int64_t>(want.size())) << c.what;
    EXPECT_EQ(conn->plain_writes, 0) << c.what;
    EXPECT_GE(conn->raw_writes, 1) << c.what;
    EXPECT_LE(conn->raw_writes, c.max_raw_writes) << c.what;
  }
}

TEST(BufferToBytesWriter, OneBufferIsAPlainWrite) {
  auto [a, b] = testutil::TcpPair();
  auto conn = std::make_shared<CountingConn>(a);
  BufferToBytesWriter w(conn);
  EXPECT_EQ(w.WriteMultiBuffer(MakeMB({100})), nullptr);
  // Neither entry holds any bytes, so the call succeeds without reaching the connection and the
  // plain write count stays at 1.
  EXPECT_EQ(w.WriteMultiBuffer(MakeMB({-1, 0})), nullptr);  // nothing to write
  EXPECT_EQ(conn->plain_writes, 1);
  EXPECT_EQ(conn->raw_writes, 0);
}

TEST(BufferToBytesWriter, APeerThatWentAwayIsAnError) {
  auto [a, b] = testutil::TcpPair();
  // Linger switched on with a time of zero makes close reset the connection instead of ending it
  // in the normal way.
  linger lg{1, 0};
  b->Raw().Control([&](int fd) { setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg); });
  b->Close();  // RST: writes fail from now on, and must not raise SIGPIPE
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto counter = std::make_shared<testutil::AtomicCounter>();
  BufferToBytesWriter w(a, counter);
  error err;
  // An early write may still succeed before the reset is noticed, so up to ten lists of 64 KiB are
  // tried, stopping at the first error.
  for (int i = 0; i < 10 && !err; ++i) err = w.WriteMultiBuffer(Buffers(8, 8192));
  ASSERT_NE(err, nullptr);
  int e = ErrnoOf(err);
  // Which of the two codes appears depends on whether the reset is reported first or the socket is
  // already known to be closed.
  EXPECT_TRUE(e == EPIPE || e == ECONNRESET) << err->Error();
}

// A stream that is no socket gets one write per buffer; the bytes taken are
// counted also when a write fails.
TEST(BufferToBytesWriter, WritesBufferByBufferToOtherStreams) {
  // With a limit of 10000, the first buffer takes 8192 and the second gets 1808 in before failing.
  // Those 1808 are counted too, and the last buffer is never tried, which leaves two writes.
  struct Case {
    const char* what;
    std::size_t limit;
    bool want_err;
    std::int64_t want_counted;
    int want_writes;
  } cases[] = {
      {"all taken", SIZE_MAX, false, 8192 + 8192 + 10, 3},
      {"fails inside the second buffer", 10000, true, 10000, 2},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<SinkWriter>(c.limit);
    auto counter = std::make_shared<testutil::AtomicCounter>();
    BufferToBytesWriter w(sink, counter);
    error err = w.WriteMultiBuffer(MakeMB({8192, 8192, -1, 10}));
    EXPECT_EQ(err != nullptr, c.want_err) << c.what;
    EXPECT_EQ(counter->Value(), c.want_counted) << c.what;
    EXPECT_EQ(sink->writes, c.want_writes) << c.what;
    EXPECT_EQ(sink->got, MakeMB({8192, 8192, -1, 10}).String().substr(0, c.want_counted))
        << c.what;
  }
}

TEST(BufferToBytesWriter, ReadFromCopiesAStream) {
  auto sink = std::make_shared<SinkWriter>();
  BufferToBytesWriter w(sink);
  ChunkReader src(Pattern(20000), 3000);
  io::IOResult r = w.ReadFrom(src);
  // The source's end of stream counts as success, so it is not passed on as an error.
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.n, 20000u);
  EXPECT_EQ(sink->got, Pattern(20000));
}

TEST(SequentialWriter, StopsAtTheFirstFailure) {
  auto sink = std::make_shared<SinkWriter>(100, MakeError("full"));
  SequentialWriter w(sink);
  // The 50 fits and the 70 fills the remaining 50 of the 100 allowed, then fails. The 30 is never
  // offered, hence two writes, and the sink's own error comes back.
  error err = w.WriteMultiBuffer(MakeMB({50, 70, 30}));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "full");
  EXPECT_EQ(sink->writes, 2);
  EXPECT_EQ(sink->got.size(), 100u);
}

TEST(DiscardWriter, TakesEverything) {
  EXPECT_EQ(DiscardWriter()->WriteMultiBuffer(MakeMB({8192, 5})), nullptr);
  EXPECT_EQ(DiscardWriter()->Write(AsBytes("abc")).n, 3u);
  error boom = MakeError("boom");
  // Reaching the end of the source is reported as no error, while any other error is handed back;
  // in both cases the 30000 bytes read before it are still counted.
  struct Case {
    const char* what;
    error end;
    error want;
  } cases[] = {{"to the end", io::ErrEOF(), nullptr}, {"a failure", boom, boom}};
  for (const auto& c : cases) {
    ChunkReader src(Pattern(30000), 7000, c.end);
    io::IOResult r = DiscardWriter()->ReadFrom(src);
    EXPECT_EQ(r.n, 30000u) << c.what;
    EXPECT_EQ(r.err, c.want) << c.what;
  }
}

}  // namespace
}  // namespace korrin::common::buf
